// Conflict copies, blocked files and the check that keeps every local write inside its folder.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "syncer/engine.h"
#include "syncer/localfile.h"
#include "syncer/objects.h"

namespace tarnwell::syncer {

// Builds the name of a conflict copy beside the original. "docs/report.txt" from a device named
// "laptop:1" gives "docs/report (laptop-1).txt", then "docs/report (laptop-1 2).txt" and so on
// while taken reports the candidate in use. The loop has no bound and ends only when taken returns
// false.
std::string conflictName(const std::string& original, const std::string& device,
                         const std::function<bool(const std::string&)>& taken) {
  auto [dirPart, name] = filepathSplit(original);
  std::string base = name, ext;
  // The extension starts at the last dot. A dot at position 0 is not one, so ".profile" keeps its
  // whole name as the base and gets no extension.
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') break;
    if (name[i] == '.') {
      if (i > 0) {
        base = name.substr(0, i);
        ext = name.substr(i);
      }
      break;
    }
  }
  std::string label = device;
  for (char& c : label) {
    // Control bytes and the characters Windows forbids in names become '-', so the device name
    // cannot add a separator or an invalid character.
    if (static_cast<unsigned char>(c) < 32 ||
        std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      c = '-';
    }
  }
  for (int n = 1;; ++n) {
    std::string candidate =
        dirPart + base + " (" + label + (n == 1 ? "" : " " + std::to_string(n)) + ")" + ext;
    if (!taken(candidate)) return candidate;
  }
}

namespace {
bool exists(const std::string& full) {
  struct stat st;
  return ::lstat(full.c_str(), &st) == 0;
}
}  // namespace

bool Engine::touchable(const std::string& root, const std::string& dir, const std::string& path) {
  // Walk from the folder down, never through a symbolic link: a link anywhere below the folder
  // could lead a write or a removal to a place outside it.
  std::string cur = dir;
  size_t start = 0;
  bool safe = true;
  // "a/b/c" is checked as dir/a, dir/a/b, dir/a/b/c. Reaching an empty, "." or ".." element (an
  // empty path, "a//b", a trailing slash) makes it unsafe.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string el = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (el.empty() || el == "." || el == "..") {
      safe = false;
      break;
    }
    cur += "/" + el;
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) break;  // nothing there yet: the rest is created fresh
    if (S_ISLNK(st.st_mode)) {
      safe = false;
      break;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!safe) log().warn("unsafe path", {{"root", root}, {"path", path}});
  return safe;
}

Result<void> Engine::makeConflictCopy(const std::string& root, const std::string& dir,
                                      const std::string& original,
                                      const std::unordered_map<std::string, localFile>& files,
                                      const std::unordered_map<std::string, proto::Entry>& remotes,
                                      int64_t size, int64_t mtime, const std::string& hash) {
  // Taken means the scan saw a file there, a live remote version exists, or anything exists on
  // disk, even a dangling link.
  auto taken = [&](const std::string& p) {
    if (files.count(p)) return true;
    if (auto r = remotes.find(p); r != remotes.end() && !r->second.Deleted) return true;
    return exists(localPath(root, dir, p));
  };
  std::string copy = conflictName(original, o_.DeviceName, taken);
  std::string from = localPath(root, dir, original);
  std::string to = localPath(root, dir, copy);
  // The rename happens only while the original still has the given size, time and hash; otherwise
  // nothing moves.
  if (!unchanged(from, size, mtime, hash)) return fail(ErrFileChanged);
  // Never replace anything at the copy's name, even if it appeared since the check.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(errnoError("rename " + original, errno));
  }
  struct stat st;
  if (::lstat(to.c_str(), &st) != 0) return fail(errnoError("stat " + copy, errno));
  // The copy is recorded with its time in nanoseconds as read back after the rename.
  int64_t copyTime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The original loses its local and base records; the copy gets a local record with the known
  // hash.
  TRY(o_.Index->setLocal(root, original, std::nullopt));
  TRY(o_.Index->setLocal(root, copy, localFile{st.st_size, copyTime, hash}));
  TRY(o_.Index->setBase(root, original, std::nullopt));
  log().info("conflict: kept both", {{"root", root}, {"path", original}, {"copy", copy}});
  return o_.Index->addConflict(root, copy, original, unixMillis(clock().now()));
}

void Engine::keepBlocked(const std::string& root, const std::unordered_map<std::string, localFile>&,
                         const std::unordered_set<std::string>& skipped,
                         const std::unordered_map<std::string, localFile>& newBlocked) {
  {
    std::lock_guard lock(mu_);
    if (auto it = blocked_.find(root); it != blocked_.end()) {
      // Only files this scan skipped again stay blocked; the rest are dropped and tried again.
      std::erase_if(it->second, [&](const auto& kv) { return !skipped.count(kv.first); });
    }
  }
  // Outside the lock, because block takes mu_ itself and a std::mutex cannot be locked twice by
  // one thread.
  for (const auto& [path, f] : newBlocked) block(root, path, f.Size, f.MTime, f.Hash);
}

}  // namespace tarnwell::syncer
