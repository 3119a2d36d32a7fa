/*
 * WaitGroup keeps a count under a mutex and wakes waiters when the count falls to zero or below.
 * TaskGroup swaps its thread list out under the lock and joins that batch, repeating until no
 * thread was spawned meanwhile.
 */
#include "base/task.h"

namespace tarnwell {

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

void TaskGroup::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(fn));
}

void TaskGroup::wait() {
  for (;;) {
    std::list<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
}

}  // namespace tarnwell
