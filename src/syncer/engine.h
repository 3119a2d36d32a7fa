// The sync engine's frame: the run loop that decides when a sync run starts and how long to wait
// after one, the pass (pull the remote changes, then sync each folder in turn), the repetition of
// passes while they keep changing things, and the status record the desktop core shows.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/signal.h"
#include "box/store.h"
#include "proto/coordinator.h"
#include "syncer/index.h"
#include "syncer/plan.h"
#include "syncer/scan.h"

namespace tarnwell::syncer {

// One synced folder: its name on the drive (unique among the folders) and its full local path.
struct Folder {
  std::string Root;
  std::string Path;
  bool operator==(const Folder&) const = default;
};

// The state of one folder as shown to the user.
struct FolderState {
  std::string Root;
  std::string State;                      // "waiting", "syncing", "synced", "pending", "error" or "nospace"
  std::string Error;                      // short error text when State is "error"
  int Blocked = 0;                        // files of this folder that the system refuses to let us read
  std::vector<std::string> BlockedFiles;  // their paths, sorted, at most 100
  bool operator==(const FolderState&) const = default;
};

// The engine's status record.
struct Status {
  std::string State;     // "syncing" during a run, "idle" or "error" after one; "" before the first
  std::string Detail;    // an extra line for the user (the deletion guard's question)
  std::string Error;     // the error text of the last run
  int Pending = 0;       // transfers still to do in the folder being synced
  std::string Current;   // root + "/" + path of the file being hashed or moved
  int Checked = 0;       // files the scan of this pass has visited
  int64_t LastSync = 0;  // Unix ms at which the last run without error ended
  int Conflicts = 0;     // recorded conflict copies that still exist
  int64_t Speed = 0;     // bytes per second; 0 when idle or below 1024
  int InUse = 0;         // distinct files skipped in the last run because another program held them
  std::string Root;      // the folder being synced
  std::vector<FolderState> Folders;  // one per configured folder, in list order
  std::vector<std::string> Held;     // roots whose local deletions wait for the user's confirmation
  bool operator==(const Status&) const = default;
};

Json toJson(const Folder& f);
Json toJson(const FolderState& f);
// "held" is null when no deletion waits.
Json toJson(const Status& s);

// What the engine is built from.
struct Options {
  std::string Device;                                // this computer's device ID
  std::string DeviceName;                            // its display name (used in conflict copy names)
  std::shared_ptr<box::Store> Store;                 // the drive, rooted at the product folder
  std::shared_ptr<proto::Coordinator> Coord;         // where versions are pulled from and committed to
  std::shared_ptr<::tarnwell::syncer::Index> Index;  // the local index
  std::vector<Folder> Folders;                       // the initial folder list
  std::shared_ptr<Logger> Log;                       // null: the process-wide default logger
  std::function<void(const Status&)> OnStatus;       // called with a copy after every change
  Duration Rescan{0};                                // period of the full rescan; 0: 2 minutes
  int Workers = 0;                                   // concurrent transfers; 0: 64
  std::vector<std::string> Exclude;                  // exclusion patterns
  bool OnDemand = false;                             // folders are served on demand
  tarnwell::Clock* clock = nullptr;                  // null: the system clock
};

// The long-running object that keeps every chosen folder in two-way sync.
//
// Locks: `pass_` is held for a whole sync run (and by Between); `mu_` guards the fields marked
// below and is held only for short steps that touch memory. Order: pass_ before mu_.
// All public operations are safe for concurrent use by multiple threads. Non-copyable.
class Engine {
 public:
  // Applies the defaults and copies the lists. Starts nothing.
  explicit Engine(Options o);
  static std::shared_ptr<Engine> New(Options o) { return std::make_shared<Engine>(std::move(o)); }
  virtual ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs until ctx ends: a first sync run at once, then one after each kick (after a 2-second
  // settle), each coordinator wake-up and each rescan period; after a failed run it waits 5 s,
  // doubling up to 5 minutes. On return every on-demand connection is closed.
  void Run(const Context& ctx);
  // One sync run: up to four passes, while passes report changes. Returns the last pass's error.
  Result<void> SyncOnce(const Context& ctx);
  // Asks for a run soon; any number of kicks before the loop looks count as one.
  void Kick();
  // Something under the folder changed on disk: it shows "pending" and a run is asked for.
  void Changed(const std::string& root);
  // Replaces the folder list. Folders whose root and path pair is gone are forgotten in the
  // index and released at the start of the next run.
  void SetFolders(const std::vector<Folder>& folders);
  void SetExclude(const std::vector<std::string>& patterns);
  void SetOnDemand(bool on);
  // The user confirmed the held deletions of a folder: the next guarded check lets them through.
  void ConfirmDeletes(const std::string& root);
  std::vector<Folder> Folders();
  // A copy of the status with the folder states rebuilt.
  ::tarnwell::syncer::Status Status();
  // Runs fn while no sync run runs (waits for a running one to end).
  void Between(const std::function<void()>& fn);

  // Used by the folder steps.
  std::vector<std::string> excludes();
  bool onDemandOn();
  // A user's confirmation is used once: true when it was there (and now it is gone).
  bool allowMassDelete(const std::string& root);
  // A file held by another program was skipped in this run.
  void busy(const std::string& root, const std::string& path);
  // A file the system refuses to let us read; remembered with its size and time.
  void block(const std::string& root, const std::string& path, int64_t size, int64_t mtime,
             const std::string& hash);
  bool isBlocked(const std::string& root, const std::string& path, int64_t size, int64_t mtime,
                 const std::string& hash);
  // After a scan: forgets the blocked files the scan did not skip, then blocks the new ones.
  void keepBlocked(const std::string& root, const std::unordered_map<std::string, localFile>& files,
                   const std::unordered_set<std::string>& skipped,
                   const std::unordered_map<std::string, localFile>& newBlocked);

  // The engine's reach into the disk's cloud states and free space; tests replace parts.
  diskOps ops;

 protected:
  // Syncs one folder; returns whether it needs another pass soon.
  virtual Result<bool> syncFolder(const Context& ctx, const std::string& root, const std::string& path);
  // Whether the folder is served on demand right now (connecting it on first use).
  virtual Result<bool> onDemand(const std::string& root, const std::string& path);
  // On-demand steps of a plan; they do nothing while files on demand are not available.
  virtual Result<void> placeholders(const std::string& root, const std::string& dir,
                                    const std::vector<proto::Entry>& entries,
                                    const std::unordered_map<std::string, localFile>& files);
  virtual Result<void> track(const std::string& full, const std::string& hash,
                             const cloudfiles::State& state);
  virtual void applyPins(const Context& ctx, const std::string& root, const std::string& dir,
                         const std::vector<std::string>& free, const std::vector<std::string>& keep);
  // Releases a dropped folder's on-demand registration.
  virtual void release(const std::string& root, const std::string& path, bool keepFiles);
  // Closes every on-demand connection.
  virtual void disconnect();

  Result<bool> passOnce(const Context& ctx);
  Result<void> pull(const Context& ctx);
  void setStatus(const std::function<void(::tarnwell::syncer::Status&)>& change);
  void setFolder(const std::string& root, const std::string& state, const std::string& error);
  void progress(int n);
  void working(const std::string& root, const std::string& path);
  // Runs task(0) … task(n-1), at most Workers at once, starting them in index order; returns when
  // all have returned.
  void parallel(int n, const std::function<void(int)>& task);
  void meter(const Context& ctx);

  // Carrying out a plan.
  Result<bool> execute(const Context& ctx, const std::string& root, const std::string& dir,
                       const std::unordered_map<std::string, localFile>& files, const plan& p);
  struct commitQueue;
  Result<bool> publish(const Context& ctx, commitQueue& queue, const std::string& root,
                       const std::string& dir, const std::function<void()>& cancel, const plan& p);
  Result<void> commit(const Context& ctx, const std::vector<proto::Change>& changes, bool& changed,
                      const std::string& root, const std::string& dir, const plan& p);
  Result<void> applyDownload(const Context& ctx, const std::string& root, const std::string& dir,
                             const std::unordered_map<std::string, localFile>& files, const proto::Entry& e);
  // Renames a locally edited file to a conflict copy and records it.
  Result<void> makeConflictCopy(const std::string& root, const std::string& dir, const std::string& original,
                                const std::unordered_map<std::string, localFile>& files,
                                const std::unordered_map<std::string, proto::Entry>& remotes, int64_t size,
                                int64_t mtime, const std::string& hash);
  // Whether a path may be written, renamed or removed: no component below the folder is a
  // symbolic link. Logs WARN "unsafe path" when it may not.
  bool touchable(const std::string& root, const std::string& dir, const std::string& path);

  tarnwell::Clock& clock() { return *clock_; }
  Logger& log() { return *o_.Log; }

  Options o_;  // the list fields are not used after construction; OnDemand is guarded by mu_
  tarnwell::Clock* clock_;
  Signal kick_;

  std::mutex mu_;
  std::vector<Folder> folders_;        // guarded by mu_
  std::vector<std::string> exclude_;   // guarded by mu_
  ::tarnwell::syncer::Status status_;  // guarded by mu_
  std::set<std::string> confirmed_;    // guarded by mu_
  std::mutex pass_;
  std::vector<Folder> dropped_;                                      // guarded by mu_
  std::optional<std::set<std::string>> inUse_;                       // guarded by mu_; per run
  std::map<std::string, FolderState> fstate_;                        // guarded by mu_
  std::set<std::string> dirty_;                                      // guarded by mu_
  std::map<std::string, std::map<std::string, localFile>> blocked_;  // guarded by mu_
  Context ctx_;  // guarded by mu_; the running Run's context

 private:
  // REQUIRES: mu_ held.
  std::vector<FolderState> folderStates();
};

// Removes `dir` and its parents while they are empty, up to but not including `top`.
void removeEmptyParents(const std::string& top, const std::string& dir);

// The short form of an error for a folder's line: at most three lines joined by "; ", then
// "; and N more".
std::string shortError(const Error& err);

// Whether an entry written by another computer is safe to keep: its root, path and hash cannot
// lead a later step outside a synced folder or outside the box's objects.
bool safeEntry(const proto::Entry& e);

}  // namespace tarnwell::syncer
