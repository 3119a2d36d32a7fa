// The folder watch on Linux: one inotify instance per watched folder, one watch per directory of
// its tree, read by a thread of its own that also waits on an eventfd to be stopped.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/task.h"
#include "desktop/watcher.h"

namespace tarnwell::desktop {

namespace {

// What a directory watch reports: names created, deleted, moved, written or changed in their
// attributes (the counterparts of file name, directory name, attributes, size, last write and
// creation changes), and the directory itself going away. Symbolic links are not followed.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                           IN_EXCL_UNLINK;

// One read: room for many records, reused for every read.
constexpr size_t kBufferSize = 65536;

std::string joinRel(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

class InotifyTree final : public TreeWatch {
 public:
  InotifyTree(Watcher& owner, Folder folder) : owner_(owner), folder_(std::move(folder)) {}

  ~InotifyTree() override {
    onCancel_.reset();
    wake();
    thread_.join();
    owner_.watchedDirs_ -= static_cast<int64_t>(dirs_.size());
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Creates the instance, watches the tree and starts the reading thread. Fails when the folder
  // itself cannot be watched.
  Result<void> start() {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return fail(errnoError("inotify_init1", errno));
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return fail(errnoError("eventfd", errno));
    TRY(addTree(""));
    onCancel_ = owner_.ctx_.onCancel([this] { wake(); });
    thread_ = Thread([this] { readLoop(); });
    return {};
  }

 private:
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  std::string full(const std::string& rel) const {
    return rel.empty() ? folder_.Path : folder_.Path + "/" + rel;
  }

  void remember(int wd, const std::string& rel) {
    if (dirs_.insert_or_assign(wd, rel).second) owner_.watchedDirs_++;
  }

  void forget(int wd) {
    if (dirs_.erase(wd) > 0) owner_.watchedDirs_--;
  }

  // Watches the directory `rel` and every directory below it that is not excluded. A directory
  // that is already watched keeps its watch and gets its (possibly new) path. Fails only when
  // `rel` itself cannot be watched; below it, directories that vanish or refuse access are left
  // out, and running out of watches is logged once.
  Result<void> addTree(const std::string& rel) {
    std::vector<std::string> todo = {rel};
    bool first = true;
    while (!todo.empty()) {
      std::string dir = std::move(todo.back());
      todo.pop_back();
      const std::string path = full(dir);
      // The folder itself may be a symbolic link to a directory; links below it are not followed.
      int wd = inotify_add_watch(fd_, path.c_str(), dir.empty() ? kMask & ~IN_DONT_FOLLOW : kMask);
      if (wd < 0) {
        int err = errno;
        if (first) return fail(errnoError("watch " + path, err));
        if (err == ENOSPC && !warnedLimit_) {
          warnedLimit_ = true;
          owner_.log_->warn("watch folder",
                            {{"path", path},
                             {"err", Error("too many folders to watch (see fs.inotify.max_user_watches)",
                                           ErrorKind::None, err)}});
        }
        continue;
      }
      first = false;
      if (dir.empty()) rootWd_ = wd;
      remember(wd, dir);
      // Listed after the watch exists, so a directory created meanwhile is either listed here
      // or reported by the watch.
      std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
      if (!d) continue;
      while (dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          isDir =
              ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!isDir) continue;
        std::string sub = joinRel(dir, name);
        if (!owner_.skip(sub)) todo.push_back(std::move(sub));
      }
    }
    return {};
  }

  // Stops watching the directory `rel` and everything below it (it moved away).
  void dropTree(const std::string& rel) {
    std::vector<int> gone;
    for (const auto& [wd, path] : dirs_) {
      if (path == rel || (path.size() > rel.size() && path.starts_with(rel) && path[rel.size()] == '/')) {
        gone.push_back(wd);
      }
    }
    for (int wd : gone) {
      inotify_rm_watch(fd_, wd);
      forget(wd);
    }
  }

  // After an overflow: records were lost, so watch the tree afresh and drop the watches of
  // directories that are no longer in it.
  Result<void> rewatch() {
    auto old = std::move(dirs_);
    dirs_.clear();
    owner_.watchedDirs_ -= static_cast<int64_t>(old.size());
    auto added = addTree("");
    for (const auto& [wd, path] : old) {
      if (!dirs_.contains(wd)) inotify_rm_watch(fd_, wd);
    }
    return added;
  }

  // What one read asks for.
  struct Outcome {
    bool kick = false;
    std::optional<Error> end;  // the watch ends, with this reason
  };

  Outcome handle(const char* buf, size_t n) {
    Outcome out;
    size_t off = 0;
    while (off + sizeof(inotify_event) <= n) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      std::string_view name(buf + off + sizeof ev, std::min<size_t>(ev.len, n - off - sizeof ev));
      name = name.substr(0, name.find('\0'));
      off += sizeof ev + ev.len;

      if (ev.mask & IN_Q_OVERFLOW) {
        out.kick = true;
        if (auto r = rewatch(); !r && !out.end) out.end = r.error();
        continue;
      }
      if (ev.wd == rootWd_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
        if (!out.end) {
          out.end = Error((ev.mask & IN_MOVE_SELF) ? "the folder was moved or renamed"
                          : (ev.mask & IN_UNMOUNT) ? "the folder's file system was unmounted"
                                                   : "the folder was deleted");
        }
        continue;
      }
      if (ev.mask & IN_IGNORED) {
        forget(ev.wd);
        continue;
      }
      auto it = dirs_.find(ev.wd);
      // Records about a watched directory itself come with its parent's records too.
      if (it == dirs_.end() || name.empty()) continue;
      std::string rel = joinRel(it->second, name);
      bool skipped = owner_.skip(rel);
      if (ev.mask & IN_ISDIR) {
        if (ev.mask & IN_MOVED_FROM) dropTree(rel);
        if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && !skipped)
          (void)addTree(rel);  // gone again: nothing to watch
      }
      if (!skipped) out.kick = true;
    }
    return out;
  }

  void readLoop() {
    auto buf = std::make_unique<inotify_event[]>(kBufferSize / sizeof(inotify_event));
    char* bytes = reinterpret_cast<char*>(buf.get());
    std::optional<Error> end;
    while (!end) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        end = errnoError("poll", errno);
        break;
      }
      if (fds[1].revents) return;  // stopped
      ssize_t got = ::read(fd_, bytes, kBufferSize);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        end = errnoError("read changes", errno);
        break;
      }
      Outcome o = handle(bytes, static_cast<size_t>(got));
      if (o.kick) owner_.kick_(folder_.Root);
      owner_.reads_++;
      end = std::move(o.end);
    }
    owner_.log_->warn("watch folder", {{"path", folder_.Path}, {"err", *end}});
  }

  Watcher& owner_;
  const Folder folder_;
  int fd_ = -1;    // the inotify instance
  int wake_ = -1;  // eventfd written to stop the reading thread
  // The directories watched, by watch descriptor: their paths relative to the folder ("" for the
  // folder itself). Touched by start() before the thread exists, then only by the thread, then
  // by the destructor after it ended.
  std::unordered_map<int, std::string> dirs_;
  int rootWd_ = -1;
  bool warnedLimit_ = false;
  CancelCallback onCancel_;
  Thread thread_;
};

Result<std::unique_ptr<TreeWatch>> Watcher::openTree(const Folder& folder) {
  auto w = std::make_unique<InotifyTree>(*this, folder);
  TRY(w->start());
  return std::unique_ptr<TreeWatch>(std::move(w));
}

}  // namespace tarnwell::desktop
