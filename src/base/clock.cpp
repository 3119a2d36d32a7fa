/*
 * Provides the real Clock: one background thread runs each timer callback in order of steady-clock
 * deadline, while now() reports wall time. afterFunc records the callback in entries_ under a new
 * id and queues that id by deadline. RealTimer keeps the id and cancels through cancelTimer. Both
 * maps share mu_ and cv_, which also wake stop() callers waiting on a running callback. sleepUntil
 * and Ticker build blocking waits on afterFunc and a Context.
 */
#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace tarnwell {

namespace {

// One scheduler thread runs the callbacks of every real timer, in deadline order.
class SystemClock final : public Clock {
 public:
  // running and runner are set while the scheduler thread executes fn; cancelTimer reads them to
  // decide whether it must wait.
  struct Entry {
    std::function<void()> fn;
    bool running = false;
    std::thread::id runner;
  };

  class RealTimer final : public Timer {
   public:
    RealTimer(SystemClock* c, uint64_t id) : clock_(c), id_(id) {}
    ~RealTimer() override { stop(); }
    bool stop() override { return clock_->cancelTimer(id_); }

   private:
    SystemClock* clock_;
    uint64_t id_;
  };

  // thread_ is declared last, so the loop starts only after mu_, cv_ and the maps are constructed.
  SystemClock() : thread_([this] { loop(); }) {}
  ~SystemClock() override {
    {
      std::lock_guard lock(mu_);
      // Timers still pending are dropped, because the loop exits on quit_ without running them.
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  TimePoint now() override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

  std::unique_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override {
    // Deadlines use the steady clock, so changes of wall time do not move timers; a negative delay
    // is clamped to now.
    auto when = std::chrono::steady_clock::now() + (d > Duration::zero() ? d : Duration::zero());
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = nextId_++;
      entries_[id] = Entry{std::move(fn)};
      queue_.emplace(when, id);
    }
    cv_.notify_all();
    return std::make_unique<RealTimer>(this, id);
  }

  bool cancelTimer(uint64_t id) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    // The timer has not started, so removing its entry is enough: the loop skips queued ids that
    // have no entry.
    if (!it->second.running) {
      entries_.erase(it);
      return true;
    }
    // Waits for a running callback unless the caller is the scheduler thread itself. An example is
    // a callback that stops its own timer, which would otherwise wait forever.
    if (it->second.runner != std::this_thread::get_id()) {
      cv_.wait(lock, [&] { return entries_.find(id) == entries_.end(); });
    }
    return false;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // This is the earliest deadline; timers with equal deadlines keep their insertion order in
      // the multimap.
      auto [when, id] = *queue_.begin();
      if (std::chrono::steady_clock::now() < when) {
        // After waking, the loop starts over, because a new earlier timer or quit_ may be the
        // reason it woke.
        cv_.wait_until(lock, when);
        continue;
      }
      queue_.erase(queue_.begin());
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;  // stopped
      it->second.running = true;
      it->second.runner = std::this_thread::get_id();
      auto fn = std::move(it->second.fn);
      // fn runs without the lock, so it can create or stop other timers.
      lock.unlock();
      fn();
      lock.lock();
      entries_.erase(id);
      // Wakes cancelTimer callers that wait for this entry to disappear.
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;                                                     // guarded by mu_
  uint64_t nextId_ = 1;                                                   // guarded by mu_
  std::map<uint64_t, Entry> entries_;                                     // guarded by mu_
  std::multimap<std::chrono::steady_clock::time_point, uint64_t> queue_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

Result<void> Clock::sleep(const Context& ctx, Duration d) { return sleepUntil(ctx, now() + d); }

Result<void> Clock::sleepUntil(const Context& ctx, TimePoint t) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  // Shared, so the copies of notify held by the timer and by the cancel registration keep the flag
  // alive on whichever thread fires them.
  auto w = std::make_shared<Wake>();
  auto notify = [w] {
    {
      std::lock_guard lock(w->mu);
      w->fired = true;
    }
    w->cv.notify_all();
  };
  auto timer = afterFunc(t - now(), notify);
  // If ctx has already ended, notify runs at once and the wait below returns immediately.
  auto cb = ctx.onCancel(notify);
  {
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->fired; });
  }
  // Returns success when the deadline woke the wait while ctx lived, and otherwise ctx's cause.
  // timer and cb are stopped and unregistered as they go out of scope.
  return ctx.check();
}

int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t unixNanos(TimePoint t) { return t.time_since_epoch().count(); }
TimePoint fromUnixMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

Ticker::Ticker(Clock& clock, Duration period) : clock_(clock), period_(period), next_(clock.now() + period) {}

Result<void> Ticker::wait(const Context& ctx) {
  TRY(clock_.sleepUntil(ctx, next_));
  auto now = clock_.now();
  next_ += period_;
  // Example with a 10 s period: next_ is 100 s and the wait wakes late at 125 s. next_ becomes 110
  // s, which is not after 125 s, so it is set to 135 s and the missed tick is dropped.
  if (next_ <= now) next_ = now + period_;
  return {};
}

}  // namespace tarnwell
