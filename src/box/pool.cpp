#include "box/pool.h"

#include <cerrno>

namespace tarnwell::box {

bool connLost(const Error& err) {
  static const char* const texts[] = {"connection lost", "connection reset", "broken pipe",
                                      "use of closed network connection", "unexpected EOF"};
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    switch (e->code()) {
      case ECONNRESET:
      case ECONNABORTED:
      case ECONNREFUSED:
      case EPIPE:
      case ENETUNREACH:
      case ENETDOWN:
      case EHOSTUNREACH:
      case ETIMEDOUT:
      case ENOTCONN:
        return true;
      default:
        break;
    }
    for (const char* t : texts) {
      if (e->message().find(t) != std::string::npos) return true;
    }
  }
  return false;
}

Redial::Redial(DialFunc dial, int n) : dial_(std::move(dial)) {
  for (int i = 0; i < std::max(n, 1); i++) slots_.push_back(std::make_unique<Slot>());
}

Redial::~Redial() { (void)Close(); }

std::shared_ptr<Redial> NewRedialN(DialFunc dial, int n) {
  return std::make_shared<Redial>(std::move(dial), n);
}

std::shared_ptr<Redial> NewRedial(DialFunc dial) { return NewRedialN(std::move(dial), 4); }

Result<Redial::Got> Redial::get(const Context& ctx) {
  uint32_t k = next_.fetch_add(1) + 1;
  Slot& slot = *slots_[k % slots_.size()];
  Error dialErr;
  {
    std::lock_guard l(slot.mu);
    if (slot.conn) return Got{slot.conn, &slot};
    // Dialled under the slot's lock: other callers of this slot wait for it.
    auto c = dial_(ctx);
    if (c) {
      (*c)->setDirs(dirs_);
      slot.conn = *c;
      return Got{std::move(*c), &slot};
    }
    dialErr = c.error();
  }
  for (auto& s : slots_) {
    std::lock_guard l(s->mu);
    if (s->conn) return Got{s->conn, s.get()};
  }
  return fail(dialErr);
}

void Redial::drop(const Got& g) {
  std::shared_ptr<SFTP> conn;
  {
    std::lock_guard l(g.slot->mu);
    if (g.slot->conn == g.conn) conn = std::move(g.slot->conn);
  }
  if (conn) (void)conn->Close();
}

template <typename T>
Result<T> Redial::call(const Context& ctx, const std::function<Result<T>(SFTP&)>& op) {
  for (int attempt = 0;; attempt++) {
    Got g = TRY(get(ctx));
    Result<T> r = op(*g.conn);
    if (r || attempt == 1 || !connLost(r.error())) return r;
    drop(g);
  }
}

Result<void> Redial::Close() {
  std::vector<Error> errs;
  for (auto& s : slots_) {
    std::shared_ptr<SFTP> conn;
    {
      std::lock_guard l(s->mu);
      conn = std::move(s->conn);
    }
    if (!conn) continue;
    if (auto r = conn->Close(); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return {};
  return fail(join(errs));
}

Result<std::vector<Info>> Redial::List(const Context& ctx, std::string_view dir) {
  return call<std::vector<Info>>(ctx, [&](SFTP& c) { return c.List(ctx, dir); });
}

Result<void> Redial::MkdirAll(const Context& ctx, std::string_view dir) {
  return call<void>(ctx, [&](SFTP& c) { return c.MkdirAll(ctx, dir); });
}

Result<std::unique_ptr<Reader>> Redial::Open(const Context& ctx, std::string_view path, int64_t offset) {
  return call<std::unique_ptr<Reader>>(ctx, [&](SFTP& c) { return c.Open(ctx, path, offset); });
}

Result<void> Redial::Overwrite(const Context& ctx, std::string_view path, std::string_view data) {
  return call<void>(ctx, [&](SFTP& c) { return c.Overwrite(ctx, path, data); });
}

Result<void> Redial::Remove(const Context& ctx, std::string_view path) {
  return call<void>(ctx, [&](SFTP& c) { return c.Remove(ctx, path); });
}

Result<void> Redial::Rename(const Context& ctx, std::string_view from, std::string_view to) {
  return call<void>(ctx, [&](SFTP& c) { return c.Rename(ctx, from, to); });
}

Result<Info> Redial::Stat(const Context& ctx, std::string_view path) {
  return call<Info>(ctx, [&](SFTP& c) { return c.Stat(ctx, path); });
}

Result<void> Redial::Touch(const Context& ctx, std::string_view path) {
  return call<void>(ctx, [&](SFTP& c) { return c.Touch(ctx, path); });
}

Result<std::unique_ptr<Writer>> Redial::Write(const Context& ctx, std::string_view path, int64_t offset) {
  return call<std::unique_ptr<Writer>>(ctx, [&](SFTP& c) { return c.Write(ctx, path, offset); });
}

Result<void> Redial::With(const Context& ctx, const std::function<Result<void>(SFTP&)>& fn) {
  return call<void>(ctx, fn);
}

}  // namespace tarnwell::box
