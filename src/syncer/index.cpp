/*
 * Keeps the syncer's state in one SQLite database: per root and path the scanned local file, the
 * base revision, remote and dropped entries as JSON, jheads rows and conflicts, plus a key-value
 * table and hash-to-pack locations. The connection is opened without SQLite's own locking, so
 * public methods take mu_ before touching it. Prepared statements are cached and wrapped in Stmt,
 * which resets them when a call ends. Writes of many rows go through inTransaction, so each batch
 * lands whole or not at all.
 */
#include "syncer/index.h"

#include <sqlite3.h>

namespace tarnwell::syncer {

namespace {

// IF NOT EXISTS makes running this on every open harmless; existing tables are never altered.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS local (root TEXT, path TEXT, size INTEGER, mtime INTEGER, hash TEXT, PRIMARY "
    "KEY(root, path));\n"
    "CREATE TABLE IF NOT EXISTS base (root TEXT, path TEXT, rev TEXT, hash TEXT, PRIMARY KEY(root, path));\n"
    "CREATE TABLE IF NOT EXISTS remote (root TEXT, path TEXT, data TEXT, PRIMARY KEY(root, path));\n"
    "CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT);\n"
    "CREATE TABLE IF NOT EXISTS jheads (root TEXT, path TEXT, data TEXT, PRIMARY KEY(root, path));\n"
    "CREATE TABLE IF NOT EXISTS moved (root TEXT, path TEXT, data TEXT, PRIMARY KEY(root, path));\n"
    "CREATE TABLE IF NOT EXISTS packed (hash TEXT PRIMARY KEY, pack TEXT, off INTEGER, size INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS packidx (name TEXT PRIMARY KEY);\n"
    "CREATE TABLE IF NOT EXISTS conflicts (root TEXT, path TEXT, original TEXT, time INTEGER, PRIMARY "
    "KEY(root, "
    "path));";

constexpr const char* kGet = "SELECT v FROM kv WHERE k = ?";
constexpr const char* kSet =
    "INSERT INTO kv (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v";
constexpr const char* kLocals = "SELECT path, size, mtime, hash FROM local WHERE root = ?";
constexpr const char* kSetLocal =
    "INSERT INTO local (root, path, size, mtime, hash) VALUES (?, ?, ?, ?, ?)\n"
    "ON CONFLICT(root, path) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, hash = "
    "excluded.hash";
constexpr const char* kDelLocal = "DELETE FROM local WHERE root = ? AND path = ?";
constexpr const char* kBases = "SELECT path, rev, hash FROM base WHERE root = ?";
constexpr const char* kSetBase =
    "INSERT INTO base (root, path, rev, hash) VALUES (?, ?, ?, ?)\n"
    "ON CONFLICT(root, path) DO UPDATE SET rev = excluded.rev, hash = excluded.hash";
constexpr const char* kDelBase = "DELETE FROM base WHERE root = ? AND path = ?";
constexpr const char* kRemotes = "SELECT path, data FROM remote WHERE root = ?";
constexpr const char* kRemote = "SELECT data FROM remote WHERE root = ? AND path = ?";
constexpr const char* kPutRemote =
    "INSERT INTO remote (root, path, data) VALUES (?, ?, ?)\n"
    "ON CONFLICT(root, path) DO UPDATE SET data = excluded.data";
// Roots with at least one entry not marked deleted; IS NOT also keeps rows whose JSON lacks the
// field, since that extracts as NULL.
constexpr const char* kRemoteRoots =
    "SELECT DISTINCT root FROM remote WHERE json_extract(data, '$.deleted') IS NOT 1 ORDER BY root";
constexpr const char* kAddConflict =
    "INSERT OR REPLACE INTO conflicts (root, path, original, time) VALUES (?, ?, ?, ?)";
// Only conflicts whose path still has a local row are listed, newest first.
constexpr const char* kConflicts =
    "SELECT c.root, c.path, c.original, c.time FROM conflicts c\n"
    "JOIN local l ON l.root = c.root AND l.path = c.path ORDER BY c.time DESC";
constexpr const char* kForgetLocal = "DELETE FROM local WHERE root = ?";
constexpr const char* kForgetBase = "DELETE FROM base WHERE root = ?";
constexpr const char* kForgetConflicts = "DELETE FROM conflicts WHERE root = ?";
constexpr const char* kKeepDropped = "INSERT OR REPLACE INTO moved (root, path, data) VALUES (?, ?, ?)";
constexpr const char* kDropped = "SELECT path, data FROM moved WHERE root = ?";
constexpr const char* kPacked = "SELECT pack, off, size FROM packed WHERE hash = ?";
constexpr const char* kPackSeen = "SELECT count(*) FROM packidx WHERE name = ?";
// The first location stored for a hash is kept.
constexpr const char* kAddPacked = "INSERT OR IGNORE INTO packed (hash, pack, off, size) VALUES (?, ?, ?, ?)";
constexpr const char* kAddPackIdx = "INSERT OR IGNORE INTO packidx (name) VALUES (?)";
constexpr const char* kJhead = "SELECT data FROM jheads WHERE root = ? AND path = ?";
constexpr const char* kSetJhead =
    "INSERT INTO jheads (root, path, data) VALUES (?, ?, ?)\n"
    "ON CONFLICT(root, path) DO UPDATE SET data = excluded.data";

// NULL reads as empty; the byte length keeps embedded NUL characters.
std::string columnText(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  if (t == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

void bind(sqlite3_stmt* st, int i, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as an encoded entry may be
  // bound.
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind(sqlite3_stmt* st, int i, int64_t v) { sqlite3_bind_int64(st, i, v); }

template <typename... Args>
void bindAll(sqlite3_stmt* st, const Args&... args) {
  // Parameters are numbered from 1, and the comma fold binds left to right: bindAll(st, root,
  // path) binds root to ?1 and path to ?2.
  int i = 0;
  (bind(st, ++i, args), ...);
}

}  // namespace

Json toJson(const Conflict& c) {
  return Json{{"root", c.Root}, {"path", c.Path}, {"original", c.Original}, {"time", c.Time}};
}

// Resets a cached statement when the step that used it ends.
class Index::Stmt {
 public:
  // Does not own the statement; statements are finalized only in Close.
  explicit Stmt(sqlite3_stmt* st) : st_(st) {}
  ~Stmt() {
    // Runs on every exit, including early TRY returns, so the next user of the cached statement
    // starts clean.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_;
};

Result<std::unique_ptr<Index>> OpenIndex(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves serialization to mu_.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail("open index " + path + ": " + msg);
  }
  // Extended codes give the rc stored in errors more detail.
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Index> idx(new Index(db));
  // The busy timeout comes first so that the other pragmas wait for a second connection too.
  for (const char* pragma :
       {"PRAGMA busy_timeout = 5000;", "PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;"}) {
    if (auto r = idx->exec(pragma); !r) {
      idx->Close();
      return fail(Error::wrap("open index " + path, r.error()));
    }
  }
  if (auto r = idx->exec(kSchema); !r) {
    idx->Close();
    return fail(Error::wrap("index schema", r.error()));
  }
  return idx;
}

Index::~Index() { Close(); }

// Statements are finalized before closing, because SQLite will not close a connection with live
// statements. A second call finds db_ null and does nothing.
void Index::Close() {
  std::lock_guard lock(mu_);
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

// Uses the connection's last message when open, else the generic text for rc.
Error Index::dbError(int rc) const {
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return Error(msg, ErrorKind::None, rc);
}

Result<void> Index::exec(const char* sql) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return fail("index is closed");
  char* err = nullptr;
  // sqlite3_exec runs every statement in the text, which is how the whole schema applies at once.
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(Error(msg, ErrorKind::None, rc));
  }
  return {};
}

// Does not lock; callers hold mu_. A failed prepare is not cached, so it is retried on the next
// call.
Result<sqlite3_stmt*> Index::prepare(const char* sql) {
  if (db_ == nullptr) return fail("index is closed");
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return fail(dbError(rc));
  stmts_.emplace(sql, st);
  return st;
}

// Runs a statement that returns no rows.
#define TW_RUN(sql, ...)                                                    \
  ({                                                                        \
    Stmt s_(TRY(prepare(sql)));                                             \
    bindAll(s_.get(), __VA_ARGS__);                                         \
    int rc_ = sqlite3_step(s_.get());                                       \
    if (rc_ != SQLITE_DONE && rc_ != SQLITE_ROW) return fail(dbError(rc_)); \
  })

std::string Index::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto st = prepare(kGet);
  // A closed index, a missing key or a read error all give an empty string.
  if (!st) return {};
  Stmt s(*st);
  bindAll(s.get(), key);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return {};
  return columnText(s.get(), 0);
}

Result<void> Index::Set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  TW_RUN(kSet, key, value);
  return {};
}

Result<std::unordered_map<std::string, localFile>> Index::locals(const std::string& root) {
  std::lock_guard lock(mu_);
  Stmt s(TRY(prepare(kLocals)));
  bindAll(s.get(), root);
  std::unordered_map<std::string, localFile> out;
  int rc;
  // The loop ends on DONE at the normal end; any other code is a read error.
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    out[columnText(s.get(), 0)] =
        localFile{sqlite3_column_int64(s.get(), 1), sqlite3_column_int64(s.get(), 2), columnText(s.get(), 3)};
  }
  if (rc != SQLITE_DONE) return fail(dbError(rc));
  return out;
}

Result<void> Index::setLocal(const std::string& root, const std::string& path,
                             const std::optional<localFile>& f) {
  std::lock_guard lock(mu_);
  // nullopt deletes the row; otherwise an existing row is overwritten.
  if (f) {
    TW_RUN(kSetLocal, root, path, f->Size, f->MTime, f->Hash);
  } else {
    TW_RUN(kDelLocal, root, path);
  }
  return {};
}

Result<std::unordered_map<std::string, baseState>> Index::bases(const std::string& root) {
  std::lock_guard lock(mu_);
  Stmt s(TRY(prepare(kBases)));
  bindAll(s.get(), root);
  std::unordered_map<std::string, baseState> out;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    out[columnText(s.get(), 0)] = baseState{columnText(s.get(), 1), columnText(s.get(), 2)};
  }
  if (rc != SQLITE_DONE) return fail(dbError(rc));
  return out;
}

Result<void> Index::setBase(const std::string& root, const std::string& path,
                            const std::optional<baseState>& b) {
  std::lock_guard lock(mu_);
  if (b) {
    TW_RUN(kSetBase, root, path, b->Rev, b->Hash);
  } else {
    TW_RUN(kDelBase, root, path);
  }
  return {};
}

namespace {
// Reads (path, entry JSON) rows, skipping rows that do not parse.
Result<std::unordered_map<std::string, proto::Entry>> entryRows(sqlite3_stmt* st, sqlite3* db) {
  std::unordered_map<std::string, proto::Entry> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto e = proto::decode<proto::Entry>(columnText(st, 1));
    if (e) out[columnText(st, 0)] = std::move(*e);
  }
  if (rc != SQLITE_DONE) return fail(Error(sqlite3_errmsg(db), ErrorKind::None, rc));
  return out;
}
}  // namespace

Result<std::unordered_map<std::string, proto::Entry>> Index::remotes(const std::string& root) {
  std::lock_guard lock(mu_);
  Stmt s(TRY(prepare(kRemotes)));
  bindAll(s.get(), root);
  return entryRows(s.get(), db_);
}

Result<proto::Entry> Index::remote(const std::string& root, const std::string& path) {
  std::string data;
  {
    std::lock_guard lock(mu_);
    Stmt s(TRY(prepare(kRemote)));
    bindAll(s.get(), root, path);
    int rc = sqlite3_step(s.get());
    // A missing row is a NotExist error, distinct from a database error.
    if (rc == SQLITE_DONE) return fail("sql: no rows in result set", ErrorKind::NotExist);
    if (rc != SQLITE_ROW) return fail(dbError(rc));
    data = columnText(s.get(), 0);
  }
  // Decoding happens after mu_ is released.
  return proto::decode<proto::Entry>(data);
}

// Runs `body` between BEGIN and COMMIT; the first failure rolls back and is returned.
template <typename F>
static Result<void> inTransaction(Index& idx, F&& body, Result<void> (Index::*exec)(const char*)) {
  TRY((idx.*exec)("BEGIN"));
  if (auto r = body(); !r) {
    (void)(idx.*exec)("ROLLBACK");
    return r;
  }
  if (auto r = (idx.*exec)("COMMIT"); !r) {
    (void)(idx.*exec)("ROLLBACK");
    return r;
  }
  return {};
}

Result<void> Index::putRemotes(const std::vector<proto::Entry>& entries) {
  std::lock_guard lock(mu_);
  return inTransaction(
      *this,
      [&]() -> Result<void> {
        for (const auto& e : entries) TW_RUN(kPutRemote, e.Root, e.Path, proto::encode(e));
        return {};
      },
      &Index::exec);
}

Result<std::vector<std::string>> Index::RemoteRoots() {
  std::lock_guard lock(mu_);
  Stmt s(TRY(prepare(kRemoteRoots)));
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) out.push_back(columnText(s.get(), 0));
  if (rc != SQLITE_DONE) return fail(dbError(rc));
  return out;
}

bool Index::OnDrive(const std::string& root, const std::string& path, int64_t size, int64_t mtime) {
  auto e = remote(root, path);
  // Any failure, including a missing row, gives false; size and mtime must match exactly.
  return e && !e->Deleted && e->Size == size && e->MTime == mtime;
}

Result<void> Index::addConflict(const std::string& root, const std::string& path, const std::string& original,
                                int64_t time) {
  std::lock_guard lock(mu_);
  // One conflict per path; a newer one replaces the old.
  TW_RUN(kAddConflict, root, path, original, time);
  return {};
}

Result<std::vector<Conflict>> Index::Conflicts() {
  std::lock_guard lock(mu_);
  Stmt s(TRY(prepare(kConflicts)));
  std::vector<Conflict> out;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    out.push_back(Conflict{columnText(s.get(), 0), columnText(s.get(), 1), columnText(s.get(), 2),
                           sqlite3_column_int64(s.get(), 3)});
  }
  if (rc != SQLITE_DONE) return fail(dbError(rc));
  return out;
}

Result<void> Index::ForgetRoot(const std::string& root) {
  std::lock_guard lock(mu_);
  // Clears local, base and conflict rows for the root; remote, moved and jheads rows stay.
  for (const char* sql : {kForgetLocal, kForgetBase, kForgetConflicts}) TW_RUN(sql, root);
  return {};
}

Result<void> Index::keepDropped(const std::vector<proto::Entry>& entries) {
  std::lock_guard lock(mu_);
  return inTransaction(
      *this,
      [&]() -> Result<void> {
        for (const auto& e : entries) TW_RUN(kKeepDropped, e.Root, e.Path, proto::encode(e));
        return {};
      },
      &Index::exec);
}

Result<std::unordered_map<std::string, proto::Entry>> Index::droppedEntries(const std::string& root) {
  std::lock_guard lock(mu_);
  Stmt s(TRY(prepare(kDropped)));
  bindAll(s.get(), root);
  return entryRows(s.get(), db_);
}

std::optional<packLoc> Index::packed(const std::string& hash) {
  std::lock_guard lock(mu_);
  auto st = prepare(kPacked);
  if (!st) return std::nullopt;
  Stmt s(*st);
  bindAll(s.get(), hash);
  // nullopt on no row or on any error.
  if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  return packLoc{columnText(s.get(), 0), sqlite3_column_int64(s.get(), 1), sqlite3_column_int64(s.get(), 2)};
}

bool Index::packSeen(const std::string& name) {
  std::lock_guard lock(mu_);
  auto st = prepare(kPackSeen);
  if (!st) return false;
  Stmt s(*st);
  bindAll(s.get(), name);
  // False also when the statement cannot be prepared or read.
  return sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int64(s.get(), 0) > 0;
}

Result<void> Index::addPack(const std::string& indexName, const std::vector<packFile>& files) {
  std::string pack = indexName;
  // "x.idx" gives "x.pack"; a name without ".idx", such as "x", gives "x.pack" too.
  if (pack.size() >= 4 && pack.compare(pack.size() - 4, 4, ".idx") == 0) pack.resize(pack.size() - 4);
  pack += ".pack";
  std::lock_guard lock(mu_);
  return inTransaction(
      *this,
      [&]() -> Result<void> {
        for (const auto& f : files) TW_RUN(kAddPacked, f.hash, pack, f.off, f.size);
        // The index name is recorded in the same transaction as its file rows.
        TW_RUN(kAddPackIdx, indexName);
        return {};
      },
      &Index::exec);
}

Result<std::optional<std::string>> Index::jhead(const std::string& root, const std::string& path) {
  std::lock_guard lock(mu_);
  Stmt s(TRY(prepare(kJhead)));
  bindAll(s.get(), root, path);
  int rc = sqlite3_step(s.get());
  // No row is an empty optional, not an error.
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return fail(dbError(rc));
  return std::optional<std::string>(columnText(s.get(), 0));
}

Result<void> Index::setJhead(const std::string& root, const std::string& path, const std::string& data) {
  std::lock_guard lock(mu_);
  TW_RUN(kSetJhead, root, path, data);
  return {};
}

}  // namespace tarnwell::syncer
