// Wake-up signals: queues of capacity one written without blocking, so any number of puts
// between two waits count as one.
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace tarnwell {

struct Waker;

// Safe for concurrent use by multiple threads.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Never blocks; a signal already waiting absorbs this one.
  void put();
  // Takes the waiting signal if there is one.
  bool take();
  // Waits for a signal (and takes it) or for the end of ctx (then returns its error).
  Result<void> wait(const Context& ctx);

 private:
  friend class SignalListen;
  std::mutex mu_;
  bool full_ = false;                          // guarded by mu_
  std::vector<std::shared_ptr<Waker>> listeners_;  // guarded by mu_
};

// What waitAny returned.
enum : int { kWaitCanceled = -1, kWaitTimeout = -2 };

// Waits for the first of: a signal in one of `signals` (taken; returns its index), the end of ctx
// (kWaitCanceled) or, when timeout is >= 0, the passing of `timeout` on `clock` (kWaitTimeout).
// When several are ready at once, the context wins, then the signals in order, then the timer.
int waitAny(const Context& ctx, std::initializer_list<Signal*> signals, Clock& clock,
            Duration timeout = Duration(-1));

}  // namespace tarnwell
