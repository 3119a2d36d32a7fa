// The folder watcher: tells the engine at once when something changed on disk under a synced
// folder, so that a pass starts without waiting for the periodic rescan.
//
// Each synced folder is watched with its whole subtree by a reading thread of its own. When a
// read of change records names at least one path that is not excluded, the folder's name is
// passed to the kick function (the engine's Changed) once for that read. Changes that only touch
// excluded names (any element of the path) are not reported, so busy caches and build folders
// inside a synced folder do not keep the engine awake. When the operating system dropped
// records (its queue overflowed), the folder is kicked as well.
//
// On this platform the watch is inotify: one watch per directory of the tree, directories added
// as they appear (created or moved in) and dropped as they go; after an overflow the tree is
// walked again so that directories created meanwhile are watched too. Directories whose path is
// excluded when they are reached are not watched at all; a pattern removed later takes effect
// for them at the next set() (the App re-arms the watcher after every change of the patterns).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "syncer/engine.h"
#include "syncer/exclude.h"

namespace tarnwell::desktop {

using syncer::Folder;

// One watched folder tree and the thread that reads its changes (the platform part, in
// watcher_linux.cpp). Destroying it stops the reading and joins the thread.
class TreeWatch {
 public:
  virtual ~TreeWatch() = default;
};

// Owned by the engine runner, one per runner. Non-copyable. All operations are safe for
// concurrent use by multiple threads; set() and close() run one at a time.
//
// Locks: setMu_ is held for the whole of set() and close() (it guards watches_, and the reading
// threads never take it); mu_ guards exclude_ and is held only to read or replace it. setMu_ is
// taken before mu_.
class Watcher {
 public:
  // Called from a reading thread with the folder's name (Root) when something in it changed.
  // Must be cheap and must not block for long, and must not call back into the watcher.
  using Kick = std::function<void(const std::string& root)>;

  // Watches nothing until set(). When `ctx` ends (the runner's context), every current watch
  // stops reading at once; watches that set() starts after that stop at once too. `log` null:
  // the process-wide default logger. `exclude`: the exclusion patterns, as for Excludes.
  Watcher(const Context& ctx, std::shared_ptr<Logger> log, Kick kick, std::vector<std::string> exclude);
  // close().
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Stops the current watches and, for a non-empty list, starts one watch per folder. A folder
  // that cannot be watched (missing, not a directory, no access) is logged as WARN "watch
  // folder" with "path" and "err" and left out; the others are watched. The folder is watched
  // until set() or close(), or until its reading ends on its own: when the folder itself is
  // deleted, moved or unmounted, or a read fails, with one WARN "watch folder" record (the
  // engine's periodic rescan still covers it; the next set() tries it again).
  void set(const std::vector<Folder>& folders);

  // Stops every watch and waits for their reading threads to end. Returns promptly (the
  // threads wake at once). Harmless when nothing is watched, also twice.
  void close();

  // Replaces the exclusion patterns used from the next read on; does not restart the watches.
  void setExclude(const std::vector<std::string>& patterns);

  // True when any element of the relative path (split at "/" and "\", empty elements dropped) is
  // excluded (Excludes::Name: a built-in ignored name or a pattern).
  bool skip(std::string_view path) const;

  // Diagnostics: completed reads of change records over all watches since construction, and
  // the number of directories watched now.
  uint64_t reads() const { return reads_.load(); }
  int64_t watchedDirs() const { return watchedDirs_.load(); }

 private:
  friend class InotifyTree;

  // Opens the watch of one folder and starts its reading thread (platform part).
  Result<std::unique_ptr<TreeWatch>> openTree(const Folder& folder);

  const Context ctx_;
  const std::shared_ptr<Logger> log_;
  const Kick kick_;

  std::mutex setMu_;
  std::vector<std::unique_ptr<TreeWatch>> watches_;  // guarded by setMu_

  mutable std::mutex mu_;
  syncer::Excludes exclude_;  // guarded by mu_

  std::atomic<uint64_t> reads_{0};
  std::atomic<int64_t> watchedDirs_{0};
};

}  // namespace tarnwell::desktop
