/*
 * Implements the test clock: afterFunc stores each timer in entries_ with its due time, and
 * advance() runs the due ones on its own thread in time order. Before each callback, now_ is
 * stepped to that timer's deadline. FakeTimer keeps the id and removes the entry through
 * cancelTimer; an id of 0 marks a timer that already fired inside afterFunc. cv_ is notified on
 * each change, so waitForTimers can watch the count.
 */
#include "base/fake_clock.h"

namespace tarnwell {

namespace {
class FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* c, uint64_t id) : clock_(c), id_(id) {}
  ~FakeTimer() override { stop(); }
  // Id 0 means fn already ran inside afterFunc, so there is nothing to stop.
  bool stop() override { return id_ != 0 && clock_->cancelTimer(id_); }

 private:
  FakeClock* clock_;
  uint64_t id_;
};
}  // namespace

FakeClock::FakeClock(TimePoint start) : now_(start) {}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<Timer> FakeClock::afterFunc(Duration d, std::function<void()> fn) {
  if (d <= Duration::zero()) {
    fn();
    return std::make_unique<FakeTimer>(this, 0);
  }
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    entries_[id] = Entry{now_ + d, std::move(fn)};
  }
  cv_.notify_all();
  return std::make_unique<FakeTimer>(this, id);
}

bool FakeClock::cancelTimer(uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (!it->second.running) {
    entries_.erase(it);
    cv_.notify_all();
    return true;
  }
  // Running on the advancing thread; the timer's owner may be that thread itself.
  return false;
}

void FakeClock::advance(Duration d) {
  std::unique_lock lock(mu_);
  TimePoint target = now_ + d;
  for (;;) {
    auto best = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Entries already running are skipped. On equal times the lowest id wins, since only a
      // strictly earlier time replaces best.
      if (it->second.running || it->second.when > target) continue;
      if (best == entries_.end() || it->second.when < best->second.when) best = it;
    }
    if (best == entries_.end()) break;
    // now_ moves to the timer's time, so its callback sees now() equal to its deadline; now_ never
    // moves back.
    if (best->second.when > now_) now_ = best->second.when;
    best->second.running = true;
    uint64_t id = best->first;
    auto fn = std::move(best->second.fn);
    // Unlocked so the callback can add timers; any that fall due by target are found on the next
    // pass and fire in this same advance.
    lock.unlock();
    fn();
    lock.lock();
    entries_.erase(id);
    cv_.notify_all();
  }
  // Example: with timers at +5 s and +15 s, advance(10s) fires the first with now at +5 s. The
  // second stays pending, and now ends at +10 s.
  now_ = target;
}

size_t FakeClock::pending() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool FakeClock::waitForTimers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return entries_.size() >= n; });
}

Duration FakeClock::nextIn() {
  std::lock_guard lock(mu_);
  // A value of -1 ns marks that no timer waits.
  Duration best(-1);
  for (auto& [id, e] : entries_) {
    Duration in = e.when - now_;
    if (best < Duration::zero() || in < best) best = in;
  }
  return best;
}

}  // namespace tarnwell
