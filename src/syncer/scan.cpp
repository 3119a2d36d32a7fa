#include "syncer/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tarnwell::syncer {

std::string toNFC(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s);
  }
  std::string in(s);  // utf8proc wants a terminated text
  utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(in.c_str()));
  if (out == nullptr) return in;
  std::string nfc(reinterpret_cast<const char*>(out));
  std::free(out);
  return nfc;
}

namespace {

// Closes a directory stream when it goes out of scope.
struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dirHandle = std::unique_ptr<DIR, dirCloser>;

struct entry {
  std::string name;
  unsigned char type;  // d_type
};

// One scan's walk. Lives for one call of scan, on the calling thread.
class walker {
 public:
  walker(const Context& ctx, const std::unordered_map<std::string, localFile>& locals,
         const Excludes& excludes, bool onDemand, const scanCallbacks& cb, const diskOps& ops, int64_t start,
         scanResult& out)
      : ctx_(ctx),
        locals_(locals),
        excludes_(excludes),
        onDemand_(onDemand),
        cb_(cb),
        ops_(ops),
        start_(start),
        out_(out) {}

  // Walks the directory open as `fd` (owned by this call) whose full path is `full` and whose
  // path relative to the folder is `rel` (empty for the folder itself).
  Result<void> walk(int fd, const std::string& full, const std::string& rel) {
    dirHandle d(::fdopendir(fd));
    std::vector<entry> entries;
    std::expected<void, int> listed;
    if (d) {
      listed = list(d.get(), entries);
    } else {
      listed = std::unexpected(errno);
      ::close(fd);
    }
    if (!listed) {
      if (rel.empty()) return fail(errnoError("list " + full, listed.error()));
      skipTree(rel);
      return {};
    }
    fd = ::dirfd(d.get());  // kept open while the entries are examined
    std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
    for (const auto& e : entries) {
      TRY(ctx_.check());
      std::string name = toNFC(e.name);
      std::string path = rel.empty() ? name : rel + "/" + name;
      if (excludes_.Name(name)) continue;
      std::string entryFull = full + "/" + e.name;
      unsigned char type = e.type;
      struct stat st;
      bool statted = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          out_.skipped.insert(path);
          continue;
        }
        statted = true;
        type = IFTODT(st.st_mode);
      }
      if (type == DT_DIR) {
        int sub = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          skipTree(path);
          continue;
        }
        TRY(walk(sub, entryFull, path));
        continue;
      }
      if (type == DT_LNK || type == DT_CHR || type == DT_BLK || type == DT_FIFO || type == DT_SOCK) continue;
      if (!statted && ::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out_.skipped.insert(path);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {  // became a folder since the listing: judge it next pass
        skipTree(path);
        continue;
      }
      TRY(file(path, entryFull, st));
    }
    return {};
  }

 private:
  // Reads every entry of the directory; the errno of a failure.
  static std::expected<void, int> list(DIR* d, std::vector<entry>& entries) {
    while (true) {
      errno = 0;
      struct dirent* de = ::readdir(d);
      if (de == nullptr) {
        if (errno != 0) return std::unexpected(errno);
        return {};
      }
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), de->d_type});
    }
  }

  // Marks a path that could not be read skipped, with every indexed path below it, so that
  // nothing below it looks deleted.
  void skipTree(const std::string& path) {
    out_.skipped.insert(path);
    std::string prefix = path + "/";
    for (const auto& [p, _] : locals_) {
      if (p.starts_with(prefix)) out_.skipped.insert(p);
    }
  }

  // The hash of the local row when it still describes the file, else nullopt.
  std::optional<std::string> cachedHash(const std::string& path, int64_t size, int64_t mtime) const {
    auto it = locals_.find(path);
    if (it == locals_.end() || it->second.Size != size || it->second.MTime != mtime ||
        it->second.Hash.empty()) {
      return std::nullopt;
    }
    return it->second.Hash;
  }

  void record(const std::string& path, int64_t size, int64_t mtime, std::string hash) {
    tick(path, false);
    out_.files.insert_or_assign(path, localFile{size, mtime, std::move(hash)});
  }

  void tick(const std::string& path, bool force) {
    if (cb_.tick) cb_.tick(path, force);
  }

  Result<void> file(const std::string& path, const std::string& full, const struct stat& st) {
    cloudfiles::FileInfo info = cloudfiles::infoFromStat(st);
    cloudfiles::readAttrsWhereNeeded(full, onDemand_, info);
    if (!cloudfiles::FileLike(info)) return {};
    int64_t size = info.size, mtime = info.mtime;
    auto cached = cachedHash(path, size, mtime);

    if (onDemand_) {
      cloudfiles::State state = ops_.StateOf(info);
      (*out_.states)[path] = state;
      if (state.OnlineOnly) {
        // Never read: reading would bring the content onto the disk.
        std::string hash = cached ? *cached : ops_.placeholderHash(full);
        if (hash.empty()) {
          out_.skipped.insert(path);
        } else {
          record(path, size, mtime, std::move(hash));
        }
        return {};
      }
    } else if (!cached && ops_.OnlineOnly(info)) {
      auto [hash, ok] =
          cb_.offline ? cb_.offline(path, size, mtime, "") : std::pair<std::string, bool>{"", false};
      if (!ok) {
        out_.skipped.insert(path);
        return {};
      }
      if (!hash.empty()) {
        record(path, size, mtime, std::move(hash));
        return {};
      }
    }

    if (cached) {
      record(path, size, mtime, std::move(*cached));
      return {};
    }
    if (start_ - mtime < settleTime) {  // still being written, or dated in the future
      out_.skipped.insert(path);
      return {};
    }
    if (!(cb_.isKnown && cb_.isKnown(path))) {
      // A new file: hashed once, when it is uploaded.
      record(path, size, mtime, "");
      return {};
    }
    tick(path, true);
    auto hashed = hashFile(ctx_, full);
    if (!hashed) {
      TRY(ctx_.check());
      if (blocked(hashed.error())) out_.blocked[path] = localFile{size, mtime, ""};
      out_.skipped.insert(path);
      return {};
    }
    if (hashed->bytes != size) {  // changed while it was read
      out_.skipped.insert(path);
      return {};
    }
    out_.files.insert_or_assign(path, localFile{size, mtime, std::move(hashed->hash)});
    return {};
  }

  const Context& ctx_;
  const std::unordered_map<std::string, localFile>& locals_;
  const Excludes& excludes_;
  bool onDemand_;
  const scanCallbacks& cb_;
  const diskOps& ops_;
  int64_t start_;  // Unix ns
  scanResult& out_;
};

}  // namespace

Result<scanResult> scan(const Context& ctx, const std::string& dir,
                        const std::unordered_map<std::string, localFile>& locals, const Excludes& excludes,
                        bool onDemand, const scanCallbacks& callbacks, const diskOps& ops, Clock& clock) {
  scanResult out;
  if (onDemand) out.states.emplace();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(errnoError("folder " + dir, errno));
  int64_t start = unixNanos(clock.now());
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("list " + dir, errno));
  walker w(ctx, locals, excludes, onDemand, callbacks, ops, start, out);
  TRY(w.walk(fd, dir, ""));
  return out;
}

}  // namespace tarnwell::syncer
