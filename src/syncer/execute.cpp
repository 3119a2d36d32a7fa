// Carrying out a folder's plan: uploads grouped by content, publishing in batches while uploads
// run, downloads through verified temporary files, local deletions, and the on-demand steps.
// Every step that replaces, renames or removes a local file first checks that it is still the
// file the scan saw.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>

#include "base/task.h"
#include "syncer/engine.h"
#include "syncer/localfile.h"
#include "syncer/objects.h"

namespace tarnwell::syncer {

namespace {

// Upper bound on changes per coordinator Commit call; publish flushes as soon as a batch reaches
// it.
constexpr size_t kBatch = 100;
// Interval of the publisher's timer, so queued changes get published during long uploads instead
// of only at the end.
constexpr Duration kPublishEvery = 3s;

// Errors gathered by the tasks of one execute call.
class errorList {
 public:
  // Upload and download tasks run in parallel and report here, so every access takes mu_.
  void add(Error e) {
    std::lock_guard lock(mu_);
    errs_.push_back(std::move(e));
  }
  Result<void> result() {
    std::lock_guard lock(mu_);
    if (errs_.empty()) return {};
    return fail(join(errs_));
  }

 private:
  std::mutex mu_;
  std::vector<Error> errs_;  // guarded by mu_
};

// "a/b/c" gives "a/b"; a path with no slash gives an empty string.
std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace

// The queue from the upload tasks to the publisher: bounded, closable, and woken by the
// publisher's 3-second timer.
struct Engine::commitQueue {
  enum class Got { Change, Tick, Closed };

  explicit commitQueue(size_t cap) : cap(cap) {}

  // Blocks while cap changes are waiting, so uploads cannot outrun the publisher. notify_all is
  // used because producers and the consumer wait on the same cv.
  void put(proto::Change c) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return q.size() < cap; });
    q.push_back(std::move(c));
    cv.notify_all();
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  void tick() {
    std::lock_guard lock(mu);
    ticked = true;
    cv.notify_all();
  }
  Got take(proto::Change& out) {
    std::unique_lock lock(mu);
    // Queued changes are served before a tick or close, so close still drains every queued change
    // before Closed is returned.
    cv.wait(lock, [&] { return !q.empty() || closed || ticked; });
    if (!q.empty()) {
      out = std::move(q.front());
      q.pop_front();
      cv.notify_all();
      return Got::Change;
    }
    if (ticked) {
      // Several tick calls before a take collapse into one flush.
      ticked = false;
      return Got::Tick;
    }
    return Got::Closed;
  }

  const size_t cap;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<proto::Change> q;  // guarded by mu
  bool closed = false;          // guarded by mu
  bool ticked = false;          // guarded by mu
};

// Runs one plan and returns true when something differed from what the scan or plan assumed: a
// publish conflict, or a file changed before download or deletion. The publisher thread starts
// first and receives deletions at once; then uploads run, the queue is closed and joined, then
// downloads, deletions and on-demand steps follow.
Result<bool> Engine::execute(const Context& ctx, const std::string& root, const std::string& dir,
                             const std::unordered_map<std::string, localFile>& files, const plan& p) {
  errorList errors;
  commitQueue queue(static_cast<size_t>(o_.Workers));
  // The publisher cancels only this child on a commit failure, stopping pending uploads while ctx
  // stays usable.
  Context uploadCtx = ctx.child();

  // 1. The publisher.
  bool published = false;
  // published is written only by this thread and read only after join.
  Thread publisher([&] {
    auto r = publish(
        ctx, queue, root, dir, [&] { uploadCtx.cancel(); }, p);
    if (!r) {
      errors.add(r.error());
    } else {
      published = *r;
    }
  });

  // 2. Upload groups by content; deletions go to the publisher at once.
  std::unordered_map<std::string, proto::Change> byPath;
  std::vector<std::vector<std::string>> groups;
  std::unordered_map<std::string, size_t> groupOf;
  for (const auto& c : p.commits) {
    // Commits with no upload go straight to the queue; put can block until the publisher takes
    // one.
    if (!p.uploads.count(c.Path)) {
      queue.put(c);
      continue;
    }
    byPath[c.Path] = c;
    // Paths with the same known hash share a group and one upload. New files with an empty hash
    // each get their own key; for example, two copies with hash H form one group of two.
    std::string key = c.Hash.empty() ? "new:" + c.Path : c.Hash;
    auto [it, added] = groupOf.emplace(key, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(c.Path);
  }

  // 3. Uploads.
  parallel(static_cast<int>(groups.size()), [&](int gi) {
    const auto& paths = groups[gi];
    struct done {
      Engine* e;
      int n;
      ~done() { e->progress(n); }
    } countDown{this, static_cast<int>(paths.size())};
    if (uploadCtx.done()) return;
    Result<std::string> got = fail("no upload");
    for (const auto& path : paths) {
      working(root, path);
      const localFile& f = p.uploads.at(path);
      got = upload(uploadCtx, *o_.Store, o_.Device, localPath(root, dir, path), f.Size, f.Hash);
      // Another path of the group is tried only when the file changed during upload; the first
      // success supplies the hash for all of them.
      if (got || !got.error().is(ErrorKind::FileChanged)) break;
    }
    if (got) {
      for (const auto& path : paths) {
        proto::Change c = byPath.at(path);
        // The hash from upload replaces the plan's, which gives new files their hash.
        c.Hash = *got;
        queue.put(std::move(c));
      }
      return;
    }
    const Error& e = got.error();
    // Only the first path is marked busy. When blocked, every path in the group is blocked with
    // its scanned size, mtime and hash. A changed file or a cancelled upload adds no error.
    if (inUse(e)) {
      busy(root, paths.front());
    } else if (blocked(e)) {
      for (const auto& path : paths) {
        const localFile& f = p.uploads.at(path);
        block(root, path, f.Size, f.MTime, f.Hash);
      }
    } else if (!e.is(ErrorKind::FileChanged) && !uploadCtx.done()) {
      errors.add(Error::wrap("upload " + paths.front(), e));
    }
  });

  // 4. The publisher finishes what is queued.
  queue.close();
  publisher.join();
  bool changed = published;

  // 5. Nothing more once the call's context ended.
  if (ctx.done()) return fail(ctx.err());

  // 6. Downloads.
  std::vector<proto::Entry> normal;
  std::vector<proto::Entry> toPlace;
  for (const auto& e : p.downloads) {
    auto st = p.states.find(e.Path);
    bool onlineOnly = st != p.states.end() && st->second.OnlineOnly;
    // In on-demand mode, files absent locally or online-only get placeholders instead of
    // downloads.
    if (p.od && (!files.count(e.Path) || onlineOnly)) {
      toPlace.push_back(e);
    } else {
      normal.push_back(e);
    }
  }
  if (!toPlace.empty()) {
    if (auto r = placeholders(root, dir, toPlace, files); !r) errors.add(r.error());
  }
  // Download tasks set changed concurrently.
  std::mutex changedMu;
  parallel(static_cast<int>(normal.size()), [&](int i) {
    const proto::Entry& e = normal[i];
    working(root, e.Path);
    struct done {
      Engine* e;
      ~done() { e->progress(1); }
    } countDown{this};
    // countDown already exists, so skipped paths are still counted as progress.
    if (!touchable(root, dir, e.Path)) return;
    auto r = applyDownload(ctx, root, dir, files, e);
    if (r) {
      if (p.od) {
        // The downloaded file is tracked with a default state; a failure is only logged.
        if (auto t = track(localPath(root, dir, e.Path), e.Hash, cloudfiles::State{}); !t) {
          log().debug("mark in sync", {{"path", e.Path}, {"err", t.error()}});
        }
      }
      return;
    }
    if (inUse(r.error())) {
      busy(root, e.Path);
    } else if (r.error().is(ErrorKind::FileChanged)) {
      std::lock_guard lock(changedMu);
      changed = true;
    } else {
      errors.add(Error::wrap("download " + e.Path, r.error()));
    }
  });

  // 7. Local deletions, in plan order.
  for (const auto& e : p.deletes) {
    progress(1);
    if (!touchable(root, dir, e.Path)) continue;
    std::string full = localPath(root, dir, e.Path);
    if (auto f = files.find(e.Path); f != files.end()) {
      // A file edited since the scan is not deleted; it is reported as changed instead.
      if (!unchanged(full, f->second.Size, f->second.MTime, f->second.Hash)) {
        changed = true;
        continue;
      }
      // ENOENT counts as already gone. After any other failure, if lstat shows the file vanished
      // anyway, deletion proceeds as success.
      if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
        Error err = errnoError("remove " + e.Path, errno);
        struct stat st;
        if (::lstat(full.c_str(), &st) == 0) {
          if (inUse(err)) {
            busy(root, e.Path);
          } else {
            errors.add(Error::wrap("delete " + e.Path, err));
          }
          continue;
        }
      }
      // Removes folders left empty, up to dir.
      removeEmptyParents(dir, parentOf(full));
    }
    (void)o_.Index->setLocal(root, e.Path, std::nullopt);
    // Orphans lose their base row entirely; the rest keep the deleted revision with an empty hash.
    auto r = p.orphans.count(e.Path) ? o_.Index->setBase(root, e.Path, std::nullopt)
                                     : o_.Index->setBase(root, e.Path, baseState{e.Rev, ""});
    if (!r) errors.add(r.error());
  }

  // 8. Files on demand.
  if (p.od) {
    for (const auto& path : p.track) {
      auto f = files.find(path);
      if (f == files.end()) continue;
      std::string full = localPath(root, dir, path);
      // Files edited since the scan are not marked in sync.
      if (!unchanged(full, f->second.Size, f->second.MTime, f->second.Hash)) continue;
      cloudfiles::State st;
      if (auto s = p.states.find(path); s != p.states.end()) st = s->second;
      if (auto t = track(full, f->second.Hash, st); !t) {
        log().debug("mark in sync", {{"path", path}, {"err", t.error()}});
      }
    }
    applyPins(ctx, root, dir, p.free, p.keep);
  }

  // 9.
  TRY(errors.result());
  return changed;
}

// Batches changes from the queue and commits them on a full batch, on each tick and once more
// after close. Returns whether any commit met a conflict.
Result<bool> Engine::publish(const Context& ctx, commitQueue& queue, const std::string& root,
                             const std::string& dir, const std::function<void()>& cancel, const plan& p) {
  std::vector<proto::Change> batch;
  bool changed = false;
  std::optional<Error> failed;

  // Splits the batch into chunks of at most kBatch, e.g. 250 changes go as 100, 100, 50. The first
  // failure is kept, uploads are cancelled and the rest is dropped.
  auto flush = [&] {
    while (!batch.empty() && !failed) {
      size_t n = std::min(kBatch, batch.size());
      std::vector<proto::Change> part(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
      batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
      if (auto r = commit(ctx, part, changed, root, dir, p); !r) {
        failed = r.error();
        cancel();
        batch.clear();
      }
    }
  };

  // The tick re-arms itself until publishing ends.
  std::mutex timerMu;
  std::unique_ptr<Timer> timer;
  bool stopped = false;
  // Each firing ticks the queue and re-arms. stopped, checked under timerMu, ends the chain; the
  // callback refers to this function's locals, so the chain must end before publish returns.
  std::function<void()> arm = [&] {
    std::lock_guard lock(timerMu);
    if (stopped) return;
    timer = clock().afterFunc(kPublishEvery, [&] {
      queue.tick();
      arm();
    });
  };
  arm();

  for (;;) {
    proto::Change c;
    auto got = queue.take(c);
    if (got == commitQueue::Got::Closed) break;
    if (got == commitQueue::Got::Tick) {
      flush();
      continue;
    }
    // After a failure, changes are still taken so uploaders are not left blocked in put, but they
    // are discarded.
    if (failed) continue;  // drained, never committed
    if (auto u = p.uploads.find(c.Path); u != p.uploads.end() && u->second.Hash.empty()) {
      // A new file's hash is known only now: it is the scan cache for the next pass.
      if (auto r = o_.Index->setLocal(root, c.Path, localFile{u->second.Size, u->second.MTime, c.Hash}); !r) {
        log().debug("scan cache", {{"path", c.Path}, {"err", r.error()}});
      }
    }
    batch.push_back(std::move(c));
    // Full batches are sent without waiting for the timer.
    if (batch.size() >= kBatch) flush();
  }
  // Publishes whatever arrived since the last flush.
  flush();
  {
    std::unique_ptr<Timer> t;
    {
      std::lock_guard lock(timerMu);
      // Set before stopping, so a callback that fires anyway re-arms nothing.
      stopped = true;
      t = std::move(timer);
    }
    if (t) t->stop();
  }
  if (failed) return fail(*failed);
  return changed;
}

// Sends one batch and applies the answers, which must pair with changes by index. A conflict with
// a current entry keeps the coordinator's entry and leaves base untouched; otherwise base takes
// the accepted rev and hash.
Result<void> Engine::commit(const Context& ctx, const std::vector<proto::Change>& changes, bool& changed,
                            const std::string& root, const std::string& dir, const plan& p) {
  auto results = o_.Coord->Commit(ctx, changes);
  if (!results) return fail(Error::wrap("publish changes", results.error()));
  if (results->size() != changes.size()) {
    return fail("publish changes: " + std::to_string(results->size()) + " answers to " +
                std::to_string(changes.size()) + " changes");
  }
  std::vector<proto::Entry> keep;
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& r = (*results)[i];
    const auto& c = changes[i];
    if (r.Conflict && r.Current) {
      keep.push_back(*r.Current);
      changed = true;
      continue;
    }
    keep.push_back(r.Entry);
    TRY(o_.Index->setBase(root, c.Path, baseState{r.Entry.Rev, r.Entry.Hash}));
    if (p.od) {
      if (auto u = p.uploads.find(c.Path); u != p.uploads.end()) {
        std::string full = localPath(root, dir, c.Path);
        // Marks in sync only when the file still matches its scanned size and mtime and the
        // uploaded hash.
        if (unchanged(full, u->second.Size, u->second.MTime, c.Hash)) {
          cloudfiles::State st;
          if (auto s = p.states.find(c.Path); s != p.states.end()) st = s->second;
          if (auto t = track(full, c.Hash, st); !t)
            log().debug("mark in sync", {{"path", c.Path}, {"err", t.error()}});
        }
      }
    }
  }
  // What a coordinator answers goes into the remote view only when it is safe to act on.
  std::erase_if(keep, [&](const proto::Entry& e) {
    if (safeEntry(e)) return false;
    log().warn("unsafe entry", {{"root", e.Root}, {"path", e.Path}});
    return true;
  });
  // Written in one transaction.
  return o_.Index->putRemotes(keep);
}

Result<void> Engine::applyDownload(const Context& ctx, const std::string& root, const std::string& dir,
                                   const std::unordered_map<std::string, localFile>& files,
                                   const proto::Entry& e) {
  std::string full = localPath(root, dir, e.Path);
  // On a failed download there is no temporary file to clean up.
  std::string tmp = TRY(download(ctx, *o_.Store, *o_.Index, e.Hash, e.Size, parentOf(full)));
  // Deletes the temporary file on every early return; cleared after a successful rename.
  struct cleanup {
    std::string path;
    ~cleanup() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } removeTmp{tmp};

  struct timespec times[2];
  // MTime is in milliseconds. For -1500 ms, division gives -1 s and the remainder -500 ms; the
  // adjustment makes it -2 s plus 500000000 ns.
  times[0].tv_sec = times[1].tv_sec = e.MTime / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (e.MTime % 1000) * 1'000'000;
  if (e.MTime < 0 && times[0].tv_nsec != 0) {
    times[0].tv_sec -= 1;
    times[1].tv_sec -= 1;
    times[0].tv_nsec += 1'000'000'000;
    times[1].tv_nsec += 1'000'000'000;
  }
  (void)::utimensat(AT_FDCWD, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW);

  // Re-checked right before the rename: a known file must match its scan, and a path the scan did
  // not see must still not exist.
  if (auto f = files.find(e.Path); f != files.end()) {
    if (!unchanged(full, f->second.Size, f->second.MTime, f->second.Hash)) return fail(ErrFileChanged);
  } else {
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0) return fail(ErrFileChanged);
  }
  if (::rename(tmp.c_str(), full.c_str()) != 0) return fail(errnoError("rename " + e.Path, errno));
  removeTmp.path.clear();

  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) return fail(errnoError("stat " + e.Path, errno));
  // Records the real mtime in nanoseconds after rename, so the next scan finds the file unchanged.
  int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  TRY(o_.Index->setLocal(root, e.Path, localFile{st.st_size, mtime, e.Hash}));
  return o_.Index->setBase(root, e.Path, baseState{e.Rev, e.Hash});
}

// Removes dir and its parents while they lie strictly inside top, stopping at the first rmdir
// failure. For top "/r" and dir "/r/x/y" it tries "/r/x/y", then "/r/x", and stops at "/r".
void removeEmptyParents(const std::string& top, const std::string& dir) {
  auto clean = [](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  };
  std::string t = clean(top), d = clean(dir);
  while (d != t && d.size() > t.size() && d.compare(0, t.size(), t) == 0) {
    if (::rmdir(d.c_str()) != 0) return;  // not empty, not a folder, or not removable
    d = parentOf(d);
  }
}

}  // namespace tarnwell::syncer
