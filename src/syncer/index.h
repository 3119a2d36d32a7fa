// The local index: one SQLite database per drive that remembers, per synced file, what was last
// seen on the local disk (local), the version this computer last agreed on with the others
// (base) and the newest version the coordinator published (remote), plus small key/value state,
// the box journal's head state, dropped folders' entries, pack locations and conflict copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "proto/records.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwell::syncer {

// One `local` row: a file as last scanned or written on this disk.
struct localFile {
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix nanoseconds
  std::string Hash;
  bool operator==(const localFile&) const = default;
};

// One `base` row: the version this computer and the coordinator last agreed on.
struct baseState {
  std::string Rev;
  std::string Hash;
  bool operator==(const baseState&) const = default;
};

// One `packed` row: where an object lies inside a pack on the box.
struct packLoc {
  std::string pack;
  int64_t off = 0;
  int64_t size = 0;
  bool operator==(const packLoc&) const = default;
};

// An object listed by a pack index.
struct packFile {
  std::string hash;
  int64_t off = 0;
  int64_t size = 0;
};

// A conflict copy made on this computer.
struct Conflict {
  std::string Root;
  std::string Path;      // the copy
  std::string Original;  // the file it was copied from
  int64_t Time = 0;      // Unix ms
  bool operator==(const Conflict&) const = default;
};

Json toJson(const Conflict& c);

// The index over one SQLite connection. All operations run without cancellation; statements
// and transactions run one after another on the single connection. Safe for concurrent use by
// multiple threads. Non-copyable.
class Index {
 public:
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  void Close();

  // Key/value. Get folds every error (and a missing key) into "".
  std::string Get(const std::string& key);
  Result<void> Set(const std::string& key, const std::string& value);

  // Local view.
  Result<std::unordered_map<std::string, localFile>> locals(const std::string& root);
  Result<void> setLocal(const std::string& root, const std::string& path, const std::optional<localFile>& f);

  // Base view.
  Result<std::unordered_map<std::string, baseState>> bases(const std::string& root);
  Result<void> setBase(const std::string& root, const std::string& path, const std::optional<baseState>& b);

  // Remote view. remotes skips rows that do not parse; remote fails on a missing row.
  Result<std::unordered_map<std::string, proto::Entry>> remotes(const std::string& root);
  Result<proto::Entry> remote(const std::string& root, const std::string& path);
  // All-or-nothing upsert keyed by each entry's own Root and Path.
  Result<void> putRemotes(const std::vector<proto::Entry>& entries);
  // Folders of the drive that hold at least one file that is not deleted, ascending.
  Result<std::vector<std::string>> RemoteRoots();
  // True when the remote entry exists, parses, is not deleted and has this size and mtime (ms).
  bool OnDrive(const std::string& root, const std::string& path, int64_t size, int64_t mtime);

  // Conflict copies.
  Result<void> addConflict(const std::string& root, const std::string& path, const std::string& original,
                           int64_t time);
  // Copies still present in the local view, newest first.
  Result<std::vector<Conflict>> Conflicts();

  // Forgets a folder's local, base and conflict rows (remote, jheads, moved and kv rows stay).
  Result<void> ForgetRoot(const std::string& root);
  // Dropped folders' entries.
  Result<void> keepDropped(const std::vector<proto::Entry>& entries);
  Result<std::unordered_map<std::string, proto::Entry>> droppedEntries(const std::string& root);

  // Packs.
  std::optional<packLoc> packed(const std::string& hash);
  bool packSeen(const std::string& name);
  // Records the objects of a pack index; the pack's name is the index name without a final
  // ".idx", plus ".pack". An object already located keeps its first location. All-or-nothing.
  Result<void> addPack(const std::string& indexName, const std::vector<packFile>& files);

  // The box journal's head state of one path: the stored JSON text, or nullopt when none.
  Result<std::optional<std::string>> jhead(const std::string& root, const std::string& path);
  Result<void> setJhead(const std::string& root, const std::string& path, const std::string& data);

 private:
  friend Result<std::unique_ptr<Index>> OpenIndex(const std::string& path);
  explicit Index(sqlite3* db) : db_(db) {}

  class Stmt;
  // Returns the prepared statement for `sql` (prepared once, reset before reuse).
  // REQUIRES: mu_ held.
  Result<sqlite3_stmt*> prepare(const char* sql);
  Result<void> exec(const char* sql);
  Error dbError(int rc) const;

  std::recursive_mutex mu_;                               // serialises use of the connection
  sqlite3* db_;                                           // guarded by mu_
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;  // guarded by mu_
};

// Opens (creating when missing) the index database at `path` with write-ahead logging, a
// 5,000 ms busy timeout and synchronous mode NORMAL, and creates the tables that are missing.
Result<std::unique_ptr<Index>> OpenIndex(const std::string& path);

}  // namespace tarnwell::syncer
