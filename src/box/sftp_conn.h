// One SSH connection carrying one "sftp" subsystem channel, and the request multiplexer on it.
//
// libssh2 is the SSH transport, used in non-blocking mode. After the dial, one I/O thread owns
// the session and the channel: callers hand it requests tagged with an id (start) and wait for
// the matching reply (Call::wait) or for the end of their context. Any number of requests may be
// in flight at once; a cap on the bytes in flight (reads and writes) keeps memory bounded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "box/sftp_wire.h"

namespace tarnwell::box::sftp {

// What a dial needs at the SSH level.
struct DialOptions {
  std::string host;  // name or address, without brackets
  int port = 22;
  std::string user;
  std::string password;  // empty: no password or keyboard-interactive authentication
  std::string key;       // private key (PEM or OpenSSH form); empty: no public-key authentication
  // Called once the key exchange is done and before authentication, with the host key that the
  // server presented in authorized-keys form ("type base64"). An error stops the dial with it.
  std::function<Result<void>(const std::string& hostKey)> checkHostKey;
  Duration timeout = std::chrono::seconds(20);
};

class Conn;

// "host:port", or "[host]:port" when the host contains ":" (an IPv6 address).
std::string hostPort(std::string_view host, int port);

// One request in flight. Shared by the caller and the I/O thread.
class Call {
 public:
  // Waits for the reply. When ctx ends first, returns its error; the reply is then dropped when
  // it comes (an abandoned open has its handle closed). On a lost connection, returns that error.
  Result<Reply> wait(const Context& ctx);

 private:
  friend class Conn;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;                       // guarded by mu_
  bool abandoned_ = false;                  // guarded by mu_
  Result<Reply> result_ = fail("pending");  // guarded by mu_
  bool closeHandle_ = false;                // set before the call is sent
  size_t budget_ = 0;                       // bytes counted against the cap; set before sending
};

// Safe for concurrent use by multiple threads. Non-copyable.
class Conn {
 public:
  // Connects, runs the SSH handshake (checking the host key before authenticating), tries
  // public-key, password and keyboard-interactive authentication in that order, opens the
  // "sftp" subsystem and agrees on protocol version 3. Honours ctx and the time-out; on any
  // failure nothing stays open. When no method succeeds the error reads "ssh: unable to
  // authenticate, attempted methods [...], no supported methods remain".
  static Result<std::unique_ptr<Conn>> dial(const Context& ctx, const DialOptions& opts);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Sends a request without waiting. `budget` bytes count against the cap on bytes in flight;
  // when the cap is reached this waits (honouring ctx) for earlier replies. When `closeHandle`
  // is set and the caller abandons the call, a kHandle reply is closed on the server.
  // `payload` is sent as is after the fields (the caller has put its length into the fields),
  // which spares a copy of large write data.
  Result<std::shared_ptr<Call>> start(const Context& ctx, uint8_t type, const Fields& fields,
                                      size_t budget = 0, bool closeHandle = false,
                                      std::string_view payload = {});
  // start and wait.
  Result<Reply> call(const Context& ctx, uint8_t type, const Fields& fields);
  // Sends a request whose reply nobody waits for.
  void post(uint8_t type, const Fields& fields);

  // Extensions that the server advertised; the value is the extension's data (its version).
  bool hasExtension(std::string_view name) const;
  // Hides every extension from later hasExtension calls (the plain protocol only).
  void ignoreExtensions() { ignoreExtensions_ = true; }
  // Largest read and write payload per request: the server's limits, else 32 KiB.
  uint32_t maxRead() const { return maxRead_; }
  uint32_t maxWrite() const { return maxWrite_; }
  // The host key presented by the server, in authorized-keys form.
  const std::string& hostKey() const { return hostKey_; }

  // The error that ended the connection, or none while it works.
  std::optional<Error> lost() const;

  // Ends the I/O thread, fails calls still waiting, closes the channel and the session. Safe to
  // call more than once; returns the error of closing the connection.
  Result<void> close();

 private:
  struct Session;
  Conn();
  void run();
  void failAll(const Error& err);
  Result<std::shared_ptr<Call>> send(const Context* ctx, uint8_t type, const Fields& fields,
                                     std::string_view payload, std::shared_ptr<Call> c);
  void deliver(uint32_t id, Reply reply);
  void wake();

  std::unique_ptr<Session> s_;  // owned by the I/O thread once it runs
  std::string hostKey_;
  std::map<std::string, std::string, std::less<>> extensions_;
  std::atomic<bool> ignoreExtensions_ = false;
  uint32_t maxRead_ = 32768, maxWrite_ = 32768;
  size_t cap_ = 16 << 20;  // bytes in flight

  mutable std::mutex mu_;
  std::condition_variable budgetCv_;
  std::string queue_;                                          // guarded by mu_: bytes to send
  std::unordered_map<uint32_t, std::shared_ptr<Call>> calls_;  // guarded by mu_
  uint32_t nextId_ = 1;                                        // guarded by mu_
  size_t inFlight_ = 0;                                        // guarded by mu_
  std::optional<Error> err_;                                   // guarded by mu_
  bool closing_ = false;                                       // guarded by mu_
  bool closed_ = false;                                        // guarded by mu_
  Result<void> closeResult_;                                   // guarded by mu_
  std::atomic<bool> wakePending_ = false;
  int wakeFd_ = -1;     // eventfd written by callers to wake the I/O thread; closed on destruction
  std::mutex closeMu_;  // serialises close()
  Thread io_;
};

}  // namespace tarnwell::box::sftp
