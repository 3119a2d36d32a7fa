// Local file access on Linux: POSIX opens (Linux never denies sharing), lstat, and the
// placeholder identity kept in an extended attribute.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cloudfiles/states.h"
#include "syncer/localfile.h"

namespace tarnwell::syncer {

namespace {

// The lexical normal form without a trailing separator.
std::string clean(const std::string& p) {
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string localPath(std::string_view, std::string_view dir, std::string_view path) {
  // Cleaning the drive path as if it were rooted drops every ".." that would leave the folder.
  std::string inside = clean("/" + std::string(path));
  if (inside == "/") return clean(std::string(dir));
  return clean(std::string(dir) + inside);
}

bool unchanged(const std::string& full, int64_t size, int64_t mtime, std::string_view) {
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) return false;
  auto info = cloudfiles::infoFromStat(st);
  return info.size == size && info.mtime == mtime;
}

SharedFile::SharedFile(SharedFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

SharedFile& SharedFile::operator=(SharedFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

void SharedFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<size_t> SharedFile::read(std::span<char> buf) {
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(errnoError("read " + path_, errno));
  }
}

Result<SharedFile> openShared(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  return SharedFile(fd, path);
}

bool inUse(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // Windows codes 32 and 33 are left out: here they are EPIPE and EDOM.
    if (e->code() == EBUSY || e->code() == ETXTBSY) return true;
  }
  return false;
}

bool blocked(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (blockedCode(e->code())) return true;
    // A refused open for reading: the "open <path>" step of openShared wrapping EPERM/EACCES.
    const Error* cause = e->cause();
    if (e->message().starts_with("open ") && cause != nullptr &&
        (cause->code() == EPERM || cause->code() == EACCES)) {
      return true;
    }
  }
  return false;
}

std::string placeholderHash(const std::string& path) {
  char buf[65];
  ssize_t n = ::getxattr(path.c_str(), cloudfiles::kIdentityAttribute, buf, sizeof buf);
  if (n != 64) return "";
  for (ssize_t i = 0; i < n; ++i) {
    char c = buf[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return "";
  }
  return std::string(buf, 64);
}

}  // namespace tarnwell::syncer
