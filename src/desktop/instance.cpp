/*
 * Takes an exclusive, non-blocking flock on the data folder's lock file and gives the open
 * descriptor to an InstanceLock. Its destructor closes that descriptor, which releases the lock.
 */
#include "desktop/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tarnwell::desktop {

Result<std::unique_ptr<InstanceLock>> InstanceLock::take(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / kInstanceLockFile).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError("open lock file", errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    // With LOCK_NB, EWOULDBLOCK means another process already holds the lock. It is reported as a
    // plain message with ErrorKind::None rather than as a system error.
    if (err == EWOULDBLOCK) {
      return fail(Error("another tarnwell program is using the data folder " + dir, ErrorKind::None, err));
    }
    return fail(errnoError("lock data folder", err));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace tarnwell::desktop
