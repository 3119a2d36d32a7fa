// Time, made injectable: every "now", sleep, timer and ticker of the program goes through a
// Clock so that tests can run minutes of waiting in milliseconds with a FakeClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace tarnwell {

class Context;

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

using namespace std::chrono_literals;

// A pending call made by a Clock. Destroying it stops it.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call if it has not started. Returns true when it prevented it. When the call is
  // running on another thread, waits for it to return first.
  virtual bool stop() = 0;
};

// A source of time. Implementations are safe for concurrent use by multiple threads.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Calls fn once, on a thread of the clock, when d has passed (d <= 0: as soon as possible).
  // fn must be short and must not block.
  virtual std::unique_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) = 0;

  // Sleeps for d, or until ctx ends; then returns ctx's error.
  Result<void> sleep(const Context& ctx, Duration d);
  Result<void> sleepUntil(const Context& ctx, TimePoint t);
};

// The real clock (wall time for now(), a monotonic clock for timers). Lives for the process.
Clock& systemClock();

int64_t unixMillis(TimePoint t);
int64_t unixNanos(TimePoint t);
TimePoint fromUnixMillis(int64_t ms);

// Fires at now+period, now+2*period, ...; a tick that was missed is dropped, not queued.
// Belongs to one thread.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  // Waits for the next tick or for the end of ctx (then returns its error).
  Result<void> wait(const Context& ctx);

 private:
  Clock& clock_;
  Duration period_;
  TimePoint next_;
};

}  // namespace tarnwell
