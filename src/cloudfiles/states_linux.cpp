// The file states and free space on Linux: stat records, the attribute word in an extended
// attribute, statvfs.
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <charconv>

#include "cloudfiles/states.h"

namespace tarnwell::cloudfiles {

FileInfo infoFromStat(const struct stat& st) {
  FileInfo info;
  // Masking with S_IFMT leaves only the type bits. Any type not listed, such as one peculiar to a
  // file system, becomes Irregular.
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      info.type = FileType::Regular;
      break;
    case S_IFDIR:
      info.type = FileType::Directory;
      break;
    case S_IFLNK:
      info.type = FileType::Symlink;
      break;
    case S_IFCHR:
    case S_IFBLK:
      info.type = FileType::Device;
      break;
    case S_IFIFO:
      info.type = FileType::Pipe;
      break;
    case S_IFSOCK:
      info.type = FileType::Socket;
      break;
    default:
      info.type = FileType::Irregular;
      break;
  }
  info.size = st.st_size;
  // Seconds and nanoseconds combine into one count; for example, tv_sec 2 and tv_nsec 5 give
  // 2000000005.
  info.mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.blocks = st.st_blocks;
  return info;
}

Result<FileInfo> Lstat(const std::string& path, bool withAttrs) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(errnoError("lstat " + path, errno));
  FileInfo info = infoFromStat(st);
  // A stat that succeeds is never turned into a failure by the attribute read; that read can only
  // add the word.
  readAttrsWhereNeeded(path, withAttrs, info);
  return info;
}

void readAttrsWhereNeeded(const std::string& path, bool withAttrs, FileInfo& info) {
  // Symbolic links carry no user attributes, and reading through one would follow it.
  if (info.type == FileType::Symlink || !(withAttrs || mayBeOnlineOnly(info))) return;
  auto word = ReadAttrs(path);
  // Any read error leaves attrs empty, the same as a file that has no attribute word.
  if (word) info.attrs = *word;
}

Result<std::optional<uint32_t>> ReadAttrs(const std::string& path) {
  char buf[32];
  // A value longer than 32 bytes makes getxattr fail. This is reported as an error, not cut short.
  ssize_t n = ::getxattr(path.c_str(), kAttrsAttribute, buf, sizeof buf);
  if (n < 0) {
    // A missing attribute, or a file system with no extended attributes, means no word rather than
    // an error.
    if (errno == ENODATA || errno == ENOTSUP) return std::optional<uint32_t>();
    return fail(errnoError("read attributes of " + path, errno));
  }
  uint32_t word = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, word);
  // The whole value must be a decimal number: "1024 " or "-1" fails, so a damaged word is never
  // read as a partial number.
  if (ec != std::errc() || end != buf + n) {
    return fail("read attributes of " + path + ": " + quote(std::string_view(buf, n)) + " is not a number");
  }
  return std::optional<uint32_t>(word);
}

Result<void> WriteAttrs(const std::string& path, uint32_t word) {
  std::string text = std::to_string(word);
  // Flags 0 create the attribute or replace an existing one.
  if (::setxattr(path.c_str(), kAttrsAttribute, text.data(), text.size(), 0) != 0) {
    return fail(errnoError("write attributes of " + path, errno));
  }
  return {};
}

Result<uint64_t> DiskFree(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return fail(errnoError("statvfs " + path, errno));
  // Free space is the blocks available to unprivileged users times the fragment size; for example,
  // 1000 × 4096 gives 4096000 bytes.
  return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
}

}  // namespace tarnwell::cloudfiles
