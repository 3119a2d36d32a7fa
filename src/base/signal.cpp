/*
 * Implements Signal and waitAny. A waiter registers one shared Waker with every signal it watches.
 * put marks its signal full and then wakes each registered waker, after leaving the signal's lock.
 * After each wake-up, waitAny checks the context, then the signals in order, then the timer, so a
 * wake-up only triggers that check and never carries a result itself.
 */
#include "base/signal.h"

#include <algorithm>
#include <atomic>

namespace tarnwell {

struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // guarded by mu
  std::atomic<bool> timedOut{false};

  void wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
  void waitAndReset() {
    std::unique_lock lock(mu);
    // woken is cleared only after the wait, so a wake that lands between two checks in waitAny is
    // kept and the next wait returns at once.
    cv.wait(lock, [&] { return woken; });
    woken = false;
  }
};

// Registers a waker with a signal for its lifetime.
class SignalListen {
 public:
  SignalListen(Signal* s, std::shared_ptr<Waker> w) : s_(s), w_(std::move(w)) {
    std::lock_guard lock(s_->mu_);
    s_->listeners_.push_back(w_);
  }
  ~SignalListen() {
    std::lock_guard lock(s_->mu_);
    auto& l = s_->listeners_;
    l.erase(std::find(l.begin(), l.end(), w_));
  }
  SignalListen(const SignalListen&) = delete;
  SignalListen& operator=(const SignalListen&) = delete;

 private:
  Signal* s_;
  std::shared_ptr<Waker> w_;
};

void Signal::put() {
  std::vector<std::shared_ptr<Waker>> ls;
  {
    std::lock_guard lock(mu_);
    full_ = true;
    // The listeners are copied so that wake runs without mu_ held.
    ls = listeners_;
  }
  for (auto& w : ls) w->wake();
}

bool Signal::take() {
  std::lock_guard lock(mu_);
  bool was = full_;
  full_ = false;
  return was;
}

Result<void> Signal::wait(const Context& ctx) {
  if (waitAny(ctx, {this}, systemClock()) == kWaitCanceled) return ctx.check();
  return {};
}

namespace {
// The index of the first signal that can be taken, or -1.
int takeFirst(std::initializer_list<Signal*> signals) {
  int i = 0;
  for (Signal* s : signals) {
    if (s->take()) return i;
    ++i;
  }
  return -1;
}
}  // namespace

int waitAny(const Context& ctx, std::initializer_list<Signal*> signals, Clock& clock, Duration timeout) {
  // What is ready already is taken without arming a timer.
  if (ctx.done()) return kWaitCanceled;
  if (int i = takeFirst(signals); i >= 0) return i;

  auto w = std::make_shared<Waker>();
  std::vector<std::unique_ptr<SignalListen>> listens;
  listens.reserve(signals.size());
  // Registration comes before the loop's own takeFirst, so a put that lands after the first check
  // is either taken there or wakes the waiter.
  for (Signal* s : signals) listens.push_back(std::make_unique<SignalListen>(s, w));
  auto cb = ctx.onCancel([w] { w->wake(); });
  std::unique_ptr<Timer> timer;
  if (timeout >= Duration::zero()) {
    timer = clock.afterFunc(timeout, [w] {
      w->timedOut = true;
      w->wake();
    });
  }
  for (;;) {
    if (ctx.done()) return kWaitCanceled;
    if (int i = takeFirst(signals); i >= 0) return i;
    if (w->timedOut) return kWaitTimeout;
    w->waitAndReset();
  }
}

}  // namespace tarnwell
