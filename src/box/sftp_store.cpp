/*
 * Provides a file store on top of one SFTP connection. Each path operation (list, make folders,
 * open, write, remove, rename, stat, touch, chmod) cleans its path, sends one or more requests
 * through Conn, and turns unexpected replies into errors with the small reply helpers. Streaming
 * goes through SFTPReader and SFTPWriter, which share the Conn and keep many read or write
 * requests in flight, bounded by the read-ahead and write-behind sizes. Parent folders made for
 * writes are remembered in a DirSet that several stores can share. The dial helpers at the end
 * build DialOptions from the config, compare host keys by type and base64 fields, and print
 * SHA-256 fingerprints.
 */
#include "box/sftp_store.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <deque>

#include "box/keys.h"
#include "box/path.h"

namespace tarnwell::box {

using sftp::Call;
using sftp::Conn;
using sftp::Fields;
using sftp::Parser;
using sftp::Reply;

namespace {

// Read-ahead of one reader and write-behind of one writer.
constexpr size_t kReadAhead = 4 << 20;
// Divided by the server's chunk size to get a request count, e.g. 4 MiB / 32 KiB = 128 requests.
constexpr size_t kWriteBehind = 4 << 20;

// Everything before the last slash: "a/b/c" gives "a/b", and "c" gives "", which callers treat as
// the starting folder.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The last path element; the empty path (the starting folder) reads as ".".
std::string baseOf(const std::string& path) {
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path as sent to the server: "" is the starting folder.
std::string remote(const std::string& path) { return path.empty() ? "." : path; }

// The error of a reply that is not the expected one.
Error replyError(const Reply& r) {
  // A status reply becomes its own error, and kNoSuchFile is marked as not-exist through normErr;
  // a status that does not parse reports the parse error instead.
  if (r.type == sftp::kStatus) {
    auto st = sftp::parseStatus(r.body);
    if (!st) return st.error();
    return normErr(*st);
  }
  return Error("sftp: unexpected reply of type " + std::to_string(r.type));
}

// The status code of a kStatus reply, or none for other replies.
std::optional<uint32_t> statusOf(const Reply& r) {
  // An unparsable status also gives none, so comparisons against a code are simply false for it.
  if (r.type != sftp::kStatus) return std::nullopt;
  auto st = sftp::parseStatus(r.body);
  if (!st) return std::nullopt;
  return st->code;
}

Result<void> expectOK(const Reply& r) {
  if (statusOf(r) == sftp::kOK) return {};
  return fail(replyError(r));
}

// The handle is the first string of the body; a body too short to hold it fails instead of giving
// an empty handle.
Result<std::string> expectHandle(const Reply& r) {
  if (r.type != sftp::kHandle) return fail(replyError(r));
  Parser p(r.body);
  std::string h(p.str());
  if (!p.ok()) return fail("sftp: short handle reply");
  return h;
}

Info infoOf(std::string name, const sftp::Attrs& a) {
  Info i;
  i.Name = std::move(name);
  i.Size = int64_t(a.size);
  // The server's mtime is whole seconds since the Unix epoch, so ModTime never has a sub-second
  // part.
  i.ModTime = TimePoint(std::chrono::seconds(a.mtime));
  i.IsDir = a.isDir();
  return i;
}

// Closes a remote handle: waits for the answer while ctx lives, else sends it without waiting.
Result<void> closeHandle(Conn& conn, const Context& ctx, const std::string& handle) {
  // With ctx already ended a waited call would fail at once, so the close is sent fire-and-forget
  // to still free the server handle, and ctx's error is returned.
  if (ctx.done()) {
    conn.post(sftp::kClose, Fields().str(handle));
    return fail(ctx.err());
  }
  auto r = TRY(conn.call(ctx, sftp::kClose, Fields().str(handle)));
  return expectOK(r);
}

// A reader with a pipeline of read requests ahead of the caller. The pipeline starts with one
// request and doubles after each full chunk, so small files cost few requests.
class SFTPReader : public Reader {
 public:
  // The context is kept for the reader's lifetime, and every later read request and wait honours
  // it.
  SFTPReader(std::shared_ptr<Conn> conn, Context ctx, std::string handle, uint64_t offset)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), handle_(std::move(handle)), next_(offset) {}
  // Closing on destruction frees the server handle even when the caller forgets; its error is
  // dropped.
  ~SFTPReader() override { (void)close(); }

  Result<size_t> read(char* buf, size_t n) override {
    if (err_) return fail(*err_);
    if (closed_) return fail("sftp: read of a closed file");
    // Loops because a fetch may end with no bytes to hand out, e.g. after a short read restarts
    // the pipeline; it stops on data, EOF or error.
    while (pos_ == cur_.size()) {
      if (eof_) return size_t(0);
      auto got = fetch();
      if (!got) {
        // The error sticks: every later read returns it without sending requests, and pending
        // read-ahead is dropped.
        err_ = got.error();
        ahead_.clear();
        return fail(got.error());
      }
    }
    size_t k = std::min(n, cur_.size() - pos_);
    std::memcpy(buf, cur_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  Result<void> close() override {
    if (closed_) return {};
    closed_ = true;
    // Dropping the outstanding read calls here means their replies are never waited for.
    ahead_.clear();
    return closeHandle(*conn_, ctx_, handle_);
  }

 private:
  // One read request sent ahead: where it starts, how many bytes it asked for, and its pending
  // call.
  struct Ahead {
    uint64_t offset;
    uint32_t len;
    std::shared_ptr<Call> call;
  };

  // Keeps the pipeline full and takes the reply of its oldest request into cur_.
  Result<void> fetch() {
    uint32_t chunk = conn_->maxRead();
    // The pipeline depth cap; e.g. a 32 KiB chunk gives 128 requests, and a chunk above 4 MiB
    // still allows one.
    size_t maxDepth = std::max<size_t>(1, kReadAhead / chunk);
    while (ahead_.size() < depth_) {
      // Each read request reserves its full chunk against the connection's cap on bytes in flight.
      auto c = TRY(conn_->start(ctx_, sftp::kRead, Fields().str(handle_).u64(next_).u32(chunk), chunk));
      ahead_.push_back({next_, chunk, std::move(c)});
      next_ += chunk;
    }
    Ahead a = std::move(ahead_.front());
    ahead_.pop_front();
    auto r = TRY(a.call->wait(ctx_));
    // EOF on the oldest request means every later one is past the end too, so the whole pipeline
    // is dropped.
    if (r.type == sftp::kStatus && statusOf(r) == sftp::kEOF) {
      eof_ = true;
      ahead_.clear();
      return {};
    }
    if (r.type != sftp::kData) return fail(replyError(r));
    Parser p(r.body);
    std::string_view data = p.str();
    if (!p.ok()) return fail("sftp: short data reply");
    if (data.empty()) {
      eof_ = true;
      ahead_.clear();
      return {};
    }
    size_t got = data.size();
    // The data starts past the length prefix inside the body; keeping the whole body and starting
    // pos_ at that offset avoids copying the data out.
    size_t skip = size_t(data.data() - r.body.data());
    cur_ = std::move(r.body);
    pos_ = skip;
    if (got < a.len) {
      // A short read: the requests behind this one left a gap. Start again after the data.
      ahead_.clear();
      // E.g. a 32768-byte request at offset 0 that got 20000 bytes: later requests skipped bytes
      // 20000 to 32767, so they are dropped and sending restarts at 20000.
      next_ = a.offset + got;
    } else {
      // Only full chunks grow the pipeline: 1, 2, 4 and so on up to maxDepth.
      depth_ = std::min(depth_ * 2, maxDepth);
    }
    return {};
  }

  std::shared_ptr<Conn> conn_;
  Context ctx_;
  std::string handle_;
  uint64_t next_;  // offset of the next request to send
  std::deque<Ahead> ahead_;
  size_t depth_ = 1;
  std::string cur_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
};

}  // namespace

Error normErr(const sftp::Status& status) {
  Error e = sftp::statusError(status);
  // Wraps the status error as the cause and tags it NotExist, so callers can test for a missing
  // file by kind rather than by message.
  if (status.code == sftp::kNoSuchFile) {
    return Error::withCause("file does not exist: " + e.message(), e, ErrorKind::NotExist);
  }
  return e;
}

bool DirSet::contains(std::string_view dir) const {
  std::lock_guard l(mu_);
  return dirs_.find(std::string(dir)) != dirs_.end();
}

void DirSet::add(std::string dir) {
  std::lock_guard l(mu_);
  dirs_.insert(std::move(dir));
}

// Starts with a DirSet of its own; setDirs can swap in a shared one.
SFTP::SFTP(std::unique_ptr<Conn> conn) : conn_(std::move(conn)), dirs_(std::make_shared<DirSet>()) {}

// Closing is idempotent on Conn, so an earlier Close makes this a no-op; its error is dropped.
SFTP::~SFTP() { (void)conn_->close(); }

Result<void> SFTP::Close() { return conn_->close(); }

std::string SFTP::HostKey() const { return conn_->hostKey(); }

void SFTP::setDirs(std::shared_ptr<DirSet> dirs) {
  std::lock_guard l(mu_);
  dirs_ = std::move(dirs);
}

void SFTP::ignoreServerExtensions() { conn_->ignoreExtensions(); }

std::optional<Error> SFTP::lost() const { return conn_->lost(); }

Result<std::vector<Info>> SFTP::List(const Context& ctx, std::string_view dirIn) {
  std::string dir = TRY(Clean(dirIn));
  auto r = TRY(conn_->call(ctx, sftp::kOpendir, Fields().str(remote(dir))));
  if (r.type != sftp::kHandle) {
    // A folder that does not exist lists as empty rather than failing.
    if (statusOf(r) == sftp::kNoSuchFile) return std::vector<Info>{};
    return fail(replyError(r));
  }
  std::string handle = TRY(expectHandle(r));
  std::vector<Info> out;
  Result<void> res;
  for (;;) {
    // Reads batches until an EOF status; the loop ends by break so the handle below is closed on
    // every path.
    auto rr = conn_->call(ctx, sftp::kReaddir, Fields().str(handle));
    if (!rr) {
      res = fail(rr.error());
      break;
    }
    if (statusOf(*rr) == sftp::kEOF) break;
    if (rr->type != sftp::kName) {
      res = fail(replyError(*rr));
      break;
    }
    auto names = sftp::parseNames(rr->body);
    if (!names) {
      res = fail(names.error());
      break;
    }
    for (auto& e : *names) {
      // The server may include the folder's own and parent entries; they are not real children.
      if (e.name == "." || e.name == "..") continue;
      out.push_back(infoOf(std::move(e.name), e.attrs));
    }
  }
  // The handle is closed even after an error; a loop error wins over a close error.
  auto closed = closeHandle(*conn_, ctx, handle);
  if (!res) return fail(res.error());
  if (!closed) return fail(closed.error());
  return out;
}

Result<void> SFTP::MkdirAll(const Context& ctx, std::string_view dirIn) {
  std::string dir = TRY(Clean(dirIn));
  return mkdirAll(ctx, dir);
}

Result<void> SFTP::mkdirAll(const Context& ctx, const std::string& dir) {
  if (dir.empty()) return {};
  // Fields after the path are an attrs block with no flags, so the server's default permissions
  // apply.
  auto r = TRY(conn_->call(ctx, sftp::kMkdir, Fields().str(dir).u32(0)));
  auto code = statusOf(r);
  if (code == sftp::kOK) return {};
  // A missing parent: make the parents first, recursing up to the starting folder, then retry this
  // folder once.
  if (code == sftp::kNoSuchFile) {
    TRY(mkdirAll(ctx, parentOf(dir)));
    r = TRY(conn_->call(ctx, sftp::kMkdir, Fields().str(dir).u32(0)));
    if (statusOf(r) == sftp::kOK) return {};
  }
  // It may exist already (or have been made by another task meanwhile).
  auto st = TRY(conn_->call(ctx, sftp::kStat, Fields().str(dir)));
  if (st.type == sftp::kAttrs) {
    Parser p(st.body);
    if (p.attrs().isDir()) return {};
  }
  // Neither made nor found as a folder: reports the last mkdir reply, not the stat reply.
  return fail(replyError(r));
}

Result<void> SFTP::mkdirs(const Context& ctx, const std::string& path) {
  std::string parent = parentOf(path);
  if (parent.empty()) return {};
  std::shared_ptr<DirSet> dirs;
  {
    std::lock_guard l(mu_);
    // The set pointer is copied under mu_ so a concurrent setDirs cannot swap it while it is in
    // use.
    dirs = dirs_;
  }
  if (dirs->contains(parent)) return {};
  // A folder is recorded only after mkdirAll succeeded, so a failure is retried on the next write.
  TRY(mkdirAll(ctx, parent));
  dirs->add(parent);
  return {};
}

Result<std::string> SFTP::openHandle(const Context& ctx, const std::string& path, uint32_t flags) {
  // closeHandle is set so an open abandoned when ctx ends has its handle closed when the reply
  // arrives; no budget is counted for an open.
  auto c = TRY(conn_->start(ctx, sftp::kOpen, Fields().str(path).u32(flags).attrs({}), 0, true));
  auto r = TRY(c->wait(ctx));
  return expectHandle(r);
}

Result<std::unique_ptr<Reader>> SFTP::Open(const Context& ctx, std::string_view pathIn, int64_t offset) {
  std::string path = TRY(Clean(pathIn));
  std::string handle = TRY(openHandle(ctx, remote(path), sftp::kOpenRead));
  // A negative offset is read as zero.
  return std::make_unique<SFTPReader>(conn_, ctx, std::move(handle), offset > 0 ? uint64_t(offset) : 0);
}

Result<std::unique_ptr<Writer>> SFTP::Write(const Context& ctx, std::string_view pathIn, int64_t offset) {
  std::string path = TRY(Clean(pathIn));
  TRY(mkdirs(ctx, path));
  uint32_t flags = sftp::kOpenWrite | sftp::kOpenCreate;
  // Without an offset the file is truncated on open; with one it is kept and its size set below.
  if (offset <= 0) flags |= sftp::kOpenTruncate;
  std::string handle = TRY(openHandle(ctx, remote(path), flags));
  if (offset > 0) {
    sftp::Attrs a;
    a.flags = sftp::kAttrSize;
    a.size = uint64_t(offset);
    // Sets the file size to the offset: longer files are cut there, shorter ones extended, so
    // writing starts exactly at the end of the kept part.
    auto r = conn_->call(ctx, sftp::kFsetstat, Fields().str(handle).attrs(a));
    Result<void> ok = r ? expectOK(*r) : fail(r.error());
    if (!ok) {
      (void)closeHandle(*conn_, ctx, handle);
      return fail(ok.error());
    }
  }
  // sync is set, so close asks the server to fsync when it supports the extension.
  return std::make_unique<SFTPWriter>(conn_, ctx, std::move(handle), offset > 0 ? uint64_t(offset) : 0, true);
}

Result<void> SFTP::Overwrite(const Context& ctx, std::string_view pathIn, std::string_view data) {
  std::string path = TRY(Clean(pathIn));
  TRY(mkdirs(ctx, path));
  std::string handle = TRY(openHandle(ctx, remote(path), sftp::kOpenWrite | sftp::kOpenCreate));
  // No fsync for this writer; write and close both run, and the write error is reported ahead of
  // the close error.
  SFTPWriter w(conn_, ctx, std::move(handle), 0, false);
  auto wr = w.write(data);
  auto cr = w.close();
  if (!wr) return wr;
  return cr;
}

Result<void> SFTP::Remove(const Context& ctx, std::string_view pathIn) {
  std::string path = TRY(Clean(pathIn));
  auto r = TRY(conn_->call(ctx, sftp::kRemove, Fields().str(remote(path))));
  // Removing a file that does not exist counts as success.
  if (statusOf(r) == sftp::kNoSuchFile) return {};
  return expectOK(r);
}

Result<void> SFTP::Rename(const Context& ctx, std::string_view fromIn, std::string_view toIn) {
  std::string from = TRY(Clean(fromIn));
  std::string to = TRY(Clean(toIn));
  TRY(mkdirs(ctx, to));
  if (conn_->hasExtension("posix-rename@openssh.com")) {
    auto r =
        TRY(conn_->call(ctx, sftp::kExtended, Fields().str("posix-rename@openssh.com").str(from).str(to)));
    // Only an unsupported-operation status falls back to the plain rename; any other reply is
    // final.
    if (statusOf(r) != sftp::kOpUnsupported) return expectOK(r);
  }
  // The plain rename refuses an existing target. Remove the target only once the source is
  // known to exist, so that a failing rename never costs the target.
  auto r = TRY(conn_->call(ctx, sftp::kRename, Fields().str(from).str(to)));
  if (statusOf(r) == sftp::kOK) return {};
  // Lstat checks the source itself, not a link's target, before anything is removed.
  auto st = TRY(conn_->call(ctx, sftp::kLstat, Fields().str(remote(from))));
  if (st.type != sftp::kAttrs) return fail(replyError(st));
  TRY(Remove(ctx, to));
  r = TRY(conn_->call(ctx, sftp::kRename, Fields().str(from).str(to)));
  return expectOK(r);
}

Result<Info> SFTP::Stat(const Context& ctx, std::string_view pathIn) {
  std::string path = TRY(Clean(pathIn));
  auto r = TRY(conn_->call(ctx, sftp::kStat, Fields().str(remote(path))));
  if (r.type != sftp::kAttrs) return fail(replyError(r));
  Parser p(r.body);
  sftp::Attrs a = p.attrs();
  if (!p.ok()) return fail("sftp: short attributes reply");
  // Named by the last path element, so the starting folder is named ".".
  return infoOf(baseOf(path), a);
}

Result<void> SFTP::Touch(const Context& ctx, std::string_view pathIn) {
  std::string path = TRY(Clean(pathIn));
  sftp::Attrs a;
  a.flags = sftp::kAttrTimes;
  // Whole seconds since the Unix epoch in 32 bits, as the attrs times are sent; atime and mtime
  // both get it.
  auto now = uint32_t(unixMillis(systemClock().now()) / 1000);
  a.atime = a.mtime = now;
  auto r = TRY(conn_->call(ctx, sftp::kSetstat, Fields().str(remote(path)).attrs(a)));
  return expectOK(r);
}

Result<void> SFTP::Chmod(const Context& ctx, std::string_view pathIn, uint32_t mode) {
  std::string path = TRY(Clean(pathIn));
  sftp::Attrs a;
  a.flags = sftp::kAttrPermissions;
  a.permissions = mode;
  auto r = TRY(conn_->call(ctx, sftp::kSetstat, Fields().str(remote(path)).attrs(a)));
  return expectOK(r);
}

SFTPWriter::SFTPWriter(std::shared_ptr<Conn> conn, Context ctx, std::string handle, uint64_t offset,
                       bool sync)
    : conn_(std::move(conn)),
      ctx_(std::move(ctx)),
      handle_(std::move(handle)),
      offset_(offset),
      sync_(sync) {}

SFTPWriter::~SFTPWriter() { (void)close(); }

// Waits for the oldest writes until at most keep remain; the first failure sticks in err_ and the
// other pending writes are dropped unwaited.
Result<void> SFTPWriter::settle(size_t keep) {
  while (inFlight_.size() > keep) {
    auto c = std::move(inFlight_.front());
    inFlight_.pop_front();
    auto r = c->wait(ctx_);
    Result<void> ok = r ? expectOK(*r) : fail(r.error());
    if (!ok) {
      err_ = ok.error();
      inFlight_.clear();
      return ok;
    }
  }
  return {};
}

Result<void> SFTPWriter::send(std::string_view data) {
  if (err_) return fail(*err_);
  size_t chunk = conn_->maxWrite();
  // e.g. 32 KiB chunks allow 128 writes in flight, 4 MiB of write-behind.
  size_t keep = std::max<size_t>(1, kWriteBehind / chunk);
  while (!data.empty()) {
    size_t n = std::min(chunk, data.size());
    // The chunk goes as payload, so it is not copied into the fields; n is its length in both the
    // fields and the byte budget.
    auto c = conn_->start(ctx_, sftp::kWrite, Fields().str(handle_).u64(offset_).u32(uint32_t(n)), n, false,
                          data.substr(0, n));
    if (!c) {
      err_ = c.error();
      return fail(c.error());
    }
    inFlight_.push_back(std::move(*c));
    offset_ += n;
    data.remove_prefix(n);
    TRY(settle(keep));
  }
  return {};
}

Result<void> SFTPWriter::write(std::string_view data) {
  if (closed_) return fail("sftp: write to a closed file");
  if (err_) return fail(*err_);
  // Large writes go straight out while nothing is buffered; once buffering starts, all later data
  // goes through buf_ so byte order is kept.
  if (!buffered_ && data.size() >= kGather) return send(data);
  buffered_ = true;
  buf_.append(data);
  if (buf_.size() >= kGather) {
    auto r = send(buf_);
    buf_.clear();
    return r;
  }
  return {};
}

Result<int64_t> SFTPWriter::readFrom(const std::function<Result<size_t>(char* buf, size_t n)>& read) {
  if (closed_) return fail("sftp: write to a closed file");
  // Buffered bytes go first so they land before the data read below; total counts only bytes taken
  // from read.
  if (!buf_.empty()) {
    auto r = send(buf_);
    buf_.clear();
    TRY(r);
  }
  std::string chunk(conn_->maxWrite(), '\0');
  int64_t total = 0;
  for (;;) {
    // Checked every round, since a source that never ends would otherwise keep the loop running
    // after ctx ends.
    TRY(ctx_.check());
    size_t n = TRY(read(chunk.data(), chunk.size()));
    if (n == 0) break;
    TRY(send(std::string_view(chunk.data(), n)));
    total += int64_t(n);
  }
  return total;
}

Result<void> SFTPWriter::close() {
  // A second close reports the first error again, or success.
  if (closed_) return err_ ? Result<void>(fail(*err_)) : Result<void>();
  closed_ = true;
  Result<void> flushed;
  if (err_) {
    flushed = fail(*err_);
  } else if (!buf_.empty()) {
    flushed = send(buf_);
  }
  buf_.clear();
  // Every sent write must be answered before fsync and close, or they could act on a file with
  // writes still pending.
  if (flushed) flushed = settle(0);
  inFlight_.clear();
  if (flushed && sync_ && conn_->hasExtension("fsync@openssh.com")) {
    auto r = conn_->call(ctx_, sftp::kExtended, Fields().str("fsync@openssh.com").str(handle_));
    flushed = r ? expectOK(*r) : fail(r.error());
  }
  // The handle is closed whether or not flushing failed; the flush error takes precedence over the
  // close error.
  auto c = closeHandle(*conn_, ctx_, handle_);
  if (!flushed) {
    err_ = flushed.error();
    return flushed;
  }
  if (!c) err_ = c.error();
  return c;
}

std::string dialAddress(std::string_view host, int port) { return sftp::hostPort(host, port); }

namespace {

// A public key blob: its type name followed by the type's fields, nothing left over.
bool validPublicKey(std::string_view blob) {
  Parser p(blob);
  std::string type(p.str());
  int parts = 0;
  // The number of string fields after the type name for each key type; a type not listed here is
  // not a valid key.
  if (type == "ssh-ed25519") {
    parts = 1;
  } else if (type == "ssh-rsa") {
    parts = 2;
  } else if (type == "ssh-dss") {
    parts = 4;
  } else if (type.starts_with("ecdsa-sha2-")) {
    parts = 2;
  } else if (type.starts_with("sk-")) {
    parts = type.starts_with("sk-ecdsa") ? 3 : 2;
  } else {
    return false;
  }
  for (int i = 0; i < parts; i++) {
    // Each field must be present and non-empty; a missing field makes the parser fail, which also
    // reads as empty.
    if (p.str().empty()) return false;
  }
  if (type == "ssh-ed25519") {
    // Parses again from the start, skipping the type name, to check that the key field is 32 bytes
    // long.
    Parser q(blob);
    q.str();
    if (q.str().size() != 32) return false;
  }
  // atEnd rejects trailing bytes after the last expected field.
  return p.ok() && p.atEnd();
}

}  // namespace

// Gives "" for a line without at least two fields, bad base64 or an invalid blob; otherwise the
// SHA-256 of the blob in base64 with the trailing "=" padding removed.
std::string Fingerprint(std::string_view keyLine) {
  auto f = sftp::splitFields(keyLine);
  if (f.size() < 2) return "";
  auto blob = sftp::unbase64(f[1]);
  if (!blob || !validPublicKey(*blob)) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob->data()), blob->size(), digest);
  std::string b64 = sftp::base64(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

bool sameKey(std::string_view a, std::string_view b) {
  auto fa = sftp::splitFields(a), fb = sftp::splitFields(b);
  // Only the type and base64 fields are compared, so a differing trailing comment still matches.
  return fa.size() >= 2 && fb.size() >= 2 && fa[0] == fb[0] && fa[1] == fb[1];
}

Result<std::shared_ptr<SFTP>> DialSFTP(const Context& ctx, const SFTPConfig& config) {
  sftp::DialOptions o;
  o.host = config.Host;
  // A zero port becomes 23 and a zero time-out becomes 20 seconds.
  o.port = config.Port == 0 ? 23 : config.Port;
  o.timeout = config.Timeout == Duration::zero() ? std::chrono::seconds(20) : config.Timeout;
  o.user = config.User;
  if (!config.Key.empty()) {
    // The key is parsed here only to fail early with a clear error; the text itself is passed on.
    auto k = parsePrivateKey(config.Key);
    if (!k) return fail(Error::wrap("parse key", k.error()));
    o.key = config.Key;
  }
  o.password = config.Password;
  if (o.key.empty() && o.password.empty()) return fail("no key or password");
  std::string expected = config.HostKey;
  std::string host = config.Host;
  // An empty expected key accepts any host key; otherwise a mismatch stops the dial before
  // authentication with the expected key's fingerprint.
  o.checkHostKey = [expected, host](const std::string& presented) -> Result<void> {
    if (sftp::trimSpace(expected).empty() || sameKey(expected, sftp::trimSpace(presented))) return {};
    return fail("host key changed for " + host + " (expected " + Fingerprint(expected) + ")");
  };
  auto conn = Conn::dial(ctx, o);
  if (!conn) {
    // Matched on the message text that Conn::dial documents when every authentication method
    // fails.
    if (conn.error().message().find("unable to authenticate") != std::string::npos) {
      return fail(Error::wrap("wrong username or password (and check SSH support is on for the Storage Box)",
                              conn.error()));
    }
    return fail(conn.error());
  }
  return std::make_shared<SFTP>(std::move(*conn));
}

}  // namespace tarnwell::box
