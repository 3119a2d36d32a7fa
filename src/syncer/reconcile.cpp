// One folder sync: scan, compare the disk, the base and the remote view of every path, and
// build the plan that the execution step carries out.
#include <algorithm>
#include <limits>
#include <set>

#include "syncer/engine.h"
#include "syncer/localfile.h"

namespace tarnwell::syncer {

namespace {
// Checked only by the mass-delete guard below, which holds local deletions when there are more
// than this many.
constexpr int64_t kSpaceReserve = 10'737'418'240;  // 10 GiB stay free for the user
constexpr Duration kTickEvery = 250ms;
constexpr int kGuardMin = 50;
}  // namespace

// Only the path with a base, no local file and an unchanged remote rev pushes a commit with
// Deleted set, so this counts the local deletions the guard weighs against the base.
int plan::localDeletes() const {
  return static_cast<int>(
      std::count_if(commits.begin(), commits.end(), [](const auto& c) { return c.Deleted; }));
}

// Loads the index's local, base and remote rows for `root`, then scans `dir` with callbacks bound
// to those rows. It rewrites the scan cache, sorts every path into the plan, applies the
// mass-delete guard and runs execute. It returns true when execute reports a change or a conflict
// copy was made; a held guard and an execute error are joined into one failure.
Result<bool> Engine::syncFolder(const Context& ctx, const std::string& root, const std::string& dir) {
  auto& idx = *o_.Index;
  auto locals = TRY(idx.locals(root));
  Excludes excl(excludes());
  bool od = TRY(onDemand(root, dir));
  if (!onDemandOn()) release(root, dir, false);
  auto bases = TRY(idx.bases(root));
  auto remotes = TRY(idx.remotes(root));

  // Per-call values of the scan callbacks.
  std::optional<int64_t> spaceBudget;
  bool noSpace = false;
  TimePoint lastTick{};

  scanCallbacks cb;
  cb.isKnown = [&](const std::string& p) { return bases.count(p) > 0 || remotes.count(p) > 0; };
  cb.offline = [&](const std::string& p, int64_t size, int64_t mtime,
                   const std::string& hash) -> std::pair<std::string, bool> {
    if (isBlocked(root, p, size, mtime, hash)) return {"", false};
    // Reuses the remote hash without reading when the live remote row matches size and time; the
    // scan's nanoseconds are divided by 1'000'000 to match the remote's unit, so 5'250'000'000 is
    // compared with 5'250.
    if (auto r = remotes.find(p); r != remotes.end() && !r->second.Deleted && r->second.Size == size &&
                                  r->second.MTime == mtime / 1'000'000) {
      return {r->second.Hash, true};
    }
    // Free space is asked for once per pass. If DiskFree fails, the budget is unlimited. Otherwise
    // it is free space less the reserve, or 0 when free space is at most the reserve: 12 GiB free
    // gives 2 GiB.
    if (!spaceBudget) {
      spaceBudget = std::numeric_limits<int64_t>::max();
      if (auto free = ops.DiskFree(dir)) {
        int64_t f =
            static_cast<int64_t>(std::min<uint64_t>(*free, uint64_t(std::numeric_limits<int64_t>::max())));
        spaceBudget = f > kSpaceReserve ? f - kSpaceReserve : 0;
      }
    }
    // Each permitted read is charged to the budget, so with 2 GiB a 1 GiB file passes and leaves 1
    // GiB, and a 3 GiB file is refused and sets noSpace.
    if (size <= *spaceBudget) {
      *spaceBudget -= size;
      return {"", true};
    }
    noSpace = true;
    return {"", false};
  };
  // Every call counts toward Checked under the lock. working() is reported only when forced or
  // once more than 250ms have passed; lastTick starts at the epoch, so the first call always
  // reports.
  cb.tick = [&](const std::string& p, bool force) {
    {
      std::lock_guard lock(mu_);
      status_.Checked++;
    }
    TimePoint now = clock().now();
    if (!force && now - lastTick <= kTickEvery) return;
    lastTick = now;
    working(root, p);
  };

  scanResult scanned = TRY(scan(ctx, dir, locals, excl, od, cb, ops, systemClock()));
  keepBlocked(root, scanned.files, scanned.skipped, scanned.blocked);

  // The scan cache: rows of hashed files, and no rows for files that are gone.
  for (const auto& [p, f] : scanned.files) {
    if (f.Hash.empty()) continue;
    if (auto it = locals.find(p); it == locals.end() || it->second != f) TRY(idx.setLocal(root, p, f));
  }
  // Rows of skipped paths stay, so an unreadable subtree keeps its cached hashes for the next
  // pass.
  for (const auto& [p, f] : locals) {
    if (!scanned.files.count(p) && !scanned.skipped.count(p)) TRY(idx.setLocal(root, p, std::nullopt));
  }

  // An ordered set makes the loop, and so the commits, follow path order; skipped and excluded
  // paths are dropped from the union of the three views.
  std::set<std::string> paths;
  auto consider = [&](const std::string& p) {
    if (!scanned.skipped.count(p) && !excl.Path(p)) paths.insert(p);
  };
  for (const auto& [p, f] : scanned.files) consider(p);
  for (const auto& [p, b] : bases) consider(p);
  for (const auto& [p, e] : remotes) consider(p);

  plan pl;
  pl.od = od;
  if (scanned.states) pl.states = *scanned.states;
  bool copied = false;

  for (const std::string& p : paths) {
    auto lf = scanned.files.find(p);
    bool L = lf != scanned.files.end();
    std::string lHash = L ? lf->second.Hash : "";
    auto bs = bases.find(p);
    bool B = bs != bases.end();
    std::string bRev = B ? bs->second.Rev : "", bHash = B ? bs->second.Hash : "";
    auto re = remotes.find(p);
    bool R = re != remotes.end();
    bool live = R && !re->second.Deleted;
    std::string rRev = R ? re->second.Rev : "", rHash = live ? re->second.Hash : "";
    cloudfiles::State st;
    if (auto s = pl.states.find(p); s != pl.states.end()) st = s->second;

    // A new file has an empty hash and counts as changed even when there is no base. A vanished
    // file differs from its base hash.
    bool localChanged = lHash != bHash || (L && lHash.empty());
    if (B && L && R) {
      // This computer's version lost a concurrent race: keep it as a conflict copy.
      for (const auto& loser : re->second.Losers) {
        if (loser.Rev == bRev && !loser.Deleted) localChanged = true;
      }
    }
    // Revs are compared, so an absent remote row against an existing base counts as a remote
    // change.
    bool remoteChanged = rRev != bRev;

    // Unpinned files still on disk are freed, and pinned online-only files are hydrated.
    if (od && L) {
      if (st.Unpinned && !st.OnlineOnly) {
        pl.free.push_back(p);
      } else if (st.Pinned && st.OnlineOnly) {
        pl.keep.push_back(p);
      }
    }

    // Commits the local file against `base`, converting its time the same way as in `offline`, and
    // queues its content for upload.
    auto change = [&](const std::string& base) {
      const localFile& f = lf->second;
      pl.commits.push_back(proto::Change{.Root = root,
                                         .Path = p,
                                         .BaseRev = base,
                                         .Hash = f.Hash,
                                         .Size = f.Size,
                                         .MTime = f.MTime / 1'000'000});
      pl.uploads[p] = f;
    };

    if (!localChanged && !remoteChanged) {
      if (od && L && !st.Placeholder) pl.track.push_back(p);
    } else if (!localChanged) {
      if (live) {
        pl.downloads.push_back(re->second);
      } else if (R) {
        pl.deletes.push_back(re->second);
      } else {
        // A base without any remote entry: the file goes if it is still the one agreed on.
        pl.deletes.push_back(proto::Entry{.Root = root, .Path = p, .Rev = bRev, .Deleted = true});
        pl.orphans.insert(p);
      }
    } else if (!remoteChanged) {
      if (L) {
        change(bRev);
      } else {
        pl.commits.push_back(proto::Change{.Root = root, .Path = p, .BaseRev = bRev, .Deleted = true});
      }
    } else if (lHash == rHash) {
      TRY(idx.setBase(root, p, baseState{rRev, rHash}));
      if (od && L && !st.Placeholder) pl.track.push_back(p);
    } else if (!L && live) {
      pl.downloads.push_back(re->second);
    } else if (L && !live) {
      change(rRev);
    } else if (L && live) {
      // Both sides hold different content; a failed conflict copy is only logged and does not fail
      // the pass.
      if (!touchable(root, dir, p)) continue;
      const localFile& f = lf->second;
      if (auto r = makeConflictCopy(root, dir, p, scanned.files, remotes, f.Size, f.MTime, f.Hash); r) {
        copied = true;
      } else {
        log().warn("conflict copy", {{"path", p}, {"err", r.error()}});
      }
    }
  }

  std::optional<Error> guard;
  int n = pl.localDeletes();
  // Holds deletions when there are more than 50 and they exceed half the base rows: 60 deletions
  // with 100 bases are held, with 120 bases they proceed. Only deletion commits are dropped; the
  // rest of the plan still runs.
  if (n > kGuardMin && static_cast<int64_t>(bases.size()) < 2 * int64_t(n) && !allowMassDelete(root)) {
    std::erase_if(pl.commits, [](const proto::Change& c) { return c.Deleted; });
    std::string detail = std::to_string(n) + " files removed from " + root + " are waiting for confirmation";
    setStatus([&](::tarnwell::syncer::Status& s) {
      s.Detail = detail;
      if (std::find(s.Held.begin(), s.Held.end(), root) == s.Held.end()) s.Held.push_back(root);
    });
    guard = Error::withCause(ErrManyDeletes.message() + ": " + std::to_string(n) + " files in " + root,
                             ErrManyDeletes);
  }

  // Deletion commits are not counted as pending transfers.
  int pending = static_cast<int>(pl.uploads.size() + pl.downloads.size() + pl.deletes.size());
  setStatus([pending](::tarnwell::syncer::Status& s) { s.Pending = pending; });

  auto done = execute(ctx, root, dir, scanned.files, pl);

  if (noSpace) {
    log().warn("disk nearly full: OneDrive files wait", {{"root", root}});
    setFolder(root, "nospace", "");
  }

  // An execute error still lets a conflict copy count, but the joined error is returned instead of
  // the flag.
  bool changed = copied || (done && *done);
  std::vector<Error> errs;
  if (guard) errs.push_back(*guard);
  if (!done) errs.push_back(done.error());
  if (!errs.empty()) return fail(join(errs));
  return changed;
}

}  // namespace tarnwell::syncer
