/*
 * Keeps an in-memory table of the present entry for each (root, path) pair and a sequence number
 * per pair, all under one mutex. Commit accepts each change whose base revision matches the stored
 * one and stamps it with the next counter value, both as revision "rN" and as its sequence. Pull
 * returns the entries whose sequence is above the numeric cursor and hands back the counter as the
 * next cursor. failAfter and beforeCommit let a test inject failures or races.
 */
#include "support/testcoord.h"

namespace tarnwell {

Result<std::vector<proto::CommitResult>> TestCoordinator::Commit(const Context& ctx,
                                                                 const std::vector<proto::Change>& changes) {
  // Runs before mu_ is taken, so the hook may itself call Commit or current without deadlocking on
  // the non-recursive mutex.
  if (beforeCommit) beforeCommit();
  TRY(ctx.check());
  std::lock_guard lock(mu_);
  // -1 means no limit. With failAfter(1), the next call counts down to 0 and succeeds, and every
  // call after it fails before anything is recorded in commits_.
  if (failAfter_ == 0) return fail("service unavailable");
  if (failAfter_ > 0) --failAfter_;
  commits_.push_back(changes);
  std::vector<proto::CommitResult> out;
  for (const auto& c : changes) {
    auto key = std::make_pair(c.Root, c.Path);
    auto it = entries_.find(key);
    std::string currentRev = it == entries_.end() ? "" : it->second.Rev;
    // An unknown path takes any base revision, but a known one must match exactly. For example,
    // stored r3 with base r2 gives a conflict carrying r3 as Current.
    if (c.BaseRev != currentRev && it != entries_.end()) {
      out.push_back(proto::CommitResult{.Conflict = true, .Current = it->second});
      continue;
    }
    ++counter_;
    // A deletion keeps no hash, size or mtime.
    proto::Entry e{.Root = c.Root,
                   .Path = c.Path,
                   .Rev = "r" + std::to_string(counter_),
                   .Hash = c.Deleted ? "" : c.Hash,
                   .Size = c.Deleted ? 0 : c.Size,
                   .MTime = c.Deleted ? 0 : c.MTime,
                   .Deleted = c.Deleted,
                   .Device = "test",
                   .Time = counter_};
    entries_[key] = e;
    // A later commit to the same pair overwrites its sequence, so Pull sends only the newest
    // version of each path.
    seq_[key] = counter_;
    out.push_back(proto::CommitResult{.Entry = e});
  }
  return out;
}

Result<std::vector<proto::Device>> TestCoordinator::Devices(const Context&) {
  return std::vector<proto::Device>{};
}

Result<proto::PullResult> TestCoordinator::Pull(const Context& ctx, const std::string& cursor) {
  TRY(ctx.check());
  std::lock_guard lock(mu_);
  // An empty cursor pulls everything. Any other cursor must be a number, because std::stoll throws
  // otherwise.
  int64_t from = cursor.empty() ? 0 : std::stoll(cursor);
  proto::PullResult r;
  for (const auto& [key, seq] : seq_) {
    if (seq > from) r.entries.push_back(entries_.at(key));
  }
  r.next = std::to_string(counter_);
  return r;
}

void TestCoordinator::Wait(const Context& ctx) { ctx.wait(); }

std::vector<std::vector<proto::Change>> TestCoordinator::commits() {
  std::lock_guard lock(mu_);
  return commits_;
}

std::optional<proto::Entry> TestCoordinator::current(const std::string& root, const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = entries_.find({root, path});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void TestCoordinator::failAfter(int n) {
  std::lock_guard lock(mu_);
  failAfter_ = n;
}

}  // namespace tarnwell
