// A Clock for tests: time moves only when advance() is called, and timers due by then fire on
// the advancing thread, in time order.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/clock.h"

namespace tarnwell {

// Safe for concurrent use by multiple threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = fromUnixMillis(1'700'000'000'000));
  ~FakeClock() override;

  TimePoint now() override;
  // A timer with d <= 0 fires at once, on the calling thread.
  std::unique_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, firing every timer that falls due on the way.
  void advance(Duration d);
  // Number of timers waiting to fire.
  size_t pending();
  // Blocks (real time, at most `limit`) until at least n timers wait. Returns whether they do.
  bool waitForTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Time until the earliest waiting timer, or a negative duration when none waits.
  Duration nextIn();

  bool cancelTimer(uint64_t id);

 private:
  struct Entry {
    TimePoint when;
    std::function<void()> fn;
    bool running = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;                      // guarded by mu_
  uint64_t nextId_ = 1;                // guarded by mu_
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
};

}  // namespace tarnwell
