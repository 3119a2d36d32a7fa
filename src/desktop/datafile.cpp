/*
 * Whole-file reads, atomic replacement and recursive folder creation built on raw POSIX descriptor
 * calls, retrying each read or write that a signal interrupts (EINTR). Every failure comes back as
 * an Error carrying the failing step, the path and errno; the Fd holder closes descriptors on
 * early returns.
 */
#include "desktop/datafile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwell::desktop {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may accept only part of the buffer; each pass drops the bytes already
// written. The error carries no context of its own, since the caller wraps it with the path.
Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(errnoError("open " + path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (f.fd < 0) return fail(errnoError("create " + tmp, errno));
    // A stale temporary file keeps its old mode through O_TRUNC.
    if (::fchmod(f.fd, mode) != 0) return fail(errnoError("chmod " + tmp, errno));
    if (auto r = writeAll(f.fd, data); !r) return fail(Error::wrap("write " + tmp, r.error()));
    if (::fsync(f.fd) != 0) return fail(errnoError("sync " + tmp, errno));
    // Takes the descriptor out of Fd before closing it by hand, so a close error is reported and
    // the destructor does not close it a second time.
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return fail(errnoError("close " + tmp, errno));
  }
  // Rename swaps the file in only after the data is synced, so readers see either the old content
  // or the full new content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errnoError("rename " + tmp, errno));
  return {};
}

Result<void> makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("create folder: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errnoError("create folder " + path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  // The slash > 0 test stops the recursion at the root: for "/a/b" the parent "/a" is made first,
  // and "/a" has no parent left to make.
  if (slash != std::string::npos && slash > 0) {
    TRY(makeDirs(path.substr(0, slash), mode));
  }
  // EEXIST is accepted because another process may create the same folder between stat and mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(errnoError("create folder " + path, errno));
  }
  return {};
}

}  // namespace tarnwell::desktop
