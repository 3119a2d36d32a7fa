// Cancellation contexts: a handle shared by everything that works for one operation. Cancelling
// it (with a cause), or reaching its deadline, ends every blocking call that watches it.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/error.h"

namespace tarnwell {

struct ContextState;

// Unregisters a cancel callback when destroyed. If the callback is running on another thread at
// that moment, waits for it to return. Non-copyable.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(std::weak_ptr<ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  CancelCallback(CancelCallback&& o) noexcept { *this = std::move(o); }
  CancelCallback& operator=(CancelCallback&& o) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { reset(); }
  void reset();

 private:
  std::weak_ptr<ContextState> state_;
  uint64_t id_ = 0;
};

// A cancellation context. Copies share the same state. Safe for concurrent use by multiple
// threads. The default context never ends.
class Context {
 public:
  Context() = default;

  // A new context that ends when cancel() is called on it or when this one ends.
  Context child() const;
  // A child that also ends, with a DeadlineExceeded error, when `deadline` passes on `clock`.
  Context withDeadline(Clock& clock, TimePoint deadline) const;
  Context withTimeout(Clock& clock, Duration d) const;

  // Ends this context and its children with `cause` (a Canceled error by default). Only the
  // first cancel counts. Does nothing on the default context.
  void cancel() const;
  void cancel(Error cause) const;

  bool done() const;
  // Success while the context lives, its cause once it ended.
  Result<void> check() const;
  // The cause of the end, or an empty error while it lives.
  Error err() const;

  // Blocks until the context ends (real time).
  void wait() const;

  // Runs fn once when the context ends: at once on this thread if it already has. fn must be
  // short and must not block. The callback is unregistered when the returned handle dies.
  [[nodiscard]] CancelCallback onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

Error canceledError();

}  // namespace tarnwell
