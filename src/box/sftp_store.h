// The Storage Box over SFTP: one SSH connection with our SFTP client on it, as a Store.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "box/sftp_conn.h"
#include "box/store.h"

namespace tarnwell::box {

// What a dial needs.
struct SFTPConfig {
  std::string Host;      // host name or address of the box
  int Port = 0;          // SSH port; 0 means 23
  std::string User;      // SSH user name
  std::string Password;  // empty when not used
  std::string Key;       // private key in PEM form; empty when not used
  std::string HostKey;   // expected host key in authorized-keys form; empty accepts any
  Duration Timeout{};    // connection time-out; 0 means 20 seconds
};

// A set of folder paths known to exist on the box. Safe for concurrent use by multiple threads.
class DirSet {
 public:
  bool contains(std::string_view dir) const;
  void add(std::string dir);

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> dirs_;  // guarded by mu_
};

// One live connection to the box. Paths are relative to the box user's home folder. Safe for
// concurrent use by multiple threads: requests from many threads share the connection at once.
// A reader or writer it returns belongs to one thread. Non-copyable.
class SFTP : public Store {
 public:
  explicit SFTP(std::unique_ptr<sftp::Conn> conn);
  ~SFTP() override;
  SFTP(const SFTP&) = delete;
  SFTP& operator=(const SFTP&) = delete;

  // Closes the connection; returns the error of closing it.
  Result<void> Close() override;
  // Also lists "" as the home folder. Missing folders list as empty.
  Result<std::vector<Info>> List(const Context& ctx, std::string_view dir) override;
  Result<void> MkdirAll(const Context& ctx, std::string_view dir) override;
  // The reader reads ahead with several requests in flight; it honours ctx at every read.
  Result<std::unique_ptr<Reader>> Open(const Context& ctx, std::string_view path, int64_t offset) override;
  Result<void> Overwrite(const Context& ctx, std::string_view path, std::string_view data) override;
  Result<void> Remove(const Context& ctx, std::string_view path) override;
  // Uses the server's atomic replacing rename (posix-rename@openssh.com) when it offers one.
  // Without it: renames; when the plain rename fails and `from` exists, removes `to` and renames
  // again.
  Result<void> Rename(const Context& ctx, std::string_view from, std::string_view to) override;
  Result<Info> Stat(const Context& ctx, std::string_view path) override;
  Result<void> Touch(const Context& ctx, std::string_view path) override;
  // The writer gathers 2 MiB before sending; sends are pipelined, so an error may surface at a
  // later write or at close. It honours ctx at every write. Its close has the server flush the
  // file to disk when the server offers fsync@openssh.com (Overwrite does not: it writes
  // content-addressed objects that are checked by their hash when read).
  Result<std::unique_ptr<Writer>> Write(const Context& ctx, std::string_view path, int64_t offset) override;

  // Sets a file's or folder's permission bits.
  Result<void> Chmod(const Context& ctx, std::string_view path, uint32_t mode);

  // The host key that the server presented, in authorized-keys form.
  std::string HostKey() const;
  // Uses `dirs` as the set of folders known to exist (the pool shares one set among its
  // connections). Call before the connection is shared.
  void setDirs(std::shared_ptr<DirSet> dirs);
  // Makes this connection use the plain protocol only, ignoring the server's extensions.
  void ignoreServerExtensions();
  // The error that ended the connection, or none while it works.
  std::optional<Error> lost() const;

 private:
  Result<void> mkdirs(const Context& ctx, const std::string& path);
  Result<void> mkdirAll(const Context& ctx, const std::string& dir);
  Result<std::string> openHandle(const Context& ctx, const std::string& path, uint32_t flags);

  std::shared_ptr<sftp::Conn> conn_;
  mutable std::mutex mu_;
  std::shared_ptr<DirSet> dirs_;  // guarded by mu_
};

// The writer that SFTP::Write returns.
class SFTPWriter : public Writer {
 public:
  static constexpr size_t kGather = 2 << 20;

  // With `sync`, close asks the server to flush the file to its disk (fsync@openssh.com, when
  // offered) before closing it.
  SFTPWriter(std::shared_ptr<sftp::Conn> conn, Context ctx, std::string handle, uint64_t offset, bool sync);
  ~SFTPWriter() override;
  Result<void> write(std::string_view data) override;
  // Flushes, waits for every write to be acknowledged, syncs when asked to, then closes the
  // remote file. The first write (or sync) error is returned, else the close error.
  Result<void> close() override;
  // Flushes, then copies everything `read` yields (until it returns 0) with the full write
  // pipeline. Returns the number of bytes copied.
  Result<int64_t> readFrom(const std::function<Result<size_t>(char* buf, size_t n)>& read);

 private:
  Result<void> send(std::string_view data);
  Result<void> settle(size_t keep);

  std::shared_ptr<sftp::Conn> conn_;
  Context ctx_;
  std::string handle_;
  uint64_t offset_;
  std::string buf_;
  bool buffered_ = false;
  bool closed_ = false;
  bool sync_;
  std::deque<std::shared_ptr<sftp::Call>> inFlight_;
  std::optional<Error> err_;
};

// Connects to the box: authenticates with the key and/or the password (keyboard-interactive
// answers every question with the password), checks the host key before authenticating, and
// starts the SFTP client. Errors: "parse key: %w", "no key or password", "host key changed for
// <host> (expected <fingerprint>)", "wrong username or password (and check SSH support is on
// for the Storage Box): %w", "start sftp: %w"; a network error as is. Honours ctx; the whole
// dial takes at most the time-out.
Result<std::shared_ptr<SFTP>> DialSFTP(const Context& ctx, const SFTPConfig& config);

// "host:port", or "[host]:port" when the host contains ":" (an IPv6 address).
std::string dialAddress(std::string_view host, int port);

// The SHA-256 fingerprint ("SHA256:" and unpadded base64) of the key in an authorized-keys line;
// "" when the line has fewer than two fields or its key does not decode as a public key.
std::string Fingerprint(std::string_view keyLine);

// True when both lines have at least two blank-separated fields and the first two (key type
// and key data) are equal; comments are ignored.
bool sameKey(std::string_view a, std::string_view b);

// A status error of the server as the store reports it: "no such file" becomes an error that
// IsNotExist recognises ("file does not exist: " and the server's error); others unchanged.
Error normErr(const sftp::Status& status);

}  // namespace tarnwell::box
