// Threads that are always joined, wait groups and groups of tasks.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tarnwell {

// An owned thread: joined when it is destroyed or reassigned. Non-copyable.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::function<void()> fn) : t_(std::move(fn)) {}
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& o) noexcept {
    join();
    t_ = std::move(o.t_);
    return *this;
  }
  ~Thread() { join(); }
  void join() {
    if (t_.joinable()) t_.join();
  }
  bool running() const { return t_.joinable(); }

 private:
  std::thread t_;
};

// Counts outstanding work; wait() blocks until the count is back at zero.
// Safe for concurrent use by multiple threads.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// Runs tasks on threads of their own and joins all of them in wait() or on destruction.
// spawn and wait may be called from several threads.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }
  void spawn(std::function<void()> fn);
  void wait();

 private:
  std::mutex mu_;
  std::list<std::thread> threads_;  // guarded by mu_
};

}  // namespace tarnwell
