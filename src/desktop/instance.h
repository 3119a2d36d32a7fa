// The single-instance lock of a data folder: one program at a time works on a data folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::desktop {

// The lock file's name in the data folder.
inline constexpr std::string_view kInstanceLockFile = "tarnwell.lock";

// An exclusive advisory lock (flock) on the lock file, held while this object lives; the
// operating system drops it when the process ends, however it ends. Non-copyable.
class InstanceLock {
 public:
  // Takes the lock of `dir` without waiting. Errors: "another tarnwell program is using the data
  // folder <dir>" when another process holds it; the error of opening the file otherwise.
  static Result<std::unique_ptr<InstanceLock>> take(const std::string& dir);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tarnwell::desktop
