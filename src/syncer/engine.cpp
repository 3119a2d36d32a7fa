/*
 * Runs the sync engine's outer frame. Run waits for a kick, a coordinator wake-up or the rescan
 * timer, then calls SyncOnce. SyncOnce holds pass_ for the whole run and repeats passOnce while
 * passes report changes. Each pass first pulls remote entries page by page, dropping unsafe ones,
 * then syncs each folder in list order. All shared state (folder list, status, dirty and blocked
 * sets) lives under mu_, and setStatus publishes a copy after each change. A meter thread turns
 * the transfer counter into the shown speed.
 */
#include "syncer/engine.h"

#include <algorithm>
#include <cstdio>

#include "base/task.h"
#include "syncer/transferred.h"

namespace tarnwell::syncer {

namespace {

constexpr Duration kDefaultRescan = 2min;
constexpr int kDefaultWorkers = 64;
constexpr Duration kSettleTime = 2s;
constexpr Duration kFirstBackoff = 5s;
constexpr Duration kMaxBackoff = 5min;
// A run stops after this many passes even if the last one still reported changes.
constexpr int kMaxPasses = 4;
// Caps only the listed paths of a folder; Blocked still counts them all.
constexpr size_t kMaxBlockedFiles = 100;

bool hasControlOrNul(std::string_view s) {
  // Bytes below 0x20 (this includes NUL) and 0x7f count as control characters.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A root must be a single name element: no separator of either kind, not "." or "..", no control
// bytes.
bool safeRoot(std::string_view r) {
  if (r.empty() || r == "." || r == "..") return false;
  if (r.find('/') != std::string_view::npos || r.find('\\') != std::string_view::npos) return false;
  return !hasControlOrNul(r);
}

// A path must be relative and made only of real elements: "/a", "a//b", "a/./b", "a/../b", "a/"
// and "a\\b" all fail, while "a/b.txt" passes.
bool safePath(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  if (p.find('\\') != std::string_view::npos || hasControlOrNul(p)) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view el =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Empty passes because a deletion has no hash; otherwise exactly 64 lowercase hex digits, so an
// uppercase digit fails.
bool safeHash(std::string_view h) {
  if (h.empty()) return true;
  if (h.size() != 64) return false;
  return std::all_of(h.begin(), h.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool safeEntry(const proto::Entry& e) { return safeRoot(e.Root) && safePath(e.Path) && safeHash(e.Hash); }

Json toJson(const Folder& f) { return Json{{"root", f.Root}, {"path", f.Path}}; }

Json toJson(const FolderState& f) {
  Json j = Json::object();
  j["root"] = f.Root;
  j["state"] = f.State;
  putOmitEmpty(j, "error", f.Error);
  putOmitEmpty(j, "blocked", static_cast<int64_t>(f.Blocked));
  if (!f.BlockedFiles.empty()) j["blockedFiles"] = f.BlockedFiles;
  return j;
}

Json toJson(const Status& s) {
  Json j = Json::object();
  j["state"] = s.State;
  putOmitEmpty(j, "detail", s.Detail);
  putOmitEmpty(j, "error", s.Error);
  j["pending"] = s.Pending;
  j["current"] = s.Current;
  j["checked"] = s.Checked;
  j["lastSync"] = s.LastSync;
  j["conflicts"] = s.Conflicts;
  j["speed"] = s.Speed;
  j["inUse"] = s.InUse;
  j["root"] = s.Root;
  Json folders = Json::array();
  for (const auto& f : s.Folders) folders.push_back(toJson(f));
  j["folders"] = std::move(folders);
  j["held"] = s.Held.empty() ? Json(nullptr) : Json(s.Held);
  return j;
}

// "a\nb\nc\nd\ne" gives "a; b; c; and 2 more". An empty message gives "", and a trailing newline
// counts as one more, empty, line.
std::string shortError(const Error& err) {
  std::vector<std::string> lines;
  const std::string& text = err.message();
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out;
  size_t shown = std::min<size_t>(lines.size(), 3);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += "; ";
    out += lines[i];
  }
  if (lines.size() > 3) out += "; and " + std::to_string(lines.size() - 3) + " more";
  return out;
}

Engine::Engine(Options o) : o_(std::move(o)) {
  if (!o_.Log) o_.Log = defaultLogger();
  if (o_.Rescan <= Duration::zero()) o_.Rescan = kDefaultRescan;
  if (o_.Workers <= 0) o_.Workers = kDefaultWorkers;
  clock_ = o_.clock ? o_.clock : &systemClock();
  // The lists move into the mu_-guarded fields and o_'s copies are cleared, so later readers only
  // see the guarded ones.
  folders_ = std::move(o_.Folders);
  exclude_ = std::move(o_.Exclude);
  o_.Folders.clear();
  o_.Exclude.clear();
}

Engine::~Engine() = default;

void Engine::Run(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
  }
  // Both helper threads capture ctx by value. The wait thread turns each return of the
  // coordinator's Wait into one put on remoteSignal.
  Thread meterTask([this, ctx] { meter(ctx); });
  Signal remoteSignal;
  Thread waitTask([this, ctx, &remoteSignal] {
    while (!ctx.done()) {
      o_.Coord->Wait(ctx);
      remoteSignal.put();
    }
  });

  Duration backoff = kFirstBackoff;
  for (;;) {
    auto err = SyncOnce(ctx);
    if (ctx.done()) break;
    Duration wait;
    if (!err) {
      log().warn("sync pass failed", {{"err", err.error()}});
      wait = backoff;
      // Backoff after failed runs goes 5 s, 10 s, 20 s … up to 5 minutes. A successful run resets
      // it and waits a full rescan period instead.
      backoff = std::min(2 * backoff, Duration(kMaxBackoff));
    } else {
      wait = o_.Rescan;
      backoff = kFirstBackoff;
    }
    int got = waitAny(ctx, {&kick_, &remoteSignal}, clock(), wait);
    if (got == kWaitCanceled) break;
    // Index 0 is kick_, so only a local kick gets the settle delay; a coordinator wake-up or a
    // timeout starts the run at once.
    if (got == 0) {
      // Let a burst of changes settle; the end of ctx does not cut this short, the next check does.
      (void)clock().sleep(Context(), kSettleTime);
    }
  }
  disconnect();
  // The wait task ends once Wait has seen the end of ctx; the meter at its next tick check.
}

Result<void> Engine::SyncOnce(const Context& ctx) {
  // pass_ for the whole run keeps runs and Between callers apart. mu_ is only taken for short
  // steps inside it, matching the pass_-before-mu_ order.
  std::lock_guard passLock(pass_);
  std::vector<Folder> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(dropped_);
  }
  // Dropped folders are taken under mu_ but released outside it, since release is virtual and may
  // do slow work.
  for (const auto& f : dropped) release(f.Root, f.Path, true);
  {
    std::lock_guard lock(mu_);
    // A fresh empty set per run: busy only records while this is engaged, so InUse counts distinct
    // files of this run.
    inUse_.emplace();
  }
  setStatus([](::tarnwell::syncer::Status& s) {
    s.State = "syncing";
    s.Detail.clear();
    s.Error.clear();
    s.Held.clear();
    s.Checked = 0;
  });

  Result<void> last;
  // Ends at the first failing pass or the first pass without changes. If passes 1 and 2 change
  // things and pass 3 does not, three passes run.
  for (int i = 0; i < kMaxPasses; ++i) {
    auto r = passOnce(ctx);
    if (!r) {
      last = fail(r.error());
      break;
    }
    if (!*r) break;
  }

  auto conflicts = o_.Index->Conflicts();
  // A failure to read the conflicts shows as zero rather than failing the run.
  int n = conflicts ? static_cast<int>(conflicts->size()) : 0;
  int inUse;
  {
    std::lock_guard lock(mu_);
    inUse = inUse_ ? static_cast<int>(inUse_->size()) : 0;
  }
  int64_t now = unixMillis(clock().now());
  setStatus([&](::tarnwell::syncer::Status& s) {
    s.Pending = 0;
    s.Conflicts = n;
    s.Current.clear();
    s.Checked = 0;
    s.Root.clear();
    s.InUse = inUse;
    if (!last) {
      s.State = "error";
      s.Error = last.error().message();
    } else {
      s.State = "idle";
      // LastSync moves only on a run without error; a failed run keeps the previous time.
      s.LastSync = now;
    }
  });
  return last;
}

Result<bool> Engine::passOnce(const Context& ctx) {
  // A failed pull ends the pass before any folder is touched.
  if (auto r = pull(ctx); !r) return fail(Error::wrap("check for changes", r.error()));
  bool changed = false;
  std::vector<Error> errs;
  for (const auto& f : Folders()) {
    {
      std::lock_guard lock(mu_);
      // The mark is cleared before the folder syncs, so a Changed call arriving during the sync
      // marks it again and it shows "pending" afterwards.
      dirty_.erase(f.Root);
    }
    setFolder(f.Root, "syncing", "");
    setStatus([&](::tarnwell::syncer::Status& s) { s.Root = f.Root; });
    auto r = syncFolder(ctx, f.Root, f.Path);
    if (r && *r) changed = true;
    if (ctx.done()) return fail(ctx.err());
    if (!r) {
      errs.push_back(Error::wrap(f.Root, r.error()));
      setFolder(f.Root, "error", shortError(r.error()));
      continue;
    }
    bool stillSyncing;
    {
      std::lock_guard lock(mu_);
      auto it = fstate_.find(f.Root);
      stillSyncing = it != fstate_.end() && it->second.State == "syncing";
    }
    // Only a folder still at "syncing" becomes "synced"; a state the folder step set itself, such
    // as "nospace", is kept.
    if (stillSyncing) setFolder(f.Root, "synced", "");
  }
  // One failing folder does not stop the others; their errors are joined. A cancelled ctx returns
  // at once instead.
  if (!errs.empty()) return fail(join(errs));
  return changed;
}

Result<void> Engine::pull(const Context& ctx) {
  std::string cursor = o_.Index->Get("cursor");
  for (;;) {
    proto::PullResult got = TRY(o_.Coord->Pull(ctx, cursor));
    std::vector<proto::Entry> keep;
    keep.reserve(got.entries.size());
    for (auto& e : got.entries) {
      if (!safeEntry(e)) {
        log().warn("unsafe entry", {{"root", e.Root}, {"path", e.Path}});
        continue;
      }
      std::erase_if(e.Losers, [&](const proto::Entry& l) {
        if (safeEntry(l)) return false;
        log().warn("unsafe entry", {{"root", l.Root}, {"path", l.Path}});
        return true;
      });
      keep.push_back(std::move(e));
    }
    // Entries are stored before the cursor that follows them. If storing the cursor fails, the
    // same page is fetched and stored again next time.
    TRY(o_.Index->putRemotes(keep));
    // The coordinator signals the end by repeating the cursor or sending an empty page.
    if (got.next == cursor || got.entries.empty()) {
      // At the last page a failed store is harmless: the same entries come again next time.
      if (got.next != cursor) (void)o_.Index->Set("cursor", got.next);
      return {};
    }
    TRY(o_.Index->Set("cursor", got.next));
    cursor = got.next;
  }
}

// Default on-demand steps do nothing: folders are never on demand here and nothing needs releasing
// or closing.
void Engine::release(const std::string&, const std::string&, bool) {}
void Engine::disconnect() {}
Result<bool> Engine::onDemand(const std::string&, const std::string&) { return false; }
Result<void> Engine::placeholders(const std::string&, const std::string&, const std::vector<proto::Entry>&,
                                  const std::unordered_map<std::string, localFile>&) {
  return {};
}
Result<void> Engine::track(const std::string&, const std::string&, const cloudfiles::State&) { return {}; }
void Engine::applyPins(const Context&, const std::string&, const std::string&,
                       const std::vector<std::string>&, const std::vector<std::string>&) {}

void Engine::Kick() { kick_.put(); }

void Engine::Changed(const std::string& root) {
  bool was;
  {
    std::lock_guard lock(mu_);
    // `was` is true when the root was already dirty; only a new mark publishes a status, so its
    // folder can turn from "synced" to "pending".
    was = !dirty_.insert(root).second;
  }
  if (!was) setStatus([](::tarnwell::syncer::Status&) {});
  Kick();
}

void Engine::SetFolders(const std::vector<Folder>& folders) {
  std::vector<Folder> old;
  {
    std::lock_guard lock(mu_);
    old = folders_;
    folders_ = folders;
  }
  for (const auto& f : old) {
    // Folders compare by both root and path, so a folder moved to another local path counts as
    // dropped and re-added.
    if (std::find(folders.begin(), folders.end(), f) != folders.end()) continue;
    (void)o_.Index->ForgetRoot(f.Root);
    std::lock_guard lock(mu_);
    dropped_.push_back(f);
  }
  Kick();
}

void Engine::SetExclude(const std::vector<std::string>& patterns) {
  {
    std::lock_guard lock(mu_);
    exclude_ = patterns;
  }
  Kick();
}

void Engine::SetOnDemand(bool on) {
  {
    std::lock_guard lock(mu_);
    o_.OnDemand = on;
  }
  Kick();
}

void Engine::ConfirmDeletes(const std::string& root) {
  {
    std::lock_guard lock(mu_);
    confirmed_.insert(root);
  }
  Kick();
}

bool Engine::allowMassDelete(const std::string& root) {
  std::lock_guard lock(mu_);
  // erase returns the count removed, so a confirmation is consumed by the first check that sees
  // it.
  return confirmed_.erase(root) > 0;
}

std::vector<Folder> Engine::Folders() {
  std::lock_guard lock(mu_);
  return folders_;
}

std::vector<std::string> Engine::excludes() {
  std::lock_guard lock(mu_);
  return exclude_;
}

bool Engine::onDemandOn() {
  std::lock_guard lock(mu_);
  return o_.OnDemand;
}

::tarnwell::syncer::Status Engine::Status() {
  std::lock_guard lock(mu_);
  ::tarnwell::syncer::Status s = status_;
  s.Folders = folderStates();
  return s;
}

void Engine::Between(const std::function<void()>& fn) {
  std::lock_guard passLock(pass_);
  fn();
}

void Engine::busy(const std::string& root, const std::string& path) {
  bool added = false;
  {
    std::lock_guard lock(mu_);
    // Outside a run inUse_ is empty and nothing is recorded. The set also limits the log line to
    // once per file per run.
    if (inUse_) added = inUse_->insert(root + "/" + path).second;
  }
  if (added) log().info("in use by another app, skipped for now", {{"root", root}, {"path", path}});
}

void Engine::block(const std::string& root, const std::string& path, int64_t size, int64_t mtime,
                   const std::string&) {
  bool added;
  {
    std::lock_guard lock(mu_);
    // insert_or_assign reports true only for a new path; a known path gets its size and time
    // updated without a new log line.
    added = blocked_[root].insert_or_assign(path, localFile{size, mtime, ""}).second;
  }
  if (added) log().info("blocked by Windows, skipped", {{"root", root}, {"path", path}});
}

bool Engine::isBlocked(const std::string& root, const std::string& path, int64_t size, int64_t mtime,
                       const std::string&) {
  std::lock_guard lock(mu_);
  auto r = blocked_.find(root);
  if (r == blocked_.end()) return false;
  auto f = r->second.find(path);
  // A match needs the same size and time, so a file changed since it was blocked is tried again.
  return f != r->second.end() && f->second.Size == size && f->second.MTime == mtime;
}

void Engine::setStatus(const std::function<void(::tarnwell::syncer::Status&)>& change) {
  ::tarnwell::syncer::Status copy;
  {
    std::lock_guard lock(mu_);
    change(status_);
    status_.Folders = folderStates();
    copy = status_;
  }
  // The callback runs outside mu_ with a copy, so it may call Status() or other locking methods
  // without deadlock.
  if (o_.OnStatus) o_.OnStatus(copy);
}

void Engine::setFolder(const std::string& root, const std::string& state, const std::string& error) {
  {
    std::lock_guard lock(mu_);
    fstate_[root] = FolderState{.Root = root, .State = state, .Error = error};
  }
  setStatus([](::tarnwell::syncer::Status&) {});
}

void Engine::progress(int n) {
  // Pending never drops below zero: 3 pending minus 5 done gives 0.
  setStatus([n](::tarnwell::syncer::Status& s) { s.Pending = std::max(s.Pending - n, 0); });
}

void Engine::working(const std::string& root, const std::string& path) {
  setStatus([&](::tarnwell::syncer::Status& s) { s.Current = root + "/" + path; });
}

std::vector<FolderState> Engine::folderStates() {
  std::vector<FolderState> out;
  out.reserve(folders_.size());
  for (const auto& f : folders_) {
    FolderState st;
    if (auto it = fstate_.find(f.Root); it != fstate_.end()) {
      st = it->second;
    } else {
      st = FolderState{.Root = f.Root, .State = "waiting"};
    }
    // A folder synced but marked dirty since shows "pending"; other states show as they are.
    if (st.State == "synced" && dirty_.count(f.Root)) st.State = "pending";
    if (auto b = blocked_.find(f.Root); b != blocked_.end() && !b->second.empty()) {
      st.Blocked = static_cast<int>(b->second.size());
      st.BlockedFiles.clear();
      for (const auto& [path, file] : b->second) {  // a std::map: already sorted
        if (st.BlockedFiles.size() == kMaxBlockedFiles) break;
        st.BlockedFiles.push_back(path);
      }
    }
    out.push_back(std::move(st));
  }
  return out;
}

void Engine::parallel(int n, const std::function<void(int)>& task) {
  if (n <= 0) return;
  // A fixed set of workers taking indexes in order behaves like one task per index behind a
  // semaphore of Workers slots, without a thread per task.
  std::atomic<int> next{0};
  // With n = 3 and 64 Workers only 3 threads start. The captured locals stay valid because
  // group.wait returns only after every worker has finished.
  int workers = std::min(n, o_.Workers);
  TaskGroup group;
  for (int w = 0; w < workers; ++w) {
    group.spawn([&] {
      for (int i = next++; i < n; i = next++) task(i);
    });
  }
  group.wait();
}

void Engine::meter(const Context& ctx) {
  Ticker ticker(clock(), 2s);
  int64_t prev = transferred.load();
  double average = 0;
  TimePoint markTime = clock().now();
  int64_t markBytes = prev;
  while (ticker.wait(ctx)) {
    int64_t now = transferred.load();
    int64_t bytes = now - prev;
    prev = now;
    // Ticks are 2 s apart, so bytes × 0.5 is bytes per second, smoothed with weight 0.2. At a
    // steady 4 MB per tick the first value is 0.4 MB/s, and it rises toward 2 MB/s.
    average = 0.8 * average + 0.2 * (static_cast<double>(bytes) * 0.5);
    bool syncing;
    int64_t speed;
    {
      std::lock_guard lock(mu_);
      syncing = status_.State == "syncing";
      speed = status_.Speed;
    }
    int64_t next = static_cast<int64_t>(average);
    if (!syncing || next < 1024) next = 0;
    // The status is only republished when the shown speed changes.
    if (next != speed) setStatus([next](::tarnwell::syncer::Status& s) { s.Speed = next; });

    TimePoint t = clock().now();
    if (t - markTime >= 60s) {
      // Every 60 s the bytes moved are logged. 120 MiB in 60 s logs MB 120 and "2.00" MB/s.
      // Status() is called outside mu_ because it takes mu_ itself.
      int64_t moved = now - markBytes;
      if (moved > 0) {
        double secs = std::chrono::duration<double>(t - markTime).count();
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.2f", static_cast<double>(moved) / 1048576.0 / secs);
        log().info("transfer",
                   {{"MB", moved / 1048576}, {"MB/s", std::string(rate)}, {"left", Status().Pending}});
      }
      markTime = t;
      markBytes = now;
    }
  }
}

}  // namespace tarnwell::syncer
