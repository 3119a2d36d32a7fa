/*
 * Implements the local-folder store. Each operation cleans its path, checks the context and the
 * closed flag, and splits the path into elements. It then walks from the root with openat one
 * folder at a time, using O_NOFOLLOW, and acts on the last element relative to the opened parent.
 * Descriptors stay owned by Fd until release hands them to a FileReader or FileWriter. System call
 * errors become messages that name the operation and the store path.
 */
#include "box/dirstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "box/path.h"

namespace tarnwell::box {

namespace {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the moved-from Fd, whose destructor then closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// An empty path gives just the operation, as in "stat".
Error opError(std::string_view op, std::string_view path, int err) {
  std::string step(op);
  if (!path.empty()) step += " " + std::string(path);
  return errnoError(step, err);
}

TimePoint mtimeOf(const struct stat& st) {
  return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

Info infoOf(std::string name, const struct stat& st) {
  return Info{std::move(name), static_cast<int64_t>(st.st_size), mtimeOf(st), S_ISDIR(st.st_mode)};
}

// Splits a cleaned path into its elements; a NUL byte would cut the name short, so it is refused.
Result<std::vector<std::string>> elements(std::string_view path) {
  std::vector<std::string> out;
  // An empty cleaned path yields no elements, which walk treats as the root itself.
  if (path.empty()) return out;
  if (path.find('\0') != std::string_view::npos) {
    return fail(Error::withCause(ErrInvalidName.message() + ": " + quote(path), ErrInvalidName));
  }
  size_t start = 0;
  while (true) {
    size_t cut = path.find('/', start);
    // For "a/b", the first pass takes "a" (cut 1). The second takes "b" with cut npos, and npos -
    // start as a length reaches the end of the text.
    out.emplace_back(path.substr(start, cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return out;
}

// A file's folder, opened, and the file's own name in it.
struct Parent {
  Fd dir;
  std::string name;
};

// Read-write opens of existing files use O_NONBLOCK so that a FIFO cannot hang the caller; the
// flag is cleared once the file is known to be a regular file.
Result<Fd> openRegular(int dir, const std::string& name, int flags, std::string_view op,
                       std::string_view path) {
  // O_NOFOLLOW makes a symbolic link as the last element fail instead of being opened. Mode 0666
  // matters only when flags hold O_CREAT.
  Fd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(opError(op, path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(opError(op, path, errno));
  // A folder is reported as EISDIR, and any other file that is not regular, such as a FIFO or
  // device, as EINVAL.
  if (!S_ISREG(st.st_mode)) return fail(opError(op, path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(opError(op, path, errno));
  return fd;
}

}  // namespace

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReader::read(char* buf, size_t n) {
  // A closed reader reports EBADF instead of reading from a descriptor number that may have been
  // reused.
  if (fd_ < 0) return fail(errnoError("read", EBADF));
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail(errnoError("read", errno));
  }
}

Result<void> FileReader::seek(int64_t offset) {
  if (fd_ < 0) return fail(errnoError("seek", EBADF));
  if (::lseek(fd_, offset, SEEK_SET) < 0) return fail(errnoError("seek", errno));
  return {};
}

Result<void> FileReader::close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  // The descriptor is given up before close, so a failed close is never retried, and EINTR is not
  // reported as a failure.
  if (rc != 0 && errno != EINTR) return fail(errnoError("close", errno));
  return {};
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileWriter::write(std::string_view data) {
  if (fd_ < 0) return fail(errnoError("write", EBADF));
  // write may accept only part of the data. The loop moves past what was written and retries on
  // EINTR until nothing is left.
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

Result<void> FileWriter::close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return fail(errnoError("close", errno));
  return {};
}

namespace {

// Walks from the store's root to the folder `elems[0..count)`, one element at a time and
// without following links; with `create`, makes the folders that are missing.
Result<Fd> walk(const std::string& root, const std::vector<std::string>& elems, size_t count, bool create,
                std::string_view op, std::string_view path) {
  // The root is opened with O_PATH, which only names the folder for the *at calls that follow. It
  // is opened without O_NOFOLLOW, so a link in the root itself is followed.
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(opError(op, path, errno));
  for (size_t i = 0; i < count; i++) {
    const char* name = elems[i].c_str();
    int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(dir.get(), name, flags));
    if (next.get() < 0 && errno == ENOENT && create) {
      // EEXIST is tolerated so that a folder made by another caller between the failed open and
      // mkdirat does not fail the walk. The openat that follows still refuses the entry if it is a
      // link.
      if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) return fail(opError(op, path, errno));
      next = Fd(::openat(dir.get(), name, flags));
    }
    // A link on the way fails here through O_NOFOLLOW, and a file where a folder should be fails
    // through O_DIRECTORY.
    if (next.get() < 0) return fail(opError(op, path, errno));
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

DirStore::DirStore(std::string root) : root_(std::move(root)) {}

Result<void> DirStore::Close() {
  // Readers and writers already open are untouched; only later calls fail, through prepare.
  closed_ = true;
  return {};
}

namespace {

// What every operation does first: clean the path and check the context and the store.
struct Prepared {
  std::string path;
  std::vector<std::string> elems;
};

Result<Prepared> prepare(const Context& ctx, std::string_view path, bool closed) {
  // Cleaning comes first, so an invalid path is reported even on a cancelled context or a closed
  // store.
  std::string cleaned = TRY(Clean(path));
  TRY(ctx.check());
  if (closed) return fail("box: store closed");
  auto elems = TRY(elements(cleaned));
  return Prepared{std::move(cleaned), std::move(elems)};
}

Result<Parent> parentOf(const std::string& root, const Prepared& p, bool create, std::string_view op) {
  // The root has no parent and no name, so every operation that goes through parentOf refuses the
  // empty path.
  if (p.elems.empty()) {
    return fail(Error::withCause(std::string(op) + ": " + ErrInvalidName.message() + ": " + quote(p.path),
                                 ErrInvalidName));
  }
  // Only the folders above the last element are walked; the last element is left to the caller's
  // call relative to dir.
  Fd dir = TRY(walk(root, p.elems, p.elems.size() - 1, create, op, p.path));
  return Parent{std::move(dir), p.elems.back()};
}

}  // namespace

Result<std::vector<Info>> DirStore::List(const Context& ctx, std::string_view dir) {
  auto p = TRY(prepare(ctx, dir, closed_));
  auto walked = walk(root_, p.elems, p.elems.size(), false, "list", p.path);
  if (!walked) {
    // When IsNotExist holds for the walk's error, the folder lists as empty instead of failing.
    if (IsNotExist(walked.error())) return std::vector<Info>{};
    return fail(walked.error());
  }
  // An O_PATH descriptor cannot be read, so "." is opened again with O_RDONLY for fdopendir, which
  // then owns that descriptor and closes it in closedir.
  int fd = ::openat(walked->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(opError("list", p.path, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return fail(opError("list", p.path, err));
  }
  std::vector<Info> out;
  Result<std::vector<Info>> result;
  while (true) {
    // errno is cleared before each readdir, because a null return alone does not tell the end of
    // the folder from a failure.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = fail(opError("list", p.path, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW reports a link as itself, with its own size and time, not its target's.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      result = fail(opError("list", p.path, errno));
      break;
    }
    out.push_back(infoOf(std::string(name), st));
  }
  ::closedir(d);
  if (!result) return result;
  return out;
}

Result<void> DirStore::MkdirAll(const Context& ctx, std::string_view dir) {
  auto p = TRY(prepare(ctx, dir, closed_));
  TRY(walk(root_, p.elems, p.elems.size(), true, "mkdir", p.path));
  return {};
}

Result<std::unique_ptr<Reader>> DirStore::Open(const Context& ctx, std::string_view path, int64_t offset) {
  auto p = TRY(prepare(ctx, path, closed_));
  auto parent = TRY(parentOf(root_, p, false, "open"));
  Fd fd = TRY(openRegular(parent.dir.get(), parent.name, O_RDONLY, "open", p.path));
  if (offset > 0 && ::lseek(fd.get(), offset, SEEK_SET) < 0) return fail(opError("seek", p.path, errno));
  return std::make_unique<FileReader>(fd.release());
}

Result<void> DirStore::Overwrite(const Context& ctx, std::string_view path, std::string_view data) {
  auto p = TRY(prepare(ctx, path, closed_));
  auto parent = TRY(parentOf(root_, p, true, "overwrite"));
  Fd fd = TRY(openRegular(parent.dir.get(), parent.name, O_WRONLY | O_CREAT, "overwrite", p.path));
  FileWriter w(fd.release());
  if (auto r = w.write(data); !r) return fail(Error::wrap("overwrite " + p.path, r.error()));
  if (auto r = w.close(); !r) return fail(Error::wrap("overwrite " + p.path, r.error()));
  return {};
}

Result<void> DirStore::Remove(const Context& ctx, std::string_view path) {
  auto p = TRY(prepare(ctx, path, closed_));
  auto parent = parentOf(root_, p, false, "remove");
  if (!parent) {
    // A missing parent counts as already removed, as does a missing file below, so Remove of a
    // missing path succeeds.
    if (IsNotExist(parent.error())) return {};
    return fail(parent.error());
  }
  // Flags 0 make unlinkat refuse a folder, so only files and links are removed.
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(opError("remove", p.path, errno));
  }
  return {};
}

Result<void> DirStore::Rename(const Context& ctx, std::string_view from, std::string_view to) {
  auto f = TRY(prepare(ctx, from, closed_));
  auto t = TRY(prepare(ctx, to, closed_));
  auto src = TRY(parentOf(root_, f, false, "rename"));
  auto dst = TRY(parentOf(root_, t, true, "rename"));
  // renameat replaces an existing destination file, and a link given as the source is moved as the
  // link itself.
  if (::renameat(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str()) != 0) {
    return fail(errnoError("rename " + f.path + " " + t.path, errno));
  }
  return {};
}

Result<Info> DirStore::Stat(const Context& ctx, std::string_view path) {
  auto p = TRY(prepare(ctx, path, closed_));
  struct stat st;
  if (p.elems.empty()) {
    // The empty path names the root, which stat reaches through any link in root_.
    if (::stat(root_.c_str(), &st) != 0) return fail(opError("stat", p.path, errno));
    return infoOf(".", st);
  }
  auto parent = TRY(parentOf(root_, p, false, "stat"));
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(opError("stat", p.path, errno));
  }
  return infoOf(parent.name, st);
}

Result<void> DirStore::Touch(const Context& ctx, std::string_view path) {
  auto p = TRY(prepare(ctx, path, closed_));
  auto parent = TRY(parentOf(root_, p, false, "touch"));
  // A null times argument sets both times to now, and AT_SYMLINK_NOFOLLOW touches a link instead
  // of its target.
  if (::utimensat(parent.dir.get(), parent.name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(opError("touch", p.path, errno));
  }
  return {};
}

Result<std::unique_ptr<Writer>> DirStore::Write(const Context& ctx, std::string_view path, int64_t offset) {
  auto p = TRY(prepare(ctx, path, closed_));
  if (offset < 0) return fail(opError("write", p.path, EINVAL));
  auto parent = TRY(parentOf(root_, p, true, "write"));
  // Offset 0 truncates on open; a positive offset keeps the file's contents and is handled below.
  int flags = O_WRONLY | O_CREAT | (offset == 0 ? O_TRUNC : 0);
  Fd fd = TRY(openRegular(parent.dir.get(), parent.name, flags, "write", p.path));
  if (offset > 0) {
    // ftruncate sets the length to exactly offset, cutting anything past it or filling the gap
    // with zeros. The position then moves there, so writing continues at offset. For offset 10 on
    // a 4-byte file, bytes 4..9 become zeros.
    if (::ftruncate(fd.get(), offset) != 0) return fail(opError("write", p.path, errno));
    if (::lseek(fd.get(), offset, SEEK_SET) < 0) return fail(opError("write", p.path, errno));
  }
  return std::make_unique<FileWriter>(fd.release());
}

}  // namespace tarnwell::box
