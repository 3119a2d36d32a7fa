// The reconnecting pool: the Store the running engine uses. A fixed number of slots, each holding
// at most one SFTP connection, filled on demand by a dial function and handed out in rotation;
// an operation whose connection turns out to be lost is retried once on a fresh connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "box/sftp_store.h"
#include "box/store.h"

namespace tarnwell::box {

// Makes a new connection to the box.
using DialFunc = std::function<Result<std::shared_ptr<SFTP>>(const Context& ctx)>;

// True for errors of a lost connection: end of file, a network error (reset, broken pipe,
// refused, unreachable, timed out), or a text with "connection lost", "connection reset",
// "broken pipe" or "use of closed network connection".
bool connLost(const Error& err);

// Safe for concurrent use by multiple threads; slot locks are held only while a connection is
// looked up or dialled, never during an operation. Non-copyable.
class Redial : public Store {
 public:
  // `n` slots (at least 1).
  Redial(DialFunc dial, int n);
  ~Redial() override;
  Redial(const Redial&) = delete;
  Redial& operator=(const Redial&) = delete;

  // Empties every slot and closes the connections found; their close errors joined. A later
  // operation dials again.
  Result<void> Close() override;
  Result<std::vector<Info>> List(const Context& ctx, std::string_view dir) override;
  Result<void> MkdirAll(const Context& ctx, std::string_view dir) override;
  Result<std::unique_ptr<Reader>> Open(const Context& ctx, std::string_view path, int64_t offset) override;
  Result<void> Overwrite(const Context& ctx, std::string_view path, std::string_view data) override;
  Result<void> Remove(const Context& ctx, std::string_view path) override;
  Result<void> Rename(const Context& ctx, std::string_view from, std::string_view to) override;
  Result<Info> Stat(const Context& ctx, std::string_view path) override;
  Result<void> Touch(const Context& ctx, std::string_view path) override;
  Result<std::unique_ptr<Writer>> Write(const Context& ctx, std::string_view path, int64_t offset) override;

  // Runs fn on a pooled connection by the same rule as the Store operations (one retry after a
  // lost connection). For work that Store does not offer, such as editing authorized keys.
  Result<void> With(const Context& ctx, const std::function<Result<void>(SFTP&)>& fn);

 private:
  struct Slot {
    std::mutex mu;
    std::shared_ptr<SFTP> conn;  // guarded by mu
  };

  // A connection and the slot it came from.
  struct Got {
    std::shared_ptr<SFTP> conn;
    Slot* slot;
  };
  Result<Got> get(const Context& ctx);
  void drop(const Got& g);

  template <typename T>
  Result<T> call(const Context& ctx, const std::function<Result<T>(SFTP&)>& op);

  DialFunc dial_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<uint32_t> next_ = 0;
  std::shared_ptr<DirSet> dirs_ = std::make_shared<DirSet>();
};

// A pool of `n` connections made by `dial`; NewRedial uses four.
std::shared_ptr<Redial> NewRedialN(DialFunc dial, int n);
std::shared_ptr<Redial> NewRedial(DialFunc dial);

}  // namespace tarnwell::box
