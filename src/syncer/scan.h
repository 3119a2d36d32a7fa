// The scan: walks a synced folder and reports what each file is (size, modification time,
// content hash), reusing the hashes of the folder's local rows where size and time still match,
// hashing files that the base or the remote view knows, recording new files without reading
// them, and skipping what cannot be judged this pass (unreadable folders and files, files still
// being written, online-only files that may not be read).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloudfiles/states.h"
#include "syncer/exclude.h"
#include "syncer/index.h"
#include "syncer/localfile.h"

namespace tarnwell::syncer {

// A file modified less than this before the scan started (or dated in the future) may still be
// being written and is skipped.
inline constexpr int64_t settleTime = 2'000'000'000;  // ns

// The engine's reach into the files-on-demand layer. The defaults are the real operations;
// tests and engines running without that layer replace them.
struct diskOps {
  std::function<Result<uint64_t>(const std::string& path)> DiskFree = cloudfiles::DiskFree;
  std::function<bool(const cloudfiles::FileInfo&)> OnlineOnly = cloudfiles::OnlineOnly;
  std::function<cloudfiles::State(const cloudfiles::FileInfo&)> StateOf = cloudfiles::StateOf;
  std::function<std::string(const std::string& path)> placeholderHash = syncer::placeholderHash;
};

// The callbacks that tie a scan to the base and the remote view. All run on the scanning
// thread.
struct scanCallbacks {
  // Whether the base or the remote view has the path at all.
  std::function<bool(const std::string& path)> isKnown;
  // For an online-only file outside an on-demand folder: a hash to use without reading it
  // (hash, true), permission to read it ("", true), or refusal (any, false).
  std::function<std::pair<std::string, bool>(const std::string& path, int64_t size, int64_t mtime,
                                             const std::string& hash)>
      offline;
  // Called once for every file recorded (force false), or just before a file is read for
  // hashing (force true).
  std::function<void(const std::string& path, bool force)> tick;
};

// What a scan found. Every key is a path relative to the folder, "/"-separated, in NFC.
struct scanResult {
  // Every file looked at and not skipped; Hash is empty for a new file not read yet.
  std::unordered_map<std::string, localFile> files;
  // Paths to leave alone this pass: neither present nor deleted.
  std::unordered_set<std::string> skipped;
  // Files the system refused to let the engine read (size and time only).
  std::unordered_map<std::string, localFile> blocked;
  // The cloud state of every file seen; only for an on-demand folder.
  std::optional<std::unordered_map<std::string, cloudfiles::State>> states;
};

// Scans the folder at `dir`, depth first, the entries of each directory in byte order.
// `locals` are the folder's local rows (the scan cache); the scan never writes them. `clock`
// dates the scan's start, which the settle rule compares with the files' modification times
// (file times come from the real clock, so engines pass the real one). Never follows a symbolic
// link; reads a file only to hash a path that the base or the remote view knows. Fails with
// "folder <dir>: <cause>" when the folder cannot be examined, with "list <dir>: <cause>" when
// the folder itself cannot be listed, and with the context's error when `ctx` ends.
Result<scanResult> scan(const Context& ctx, const std::string& dir,
                        const std::unordered_map<std::string, localFile>& locals, const Excludes& excludes,
                        bool onDemand, const scanCallbacks& callbacks, const diskOps& ops = {},
                        Clock& clock = systemClock());

// The text in Unicode normal form C (invalid UTF-8 is returned unchanged).
std::string toNFC(std::string_view s);

}  // namespace tarnwell::syncer
