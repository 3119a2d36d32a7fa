/*
 * Manages a timestamped marker file that tells the next start to stay quiet, and the uninstall
 * clean-up that deletes the index databases. MarkQuietRelaunch takes both the marker's content and
 * its modification time from the given clock. TakeQuietRelaunch removes the marker and compares
 * that modification time with its own clock's now.
 */
#include "desktop/relaunch.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "desktop/settings.h"

namespace tarnwell::desktop {

namespace {

std::string markerPath(const std::string& dir) { return dir + "/" + std::string(kRelaunchMarker); }

}  // namespace

std::string rfc3339Local(TimePoint t) {
  // floor rounds toward negative infinity, so times before the epoch still land on the right
  // second.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is seconds east of UTC; e.g. 3600 gives "+01:00" and -16200 gives "-04:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  return buf;
}

void MarkQuietRelaunch(const std::string& dir, Clock& clock) {
  TimePoint now = clock.now();
  std::string path = markerPath(dir);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = rfc3339Local(now);
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  // The age is measured on the program's clock, so the modification time is set from it.
  auto ns = unixNanos(now);
  struct timespec times[2];
  // The same nanosecond count is split into seconds and remainder for both the access and the
  // modification time.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ::futimens(fd, times);
  ::close(fd);
}

bool TakeQuietRelaunch(const std::string& dir, Clock& clock) {
  std::string path = markerPath(dir);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  ::unlink(path.c_str());
  TimePoint mtime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  // E.g. a marker 599 s old gives true and one 600 s old gives false; a marker dated after now
  // also gives true.
  return clock.now() - mtime < kQuietRelaunchWindow;
}

bool isIndexFile(std::string_view name) {
  std::string n(name);
  return ::fnmatch("drive-*.db*", n.c_str(), FNM_PERIOD) == 0;
}

void Uninstall(const std::string& dir, const std::function<void(const syncer::Folder&)>& unregisterRoot) {
  if (auto store = loadSettings(dir); store && unregisterRoot) {
    for (const auto& f : (*store)->get().Folders) unregisterRoot(f);
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are collected first and deleted after the scan, so unlinking does not disturb readdir.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (isIndexFile(e->d_name)) names.emplace_back(e->d_name);
  }
  // unlinkat works relative to the open directory, so each name is resolved inside `dir`.
  for (const auto& n : names) ::unlinkat(dirfd(d), n.c_str(), 0);
  ::closedir(d);
}

}  // namespace tarnwell::desktop
