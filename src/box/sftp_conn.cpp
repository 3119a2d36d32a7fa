#include "box/sftp_conn.h"

#include <fcntl.h>
#include <libssh2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarnwell::box::sftp {

namespace {

// The receive window we grant the server on the channel, and the size of one read from it.
constexpr unsigned kWindow = 16u << 20;
constexpr size_t kReadBuf = 256 << 10;
// Largest payload we ask for or send in one request, whatever the server allows.
constexpr uint64_t kMaxChunk = 256 << 10;

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

std::string lastError(LIBSSH2_SESSION* s) {
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(s, &msg, &len, 0);
  if (msg == nullptr || len <= 0) return "unknown error";
  return std::string(msg, size_t(len));
}

// The first SSH string of a key blob: the key type.
std::string keyType(std::string_view blob) {
  Parser p(blob);
  std::string_view t = p.str();
  return p.ok() ? std::string(t) : std::string();
}

// Closes a file descriptor when it goes out of scope, unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Waits on the socket for the dialling thread: ends on the context's end (through an eventfd
// that its cancel callback writes) and at the dial's deadline.
class DialWait {
 public:
  DialWait(const Context& ctx, Duration timeout)
      : ctx_(ctx), deadline_(std::chrono::steady_clock::now() + timeout) {
    efd_ = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int efd = efd_.fd;
    cb_ = ctx.onCancel([efd] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
    });
  }

  Result<void> check() const {
    TRY(ctx_.check());
    if (std::chrono::steady_clock::now() >= deadline_) return fail("ssh: connection timed out");
    return {};
  }

  // Waits until fd is ready for `events`, the context ends or the deadline passes.
  Result<void> wait(int fd, short events) {
    TRY(check());
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    pollfd p[2] = {{fd, events, 0}, {efd_.fd, POLLIN, 0}};
    int ms = int(std::max<int64_t>(1, std::min<int64_t>(left.count() + 1, 1000)));
    if (::poll(p, 2, ms) < 0 && errno != EINTR) return fail(errnoError("poll", errno));
    return check();
  }

  // Waits in the directions libssh2 asked for.
  Result<void> waitSession(int fd, LIBSSH2_SESSION* s) {
    int dir = libssh2_session_block_directions(s);
    short ev = 0;
    if (dir & LIBSSH2_SESSION_BLOCK_INBOUND) ev |= POLLIN;
    if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) ev |= POLLOUT;
    if (ev == 0) ev = POLLIN;
    return wait(fd, ev);
  }

 private:
  const Context& ctx_;
  std::chrono::steady_clock::time_point deadline_;
  Fd efd_;
  CancelCallback cb_;
};

// Resolves a host name on a helper thread so that a slow resolver never holds up a cancelled
// dial (the helper finishes on its own and drops its result).
Result<std::vector<sockaddr_storage>> resolve(const Context& ctx, const std::string& host, int port,
                                              Duration timeout) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<sockaddr_storage> addrs;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::vector<sockaddr_storage> addrs;
    for (addrinfo* a = res; rc == 0 && a != nullptr; a = a->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
      addrs.push_back(ss);
    }
    if (res != nullptr) freeaddrinfo(res);
    std::lock_guard l(st->mu);
    st->rc = rc;
    st->addrs = std::move(addrs);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  auto cb = ctx.onCancel([st] {
    std::lock_guard l(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock l(st->mu);
  bool ok = st->cv.wait_for(l, timeout, [&] { return st->done || ctx.done(); });
  if (!st->done) {
    l.unlock();
    TRY(ctx.check());
    (void)ok;
    return fail("lookup " + host + ": timed out");
  }
  if (st->rc != 0) return fail("lookup " + host + ": " + gai_strerror(st->rc));
  if (st->addrs.empty()) return fail("lookup " + host + ": no address");
  return st->addrs;
}

Result<Fd> connectTcp(const Context& ctx, DialWait& w, const DialOptions& o) {
  TRY(w.check());
  auto addrs = TRY(resolve(ctx, o.host, o.port, o.timeout));
  Error last("dial tcp " + hostPort(o.host, o.port) + ": no address");
  for (const auto& a : addrs) {
    Fd fd(::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) {
      last = errnoError("dial tcp " + hostPort(o.host, o.port), errno);
      continue;
    }
    socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc = ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&a), len);
    int err = rc == 0 ? 0 : errno;
    while (err == EINPROGRESS) {
      TRY(w.wait(fd.fd, POLLOUT));
      pollfd p{fd.fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) <= 0) continue;
      socklen_t el = sizeof err;
      getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &el);
    }
    if (err != 0) {
      last = errnoError("dial tcp " + hostPort(o.host, o.port), err);
      continue;
    }
    int one = 1;
    setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return fail(last);
}

// What libssh2's callbacks reach through the session's abstract pointer.
//
// Once the I/O thread runs, every byte libssh2 sends is taken into `sendBuf` at once and the
// I/O thread writes it to the socket. libssh2 1.10 keeps one half-sent packet per session and,
// when any other packet is sent before it is finished, completes the old one and reports the new
// one as sent although it never was. Taking every packet whole means no packet is ever half
// sent, so reads, writes and window adjustments can interleave freely.
struct SessionState {
  std::string password;    // answered to keyboard-interactive prompts
  bool buffering = false;  // set once the I/O thread owns the session
  std::string sendBuf;     // bytes taken from libssh2, sendBuf[sendPos..] not yet on the wire
  size_t sendPos = 0;

  size_t unsent() const { return sendBuf.size() - sendPos; }
};

ssize_t sendCallback(libssh2_socket_t fd, const void* buf, size_t len, int flags, void** abstract) {
  auto* st = static_cast<SessionState*>(*abstract);
  if (st->buffering) {
    st->sendBuf.append(static_cast<const char*>(buf), len);
    return ssize_t(len);
  }
  ssize_t n = ::send(fd, buf, len, flags | MSG_NOSIGNAL);
  return n < 0 ? -errno : n;
}

void kbdCallback(const char*, int, const char*, int, int numPrompts, const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                 LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
  auto* st = static_cast<SessionState*>(*abstract);
  for (int i = 0; i < numPrompts; i++) {
    char* text = static_cast<char*>(std::malloc(st->password.size() + 1));
    if (text == nullptr) {
      responses[i].text = nullptr;
      responses[i].length = 0;
      continue;
    }
    std::memcpy(text, st->password.data(), st->password.size());
    text[st->password.size()] = '\0';
    responses[i].text = text;
    responses[i].length = unsigned(st->password.size());
  }
}

bool hasMethod(std::string_view list, std::string_view m) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(pos, end - pos) == m) return true;
    pos = end + 1;
  }
  return false;
}

bool authRefused(int rc) {
  return rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED ||
         rc == LIBSSH2_ERROR_PASSWORD_EXPIRED || rc == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED;
}

}  // namespace

// The libssh2 state. Used by the dialling thread until the I/O thread starts, then by the I/O
// thread only.
struct Conn::Session {
  Fd sock;
  std::unique_ptr<SessionState> state = std::make_unique<SessionState>();
  LIBSSH2_SESSION* ssh = nullptr;
  LIBSSH2_CHANNEL* ch = nullptr;

  // A window adjustment that libssh2 could not start yet (during a key exchange); it is retried
  // with the same amount, which libssh2 requires.
  bool adjusting = false;
  unsigned long adjustBy = 0;
  std::string out;  // SFTP bytes for the channel; out[outPos..] not yet handed to libssh2
  size_t outPos = 0;
  Framer framer;
  std::vector<char> rbuf = std::vector<char>(kReadBuf);

  ~Session() {
    state->buffering = false;
    if (ch != nullptr) {
      libssh2_session_set_blocking(ssh, 1);
      if (sock.fd >= 0) ::shutdown(sock.fd, SHUT_RDWR);
      libssh2_channel_free(ch);
    }
    if (ssh != nullptr) libssh2_session_free(ssh);
  }
};

Conn::Conn() : s_(std::make_unique<Session>()) {}

Conn::~Conn() {
  (void)close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Result<std::unique_ptr<Conn>> Conn::dial(const Context& ctx, const DialOptions& o) {
  initLibrary();
  DialWait w(ctx, o.timeout);
  std::unique_ptr<Conn> c(new Conn());
  Session& s = *c->s_;
  s.sock = TRY(connectTcp(ctx, w, o));
  int fd = s.sock.fd;
  s.state->password = o.password;
  s.ssh = libssh2_session_init_ex(nullptr, nullptr, nullptr, s.state.get());
  if (s.ssh == nullptr) return fail("ssh: cannot create a session");
  libssh2_session_callback_set(s.ssh, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&sendCallback));
  libssh2_session_set_blocking(s.ssh, 0);
  // Prefer the fast counter-mode ciphers; an unknown list is simply not applied.
  libssh2_session_method_pref(s.ssh, LIBSSH2_METHOD_CRYPT_CS, "aes128-ctr,aes256-ctr,aes192-ctr");
  libssh2_session_method_pref(s.ssh, LIBSSH2_METHOD_CRYPT_SC, "aes128-ctr,aes256-ctr,aes192-ctr");

  int rc;
  while ((rc = libssh2_session_handshake(s.ssh, fd)) == LIBSSH2_ERROR_EAGAIN) TRY(w.waitSession(fd, s.ssh));
  if (rc != 0) return fail("ssh: handshake failed: " + lastError(s.ssh));

  // The host key, checked before any secret is sent.
  size_t klen = 0;
  int ktype = 0;
  const char* key = libssh2_session_hostkey(s.ssh, &klen, &ktype);
  if (key == nullptr || klen == 0) return fail("ssh: handshake failed: no host key");
  std::string blob(key, klen);
  c->hostKey_ = keyType(blob) + " " + base64(blob);
  if (o.checkHostKey) TRY(o.checkHostKey(c->hostKey_));

  // Authentication: public key, then password, then keyboard-interactive.
  const char* user = o.user.c_str();
  auto ulen = unsigned(o.user.size());
  char* list = nullptr;
  for (;;) {
    list = libssh2_userauth_list(s.ssh, user, ulen);
    if (list != nullptr || libssh2_session_last_errno(s.ssh) != LIBSSH2_ERROR_EAGAIN) break;
    TRY(w.waitSession(fd, s.ssh));
  }
  std::vector<std::string> attempted = {"none"};
  if (list == nullptr && !libssh2_userauth_authenticated(s.ssh)) {
    return fail("ssh: handshake failed: " + lastError(s.ssh));
  }
  std::string methods = list != nullptr ? list : "";
  auto attempt = [&](const char* name, auto&& fn) -> Result<bool> {
    if (libssh2_userauth_authenticated(s.ssh)) return true;
    if (!hasMethod(methods, name)) return false;
    attempted.push_back(name);
    int r;
    while ((r = fn()) == LIBSSH2_ERROR_EAGAIN) TRY(w.waitSession(fd, s.ssh));
    if (r == 0) return true;
    if (authRefused(r)) return false;
    return fail("ssh: handshake failed: " + lastError(s.ssh));
  };
  bool ok = libssh2_userauth_authenticated(s.ssh);
  if (!ok && !o.key.empty()) {
    ok = TRY(attempt("publickey", [&] {
      return libssh2_userauth_publickey_frommemory(s.ssh, user, o.user.size(), nullptr, 0, o.key.data(),
                                                   o.key.size(), nullptr);
    }));
  }
  if (!ok && !o.password.empty()) {
    ok = TRY(attempt("password", [&] {
      return libssh2_userauth_password_ex(s.ssh, user, ulen, o.password.c_str(), unsigned(o.password.size()),
                                          nullptr);
    }));
    if (!ok) {
      ok = TRY(attempt("keyboard-interactive", [&] {
        return libssh2_userauth_keyboard_interactive_ex(s.ssh, user, ulen, kbdCallback);
      }));
    }
  }
  if (!ok) {
    std::string names;
    for (const auto& a : attempted) names += (names.empty() ? "" : " ") + a;
    return fail("ssh: handshake failed: ssh: unable to authenticate, attempted methods [" + names +
                "], no supported methods remain");
  }

  // The "sftp" subsystem and the version exchange.
  auto startErr = [&](std::string what) { return fail(Error::wrap("start sftp", Error(std::move(what)))); };
  for (;;) {
    s.ch = libssh2_channel_open_ex(s.ssh, "session", 7, kWindow, LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0);
    if (s.ch != nullptr || libssh2_session_last_errno(s.ssh) != LIBSSH2_ERROR_EAGAIN) break;
    TRY(w.waitSession(fd, s.ssh));
  }
  if (s.ch == nullptr) return startErr("ssh: open channel: " + lastError(s.ssh));
  while ((rc = libssh2_channel_process_startup(s.ch, "subsystem", 9, "sftp", 4)) == LIBSSH2_ERROR_EAGAIN) {
    TRY(w.waitSession(fd, s.ssh));
  }
  if (rc != 0) return startErr("ssh: request the sftp subsystem: " + lastError(s.ssh));
  std::string init = encodeInit();
  for (size_t off = 0; off < init.size();) {
    ssize_t n = libssh2_channel_write(s.ch, init.data() + off, init.size() - off);
    if (n == LIBSSH2_ERROR_EAGAIN || n == 0) {
      TRY(w.waitSession(fd, s.ssh));
      continue;
    }
    if (n < 0) return startErr("ssh: " + lastError(s.ssh));
    off += size_t(n);
  }
  std::optional<Version> version;
  while (!version) {
    ssize_t n = libssh2_channel_read(s.ch, s.rbuf.data(), s.rbuf.size());
    if (n == LIBSSH2_ERROR_EAGAIN || (n == 0 && !libssh2_channel_eof(s.ch))) {
      TRY(w.waitSession(fd, s.ssh));
      continue;
    }
    if (n < 0) return startErr("ssh: " + lastError(s.ssh));
    if (n == 0) return startErr("sftp: the server closed the channel");
    s.framer.feed(std::string_view(s.rbuf.data(), size_t(n)));
    auto pkt = s.framer.next();
    if (!pkt) return fail(Error::wrap("start sftp", pkt.error()));
    if (!*pkt) continue;
    if ((*pkt)->type != kVersion) return startErr("sftp: expected a version reply");
    auto v = parseVersion((*pkt)->body);
    if (!v) return fail(Error::wrap("start sftp", v.error()));
    if (v->version != 3) return startErr("sftp: server speaks version " + std::to_string(v->version));
    version = std::move(*v);
  }
  c->extensions_ = std::move(version->extensions);

  c->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wakeFd_ < 0) return fail(errnoError("eventfd", errno));
  s.state->buffering = true;
  Conn* self = c.get();
  c->io_ = Thread([self] { self->run(); });

  if (c->hasExtension("limits@openssh.com")) {
    auto r = c->call(ctx, kExtended, Fields().str("limits@openssh.com"));
    if (!r) return fail(Error::wrap("start sftp", r.error()));
    if (r->type == kExtendedReply) {
      if (auto l = parseLimits(r->body)) {
        if (l->maxRead > 0) c->maxRead_ = uint32_t(std::min(l->maxRead, kMaxChunk));
        if (l->maxWrite > 0) c->maxWrite_ = uint32_t(std::min(l->maxWrite, kMaxChunk));
      }
    }
  }
  return c;
}

std::string hostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + std::to_string(port);
  return h + ":" + std::to_string(port);
}

bool Conn::hasExtension(std::string_view name) const {
  return !ignoreExtensions_ && extensions_.find(name) != extensions_.end();
}

std::optional<Error> Conn::lost() const {
  std::lock_guard l(mu_);
  return err_;
}

void Conn::wake() {
  if (wakePending_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

Result<std::shared_ptr<Call>> Conn::start(const Context& ctx, uint8_t type, const Fields& fields,
                                          size_t budget, bool closeHandle, std::string_view payload) {
  auto c = std::make_shared<Call>();
  c->budget_ = budget;
  c->closeHandle_ = closeHandle;
  return send(&ctx, type, fields, payload, std::move(c));
}

Result<Reply> Conn::call(const Context& ctx, uint8_t type, const Fields& fields) {
  auto c = TRY(start(ctx, type, fields));
  return c->wait(ctx);
}

void Conn::post(uint8_t type, const Fields& fields) {
  auto c = std::make_shared<Call>();
  c->abandoned_ = true;
  (void)send(nullptr, type, fields, {}, std::move(c));
}

Result<std::shared_ptr<Call>> Conn::send(const Context* ctx, uint8_t type, const Fields& fields,
                                         std::string_view payload, std::shared_ptr<Call> c) {
  std::unique_lock l(mu_);
  if (err_) return fail(*err_);
  if (ctx != nullptr && c->budget_ > 0 && inFlight_ > 0 && inFlight_ + c->budget_ > cap_) {
    l.unlock();
    auto cb = ctx->onCancel([this] {
      { std::lock_guard g(mu_); }
      budgetCv_.notify_all();
    });
    l.lock();
    budgetCv_.wait(l,
                   [&] { return err_ || ctx->done() || inFlight_ == 0 || inFlight_ + c->budget_ <= cap_; });
    if (err_) return fail(*err_);
    if (ctx->done()) {
      l.unlock();
      return fail(ctx->err());
    }
  } else if (ctx != nullptr && ctx->done()) {
    return fail(ctx->err());
  }
  uint32_t id = nextId_++;
  inFlight_ += c->budget_;
  calls_.emplace(id, c);
  const std::string& body = fields.bytes();
  queue_ += encodeHeader(type, id, body.size() + payload.size());
  queue_ += body;
  queue_ += payload;
  l.unlock();
  wake();
  return c;
}

Result<Reply> Call::wait(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (done_) return std::move(result_);
  }
  CancelCallback cb = ctx.onCancel([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return done_ || ctx.done(); });
  if (done_) return std::move(result_);
  abandoned_ = true;
  l.unlock();
  return fail(ctx.err());
}

void Conn::deliver(uint32_t id, Reply reply) {
  std::shared_ptr<Call> c;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return;  // a reply to nothing we asked: ignored
    c = std::move(it->second);
    calls_.erase(it);
    inFlight_ -= c->budget_;
  }
  budgetCv_.notify_all();
  std::unique_lock l(c->mu_);
  if (c->abandoned_) {
    l.unlock();
    if (c->closeHandle_ && reply.type == kHandle) {
      Parser p(reply.body);
      std::string_view h = p.str();
      if (p.ok()) post(kClose, Fields().str(h));
    }
    return;
  }
  c->result_ = std::move(reply);
  c->done_ = true;
  c->cv_.notify_all();
}

void Conn::failAll(const Error& err) {
  std::unordered_map<uint32_t, std::shared_ptr<Call>> calls;
  {
    std::lock_guard l(mu_);
    if (!err_) err_ = err;
    calls.swap(calls_);
    inFlight_ = 0;
  }
  budgetCv_.notify_all();
  for (auto& [id, c] : calls) {
    std::lock_guard l(c->mu_);
    c->result_ = fail(err);
    c->done_ = true;
    c->cv_.notify_all();
  }
}

void Conn::run() {
  Session& s = *s_;
  SessionState& st = *s.state;
  // libssh2 is given more channel data only while less than this waits for the socket.
  constexpr size_t kSendHigh = 1 << 20;
  auto lostErr = [&](std::string_view what) {
    return Error("sftp: connection lost: " + std::string(what) + ": " + lastError(s.ssh));
  };
  std::optional<Error> fatal;

  // Writes what libssh2 sent to the socket until it would block.
  auto flush = [&](bool& progress) -> bool {
    while (st.unsent() > 0) {
      ssize_t n = ::send(s.sock.fd, st.sendBuf.data() + st.sendPos, st.unsent(), MSG_NOSIGNAL);
      if (n > 0) {
        st.sendPos += size_t(n);
        progress = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (st.sendPos >= st.sendBuf.size() / 2) {
          st.sendBuf.erase(0, st.sendPos);
          st.sendPos = 0;
        }
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      fatal = errnoError("sftp: connection lost: send", n < 0 ? errno : EPIPE);
      return false;
    }
    st.sendBuf.clear();
    st.sendPos = 0;
    return true;
  };

  // Reads everything the channel has and hands out the replies.
  auto readAll = [&](bool& progress) -> bool {
    for (;;) {
      ssize_t n = libssh2_channel_read(s.ch, s.rbuf.data(), s.rbuf.size());
      if (n > 0) {
        progress = true;
        s.framer.feed(std::string_view(s.rbuf.data(), size_t(n)));
        for (;;) {
          auto pkt = s.framer.next();
          if (!pkt) {
            fatal = Error::wrap("sftp: connection lost", pkt.error());
            return false;
          }
          if (!*pkt) break;
          deliver((*pkt)->id, Reply{(*pkt)->type, std::move((*pkt)->body)});
        }
        continue;
      }
      if (n == LIBSSH2_ERROR_EAGAIN) return true;
      if (n == 0) {
        if (libssh2_channel_eof(s.ch)) {
          fatal = Error("sftp: connection lost: the server closed the channel");
          return false;
        }
        return true;
      }
      fatal = lostErr("read");
      return false;
    }
  };

  // Keeps the receive window at least half open.
  auto adjust = [&](bool& progress) -> bool {
    if (!s.adjusting) {
      unsigned long initial = 0;
      unsigned long avail = libssh2_channel_window_read_ex(s.ch, nullptr, &initial);
      if (avail >= initial / 2) return true;
      s.adjustBy = initial - avail;
      s.adjusting = true;
    }
    unsigned int window = 0;
    int rc = libssh2_channel_receive_window_adjust2(s.ch, s.adjustBy, 1, &window);
    if (rc == LIBSSH2_ERROR_EAGAIN) return true;
    if (rc < 0) {
      fatal = lostErr("window");
      return false;
    }
    s.adjusting = false;
    progress = true;
    return true;
  };

  // Hands queued SFTP bytes to libssh2 until its window is used up or the socket lags behind.
  auto writeAll = [&](bool& progress) -> bool {
    while (s.outPos < s.out.size() && st.unsent() < kSendHigh) {
      size_t n = std::min<size_t>(s.out.size() - s.outPos, 32768);
      ssize_t w = libssh2_channel_write(s.ch, s.out.data() + s.outPos, n);
      if (w > 0) {
        s.outPos += size_t(w);
        progress = true;
        continue;
      }
      if (w == LIBSSH2_ERROR_EAGAIN || w == 0) return true;
      fatal = lostErr("write");
      return false;
    }
    if (s.outPos == s.out.size()) {
      s.out.clear();
      s.outPos = 0;
    }
    return true;
  };

  for (;;) {
    wakePending_ = false;
    {
      std::lock_guard l(mu_);
      if (closing_) break;
      if (!queue_.empty()) {
        if (s.outPos == s.out.size()) {
          // Everything before was handed on: take the queue whole instead of copying it.
          s.out.swap(queue_);
          s.outPos = 0;
        } else {
          if (s.outPos >= s.out.size() / 2) {
            s.out.erase(0, s.outPos);
            s.outPos = 0;
          }
          s.out += queue_;
        }
        queue_.clear();
      }
    }
    bool progress = false;
    if (!flush(progress) || !readAll(progress) || !adjust(progress) || !writeAll(progress) ||
        !flush(progress)) {
      break;
    }
    if (progress) continue;

    short ev = POLLIN;
    if (st.unsent() > 0) ev |= POLLOUT;
    pollfd p[2] = {{s.sock.fd, ev, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(p, 2, 1000);
    if (r < 0 && errno != EINTR) {
      fatal = errnoError("sftp: connection lost: poll", errno);
      break;
    }
    if (p[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
    }
  }
  failAll(fatal ? *fatal : Error("sftp: connection closed"));
}

Result<void> Conn::close() {
  std::lock_guard cl(closeMu_);
  {
    std::lock_guard l(mu_);
    if (closed_) return closeResult_;
    closing_ = true;
  }
  if (io_.running()) {
    wake();
    io_.join();
  }
  failAll(Error("sftp: connection closed"));
  Result<void> res;
  if (s_->ssh != nullptr && s_->ch != nullptr) {
    // A short, blocking goodbye: the socket is shut down right after, so nothing waits long.
    s_->state->buffering = false;
    libssh2_session_set_blocking(s_->ssh, 1);
    libssh2_session_set_timeout(s_->ssh, 2000);
    libssh2_session_disconnect(s_->ssh, "closed");
  }
  s_.reset();
  std::lock_guard l(mu_);
  closed_ = true;
  closeResult_ = res;
  return res;
}

}  // namespace tarnwell::box::sftp
