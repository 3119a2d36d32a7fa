/*
 * Implements cancellation: each Context shares a ContextState that holds the done flag, the cause
 * and the registered callbacks. cancel() marks the state done once, wakes waiters, and runs the
 * callbacks outside the lock after taking them out of the map. It records running and runner so
 * that CancelCallback::reset can wait for those callbacks. A child is linked to its parent by a
 * callback that copies the parent's cause, and a deadline child also owns a timer that cancels it.
 * These links hold weak pointers, so neither the parent nor the timer keeps a child alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tarnwell {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                   // guarded by mu
  Error cause;                                         // guarded by mu
  uint64_t nextId = 1;                                 // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  bool running = false;                                // callbacks being run; guarded by mu
  std::thread::id runner;                              // guarded by mu

  // Registration in the parent and the deadline timer; released with the state.
  CancelCallback parentLink;
  std::unique_ptr<Timer> deadline;

  // The timer callback holds only a weak pointer; stopping the timer here also waits for it if it
  // runs on another thread.
  ~ContextState() {
    if (deadline) deadline->stop();
  }

  void cancel(Error why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      // Only the first cause is kept; later cancels return here without running anything.
      if (done) return;
      done = true;
      cause = std::move(why);
      // Swapping empties the map, so each callback runs at most once and later reset calls find
      // nothing to erase.
      cbs.swap(callbacks);
      running = true;
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    {
      std::lock_guard lock(mu);
      running = false;
    }
    cv.notify_all();
  }
};

Error canceledError() { return Error("context canceled", ErrorKind::Canceled); }

CancelCallback& CancelCallback::operator=(CancelCallback&& o) noexcept {
  if (this != &o) {
    // Unregisters this handle's own callback before taking over o's. o's id becomes 0, so o's
    // destructor does nothing.
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelCallback::reset() {
  auto s = state_.lock();
  state_.reset();
  if (!s || id_ == 0) return;
  std::unique_lock lock(s->mu);
  // An erase that returns 0 means cancel() already took the callback, so reset waits until it
  // finishes. It does not wait when this thread is the one running the callbacks, since that would
  // deadlock.
  if (s->callbacks.erase(id_) == 0 && s->running && s->runner != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return !s->running; });
  }
  id_ = 0;
}

Context Context::child() const {
  auto s = std::make_shared<ContextState>();
  if (state_) {
    std::weak_ptr<ContextState> weak = s;
    // The link is registered on the parent and stored in parentLink, so it is unregistered when
    // the child's state dies.
    s->parentLink = Context(state_).onCancel([weak, parent = std::weak_ptr<ContextState>(state_)] {
      auto c = weak.lock();
      auto p = parent.lock();
      if (c && p) {
        // The parent's cause is copied, so the child ends with the same error, for example the
        // parent's DeadlineExceeded.
        Error why;
        {
          std::lock_guard lock(p->mu);
          why = p->cause;
        }
        c->cancel(std::move(why));
      }
    });
  }
  return Context(std::move(s));
}

Context Context::withDeadline(Clock& clock, TimePoint deadline) const {
  Context c = child();
  std::weak_ptr<ContextState> weak = c.state_;
  // Example: withTimeout(clock, 60s) calls this with now plus 60 s, so the timer fires 60 s later.
  // A deadline already passed gives a delay of zero or less, which afterFunc treats as due at
  // once.
  auto timer = clock.afterFunc(deadline - clock.now(), [weak] {
    if (auto s = weak.lock()) s->cancel(Error("context deadline exceeded", ErrorKind::DeadlineExceeded));
  });
  std::lock_guard lock(c.state_->mu);
  c.state_->deadline = std::move(timer);
  return c;
}

Context Context::withTimeout(Clock& clock, Duration d) const { return withDeadline(clock, clock.now() + d); }

void Context::cancel() const { cancel(canceledError()); }

void Context::cancel(Error cause) const {
  if (state_) state_->cancel(std::move(cause));
}

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Result<void> Context::check() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  if (!state_->done) return {};
  return fail(state_->cause);
}

Error Context::err() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->done ? state_->cause : Error();
}

void Context::wait() const {
  if (!state_) {
    // The default context never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    // The predicate never holds, so this blocks the thread forever.
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

CancelCallback Context::onCancel(std::function<void()> fn) const {
  if (!state_) return {};
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    // After the end, nothing is registered: fn runs below on this thread, outside the lock, and an
    // empty handle is returned.
    if (!state_->done) {
      id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelCallback(state_, id);
    }
  }
  fn();
  return {};
}

}  // namespace tarnwell
