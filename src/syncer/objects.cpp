#include "syncer/objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/task.h"
#include "box/dirstore.h"
#include "box/path.h"
#include "proto/records.h"
#include "syncer/transferred.h"

namespace tarnwell::syncer {

using box::Reader;

Result<size_t> cancelReader::read(char* buf, size_t n) {
  TRY(ctx_.check());
  return inner_.read(buf, n);
}

Result<size_t> countingReader::read(char* buf, size_t n) {
  size_t got = TRY(inner_.read(buf, n));
  transferred.fetch_add(static_cast<int64_t>(got), std::memory_order_relaxed);
  return got;
}

std::string randHex(size_t n) { return randomHex(n); }

namespace {

// Opens a local file for reading without denying others anything (this platform never does).
Result<std::unique_ptr<box::FileReader>> openLocal(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  return std::make_unique<box::FileReader>(fd);
}

// Feeds the pieces of a copy into a hash. In the background form the hash runs on a thread of
// its own while the copying thread reads and writes, so that a large transfer costs about the
// larger of the two instead of their sum; two buffers alternate, one being hashed and written
// while the other is filled. The inline form hashes on the caller's thread with one buffer.
// Belongs to one thread (besides its own worker).
class pieceHasher {
 public:
  pieceHasher(Sha256& hash, bool background) : hash_(hash) {
    bufs_[0].resize(transferChunk);
    if (background) {
      bufs_[1].resize(transferChunk);
      worker_ = Thread([this] { run(); });
    }
  }
  ~pieceHasher() { finish(); }

  // The buffer to fill next; waits until the hasher has let go of it.
  char* buffer() {
    if (!worker_.running()) return bufs_[0].data();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !full_[slot_]; });
    return bufs_[slot_].data();
  }
  // Hashes the first n bytes of the buffer that buffer() gave; it stays untouched until then.
  void hash(size_t n) {
    if (!worker_.running()) {
      hash_.update(std::string_view(bufs_[0].data(), n));
      return;
    }
    {
      std::lock_guard lock(mu_);
      lens_[slot_] = n;
      full_[slot_] = true;
    }
    cv_.notify_all();
    slot_ ^= 1;
  }
  // Waits until every piece handed over is hashed.
  void finish() {
    if (!worker_.running()) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

 private:
  void run() {
    // Pieces are handed over in slot order, so a free slot after stop means nothing is left.
    for (size_t slot = 0;; slot ^= 1) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return full_[slot] || stop_; });
      if (!full_[slot]) return;
      size_t n = lens_[slot];
      lock.unlock();
      hash_.update(std::string_view(bufs_[slot].data(), n));
      lock.lock();
      full_[slot] = false;
      lock.unlock();
      cv_.notify_all();
    }
  }

  Sha256& hash_;
  std::string bufs_[2];
  size_t slot_ = 0;  // the producer's slot; used by the owning thread only
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_[2] = {false, false};  // guarded by mu_
  size_t lens_[2] = {0, 0};        // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  Thread worker_;                  // last: started once everything above exists
};

// Copies `r` into `sink` and the hash in pieces of transferChunk until the end of `r`, or until
// `limit` bytes when limit >= 0. `large` hashes on a second thread. Returns the number of bytes
// copied.
Result<int64_t> copyHashed(Reader& r, Sha256& hash, const std::function<Result<void>(std::string_view)>& sink,
                           int64_t limit = -1, bool large = false) {
  pieceHasher hasher(hash, large);
  int64_t total = 0;
  while (limit < 0 || total < limit) {
    size_t want = transferChunk;
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(limit - total, transferChunk));
    char* buf = hasher.buffer();
    size_t got = TRY(r.read(buf, want));
    if (got == 0) break;
    hasher.hash(got);
    TRY(sink(std::string_view(buf, got)));
    total += static_cast<int64_t>(got);
  }
  hasher.finish();
  return total;
}

// Feeds exactly `n` bytes of `r` into the hash; fails when the file ends before.
Result<void> hashPrefix(Reader& r, Sha256& hash, int64_t n) {
  int64_t got = TRY(copyHashed(
      r, hash, [](std::string_view) -> Result<void> { return {}; }, n));
  if (got != n) return fail("local file shorter than the part on the box");
  return {};
}

// Best-effort removal that runs even when the operation's context has ended.
void removeQuietly(box::Store& store, const std::string& path) { (void)store.Remove(Context(), path); }

}  // namespace

Result<std::string> uploadSmall(const Context& ctx, box::Store& store, const std::string& path,
                                const std::string& hash, int64_t size) {
  TRY(ctx.check());
  auto file = TRY(openLocal(path));
  // One byte more than expected is enough to see that the file grew.
  int64_t limit = std::max<int64_t>(size, 0) + 1;
  std::string data;
  Sha256 h;
  TRY(copyHashed(
      *file, h,
      [&](std::string_view piece) -> Result<void> {
        data.append(piece);
        return {};
      },
      limit));
  (void)file->close();
  std::string got = h.hexFinal();
  if (static_cast<int64_t>(data.size()) != size || (!hash.empty() && hash != got))
    return fail(ErrFileChanged);
  TRY(store.Overwrite(ctx, proto::ObjectPath(got), data));
  transferred.fetch_add(size, std::memory_order_relaxed);
  return got;
}

Result<std::string> upload(const Context& ctx, box::Store& store, const std::string& device,
                           const std::string& path, int64_t size, const std::string& hash) {
  if (size <= smallObjectMax) return uploadSmall(ctx, store, path, hash, size);

  bool random = hash.empty();
  std::string tmp =
      random ? "tmp/new-" + randHex(8) + "." + device + ".part" : "tmp/" + hash + "." + device + ".part";
  int64_t offset = 0;
  if (!random && size > resumeMin) {
    if (auto obj = store.Stat(ctx, proto::ObjectPath(hash)); obj && obj->Size == size) {
      (void)store.Touch(ctx, proto::ObjectPath(hash));
      return hash;
    }
    if (auto part = store.Stat(ctx, tmp); part && !part->IsDir && part->Size <= size) offset = part->Size;
  }

  auto file = TRY(openLocal(path));
  Sha256 h;
  if (offset > 0 && !hashPrefix(*file, h, offset)) {
    h.reset();
    TRY(file->seek(0));
    offset = 0;
  }

  auto w = TRY(store.Write(ctx, tmp, offset));
  countingReader counted(*file);
  cancelReader src(ctx, counted);
  // One byte beyond `size` is enough to see that the file grew.
  auto copied = copyHashed(
      src, h, [&](std::string_view piece) { return w->write(piece); }, size - offset + 1, true);
  auto closed = w->close();
  (void)file->close();
  if (!copied || !closed) {
    if (random) removeQuietly(store, tmp);
    return fail(!copied ? copied.error() : closed.error());
  }

  std::string got = h.hexFinal();
  if (offset + *copied != size || (!hash.empty() && hash != got)) {
    removeQuietly(store, tmp);
    return fail(ErrFileChanged);
  }

  std::string object = proto::ObjectPath(got);
  if (auto renamed = store.Rename(ctx, tmp, object); !renamed) {
    removeQuietly(store, tmp);
    // Another upload of the same content may have won the race to the name.
    if (auto obj = store.Stat(ctx, object); obj && obj->Size == size) return got;
    return fail(renamed.error());
  }
  return got;
}

namespace {

// Creates a local folder and its missing parents with permission bits 0755.
Result<void> mkdirLocal(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errnoError("mkdir " + dir, ENOTDIR));
  }
  size_t cut = dir.find_last_of('/');
  if (cut != std::string::npos && cut > 0) TRY(mkdirLocal(dir.substr(0, cut)));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(errnoError("mkdir " + dir, errno));
  return {};
}

}  // namespace

Result<std::string> download(const Context& ctx, box::Store& store, Index& index, const std::string& hash,
                             int64_t size, const std::string& dir) {
  TRY(mkdirLocal(dir));
  auto obj = TRY(openObject(ctx, store, index, hash, 0));
  std::string tmp = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  tmp += ".tarnwell-" + randHex(6) + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    (void)obj->close();
    return fail(errnoError("create " + tmp, err));
  }
  box::FileWriter file(fd);
  countingReader counted(*obj);
  cancelReader src(ctx, counted);
  Sha256 h;
  // Reading one byte beyond `size` is enough to see that the object is too long.
  auto copied = copyHashed(
      src, h, [&](std::string_view piece) { return file.write(piece); }, std::max<int64_t>(size, 0) + 1);
  (void)obj->close();
  auto closed = file.close();

  Result<std::string> result = tmp;
  if (!copied) {
    result = fail(copied.error());
  } else if (!closed) {
    result = fail(closed.error());
  } else if (*copied != size || h.hexFinal() != hash) {
    result = fail("object " + hash.substr(0, 12) + " is damaged on the box");
  }
  if (!result) ::unlink(tmp.c_str());
  return result;
}

namespace {

// Yields at most `left` bytes of a pack reader; closing it closes the pack reader.
class packReader final : public Reader {
 public:
  packReader(std::unique_ptr<Reader> inner, int64_t left) : inner_(std::move(inner)), left_(left) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    size_t got = TRY(inner_->read(buf, n));
    left_ -= static_cast<int64_t>(got);
    return got;
  }
  Result<void> close() override { return inner_->close(); }

 private:
  std::unique_ptr<Reader> inner_;
  int64_t left_;
};

}  // namespace

Result<std::unique_ptr<Reader>> openPacked(const Context& ctx, box::Store& store, const packLoc& loc,
                                           int64_t offset) {
  int64_t skip = std::clamp<int64_t>(offset, 0, std::max<int64_t>(loc.size, 0));
  auto r = TRY(store.Open(ctx, loc.pack, loc.off + skip));
  return std::unique_ptr<Reader>(std::make_unique<packReader>(std::move(r), loc.size - skip));
}

Result<std::unique_ptr<Reader>> openObject(const Context& ctx, box::Store& store, Index& index,
                                           const std::string& hash, int64_t offset) {
  if (auto loc = index.packed(hash)) return openPacked(ctx, store, *loc, offset);
  auto r = store.Open(ctx, proto::ObjectPath(hash), offset);
  if (r || !box::IsNotExist(r.error())) return r;
  auto refreshed = refreshPacks(ctx, store, index);
  // A broken index beside the one that lists the object does not hide it.
  if (auto loc = index.packed(hash)) return openPacked(ctx, store, *loc, offset);
  if (!refreshed) {
    return fail(
        Error::withCause(r.error().message() + " (packs: " + refreshed.error().message() + ")", r.error()));
  }
  return r;
}

namespace {

// Parses a pack index: {"files": [{"hash": ..., "off": ..., "size": ...}, ...]}.
Result<std::vector<packFile>> parsePackIndex(std::string_view text) {
  Json j = TRY(parseJson(text));
  TRY(expectObject(j, "pack index"));
  std::vector<packFile> files;
  auto it = j.find("files");
  if (it == j.end() || it->is_null()) return files;
  if (!it->is_array()) return fail("pack index: \"files\" is not a list");
  for (const auto& item : *it) {
    TRY(expectObject(item, "pack index entry"));
    packFile f;
    TRY(readField(item, "hash", f.hash));
    TRY(readField(item, "off", f.off));
    TRY(readField(item, "size", f.size));
    if (f.off < 0 || f.size < 0) return fail("pack index: negative offset or size of " + quote(f.hash));
    files.push_back(std::move(f));
  }
  return files;
}

std::mutex refreshMu;  // one pack refresh at a time in the process

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

Result<void> refreshPacks(const Context& ctx, box::Store& store, Index& index) {
  std::lock_guard lock(refreshMu);
  auto folders = TRY(store.List(ctx, "packs"));
  std::vector<Error> errs;
  for (const auto& folder : folders) {
    if (!folder.IsDir) continue;
    std::string dir = "packs/" + folder.Name;
    auto files = store.List(ctx, dir);
    if (!files) {
      errs.push_back(files.error());
      continue;
    }
    for (const auto& file : *files) {
      if (file.IsDir || !endsWith(file.Name, ".idx")) continue;
      std::string name = dir + "/" + file.Name;
      if (index.packSeen(name)) continue;
      auto text = box::ReadFile(ctx, store, name);
      if (!text) {
        errs.push_back(text.error());
        continue;
      }
      auto parsed = parsePackIndex(*text);
      if (!parsed) {
        errs.push_back(Error::wrap(name, parsed.error()));
        continue;
      }
      TRY(index.addPack(name, *parsed));
    }
  }
  if (!errs.empty()) return fail(join(errs));
  return {};
}

bool onBox(const Context& ctx, box::Store& store, Index& index, const std::string& hash, int64_t size) {
  if (auto loc = index.packed(hash)) return loc->size == size;
  std::string object = proto::ObjectPath(hash);
  auto info = store.Stat(ctx, object);
  if (!info || info->Size != size) return false;
  (void)store.Touch(ctx, object);
  return true;
}

}  // namespace tarnwell::syncer
