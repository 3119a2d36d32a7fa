/*
 * Implements the journal coordinator on top of the box store and the local index. Commit numbers
 * the next batch of this device, builds one operation per change whose bases are the path's
 * current heads, writes the batch file to the box, then records the number and applies each
 * operation to the local heads. Pull refreshes the heartbeat, walks every device folder, applies
 * each unread batch in ascending order and advances the read map after each one, then returns the
 * winner of every path it touched. Head states live in jheads rows as JSON; the read map and this
 * device's own number live in the key/value table under "journal.read" and "journal.seq".
 */
#include "syncer/journal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "box/path.h"

namespace tarnwell::syncer {

namespace {

constexpr const char* kJournalDir = "meta/journal";
constexpr const char* kDevicesDir = "meta/devices";
constexpr Duration kHeartbeatEvery = std::chrono::seconds(600);

// Pads the number to 12 digits, e.g. device "d1" and seq 7 give
// "meta/journal/d1/000000000007.json", the only form batchNumber accepts.
std::string batchPath(const std::string& device, int64_t seq) {
  char num[32];
  std::snprintf(num, sizeof num, "%012" PRId64, seq);
  return std::string(kJournalDir) + "/" + device + "/" + num + ".json";
}

// The batch number of a file name "<12 digits>.json", or -1 for any other name (temporary files
// of an unfinished write, 11 or 13 digits, signs, blanks).
int64_t batchNumber(std::string_view name) {
  // 17 is 12 digits plus the 5 characters of ".json"; twelve digits are at most 999999999999, so n
  // cannot overflow int64_t.
  if (name.size() != 17 || name.substr(12) != ".json") return -1;
  int64_t n = 0;
  for (char c : name.substr(0, 12)) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The read map: device ID -> last applied batch. Anything unreadable counts as empty.
Json readMap(Index& idx) {
  auto j = parseJson(idx.Get("journal.read"));
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

// A missing or non-integer entry counts as 0, so every batch of that device numbered above 0 is
// still to be read.
int64_t readEntry(const Json& read, const std::string& device) {
  auto it = read.find(device);
  if (it == read.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

}  // namespace

Json toJson(const jop& op) {
  Json j = Json::object();
  j["rev"] = op.Rev;
  j["root"] = op.Root;
  j["path"] = op.Path;
  if (!op.Bases.empty()) j["bases"] = op.Bases;
  putOmitEmpty(j, "hash", op.Hash);
  j["size"] = op.Size;
  j["mtime"] = op.MTime;
  putOmitEmpty(j, "deleted", op.Deleted);
  j["time"] = op.Time;
  return j;
}

Result<void> fromJson(const Json& j, jop& op) {
  TRY(expectObject(j, "operation"));
  TRY(readField(j, "rev", op.Rev));
  TRY(readField(j, "root", op.Root));
  TRY(readField(j, "path", op.Path));
  TRY(readList(j, "bases", op.Bases));
  TRY(readField(j, "hash", op.Hash));
  TRY(readField(j, "size", op.Size));
  TRY(readField(j, "mtime", op.MTime));
  TRY(readField(j, "deleted", op.Deleted));
  TRY(readField(j, "time", op.Time));
  return {};
}

Json toJson(const jbatch& b) {
  Json ops = Json::array();
  for (const auto& op : b.Ops) ops.push_back(toJson(op));
  Json j = Json::object();
  j["device"] = b.Device;
  j["seq"] = b.Seq;
  j["ops"] = std::move(ops);
  return j;
}

Result<void> fromJson(const Json& j, jbatch& b) {
  TRY(expectObject(j, "batch"));
  TRY(readField(j, "device", b.Device));
  TRY(readField(j, "seq", b.Seq));
  TRY(readList(j, "ops", b.Ops));
  return {};
}

Json toJson(const headState& h) {
  Json heads = Json::array();
  for (const auto& e : h.Heads) heads.push_back(proto::toJson(e));
  Json j = Json::object();
  j["heads"] = std::move(heads);
  if (!h.Superseded.empty()) j["superseded"] = h.Superseded;
  return j;
}

Result<void> fromJson(const Json& j, headState& h) {
  TRY(expectObject(j, "head state"));
  TRY(readList(j, "heads", h.Heads));
  TRY(readList(j, "superseded", h.Superseded));
  return {};
}

// Used as the ordering of stable_sort in current, so it must stay a strict ordering. Example: an
// edit at Time 5 beats a deletion at Time 9; two edits at equal Time from one device compare their
// Rev strings.
bool beats(const proto::Entry& a, const proto::Entry& b) {
  if (a.Deleted != b.Deleted) return !a.Deleted;
  if (a.Time != b.Time) return a.Time > b.Time;
  if (a.Device == b.Device) return a.Rev > b.Rev;
  return a.Device > b.Device;
}

// heads must be non-empty, as front() is read unconditionally. Other heads with the winner's
// Deleted flag and Hash are left out of Losers, and each loser's own Losers are cleared.
proto::Entry current(const std::vector<proto::Entry>& heads) {
  std::vector<proto::Entry> sorted = heads;
  std::stable_sort(sorted.begin(), sorted.end(), beats);
  proto::Entry winner = sorted.front();
  winner.Losers.clear();
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].Deleted == winner.Deleted && sorted[i].Hash == winner.Hash) continue;
    proto::Entry loser = sorted[i];
    loser.Losers.clear();
    winner.Losers.push_back(std::move(loser));
  }
  return winner;
}

Journal::Journal(std::shared_ptr<box::Store> store, std::shared_ptr<Index> idx, std::string device,
                 std::string name, std::string platform, Clock* clock)
    : store_(std::move(store)),
      idx_(std::move(idx)),
      device_(std::move(device)),
      name_(std::move(name)),
      platform_(std::move(platform)),
      clock_(clock ? clock : &systemClock()) {}

std::shared_ptr<Journal> NewJournal(std::shared_ptr<box::Store> store, std::shared_ptr<Index> idx,
                                    std::string device, std::string name, std::string platform,
                                    Clock* clock) {
  return std::make_shared<Journal>(std::move(store), std::move(idx), std::move(device), std::move(name),
                                   std::move(platform), clock);
}

// A path without a jheads row yields an empty head state; unparsable JSON or fields fail instead.
Result<headState> Journal::loadHeads(const std::string& root, const std::string& path) {
  auto row = TRY(idx_->jhead(root, path));
  headState h;
  if (!row) return h;
  Json j = TRY(parseJson(*row));
  TRY(fromJson(j, h));
  return h;
}

// Adds the operation's bases to Superseded, then drops the heads it replaces and any earlier copy
// of itself, so applying the same operation twice changes nothing. Example: heads {A}, operation B
// with bases [A] leaves Superseded [A] and heads {B}.
Result<void> Journal::apply(const jop& op, const std::string& device) {
  headState h = TRY(loadHeads(op.Root, op.Path));
  for (const auto& b : op.Bases) {
    if (!contains(h.Superseded, b)) h.Superseded.push_back(b);
  }
  std::erase_if(h.Heads, [&](const proto::Entry& e) { return e.Rev == op.Rev || contains(op.Bases, e.Rev); });
  // An operation already replaced by one applied earlier (batches of different devices arrive in
  // any order) does not become a head.
  if (!contains(h.Superseded, op.Rev)) {
    h.Heads.push_back(proto::Entry{.Root = op.Root,
                                   .Path = op.Path,
                                   .Rev = op.Rev,
                                   .Hash = op.Hash,
                                   .Size = op.Size,
                                   .MTime = op.MTime,
                                   .Deleted = op.Deleted,
                                   .Device = device,
                                   .Time = op.Time});
  }
  return idx_->setJhead(op.Root, op.Path, dumpJson(toJson(h)));
}

Result<void> Journal::storeReadMap(const Json& read) { return idx_->Set("journal.read", dumpJson(read)); }

// The first call always writes, because lastAlive_ starts at its default value; a failed write
// leaves lastAlive_ unchanged, so the next Pull tries again.
void Journal::heartbeat(const Context& ctx) {
  TimePoint now = clock_->now();
  if (lastAlive_ != TimePoint{} && now - lastAlive_ < kHeartbeatEvery) return;
  proto::Device d{.ID = device_, .Name = name_, .Platform = platform_, .LastSeen = unixMillis(now)};
  if (box::WriteFile(ctx, *store_, std::string(kDevicesDir) + "/" + device_ + ".json", proto::encode(d))) {
    lastAlive_ = now;
  }
}

Result<proto::PullResult> Journal::Pull(const Context& ctx, const std::string&) {
  std::lock_guard lock(mu_);
  heartbeat(ctx);
  Json read = readMap(*idx_);
  // A listing failure ends Pull before any batch of this round is applied.
  auto devices = TRY(store_->List(ctx, kJournalDir));
  std::set<std::pair<std::string, std::string>> touched;
  for (const auto& dev : devices) {
    if (!dev.IsDir || dev.Name == "." || dev.Name == "..") continue;
    const std::string& device = dev.Name;
    auto files = TRY(store_->List(ctx, std::string(kJournalDir) + "/" + device));
    int64_t done = readEntry(read, device);
    std::vector<int64_t> todo;
    for (const auto& f : files) {
      int64_t n = batchNumber(f.Name);
      // Names outside the batch form give -1 and are never below done, so they are skipped along
      // with batches already applied.
      if (!f.IsDir && n > done) todo.push_back(n);
    }
    std::sort(todo.begin(), todo.end());
    // One batch at a time, so a long series never sits in memory at once.
    for (int64_t seq : todo) {
      TRY(ctx.check());
      std::string text = TRY(box::ReadFile(ctx, *store_, batchPath(device, seq)));
      jbatch batch;
      auto parsed = parseJson(text);
      // Unparsable text and bad fields both end Pull with the device and number in the error; the
      // read map still holds the previous batch, so the next Pull retries this one.
      Result<void> ok = parsed ? fromJson(*parsed, batch) : Result<void>(fail(parsed.error()));
      if (!ok) {
        return fail(Error::wrap("journal " + device + "/" + std::to_string(seq), ok.error()));
      }
      for (const auto& op : batch.Ops) {
        TRY(apply(op, device));
        touched.emplace(op.Root, op.Path);
      }
      // Saving the read map after each batch means a failure later in the loop does not replay
      // batches already applied.
      read[device] = seq;
      TRY(storeReadMap(read));
    }
  }
  proto::PullResult out;
  // The set lists each path once however many operations touched it; a path can end with no heads
  // when its only operation had already been superseded, and yields no entry then.
  for (const auto& [root, path] : touched) {
    headState h = TRY(loadHeads(root, path));
    if (!h.Heads.empty()) out.entries.push_back(current(h.Heads));
  }
  return out;
}

Result<std::vector<proto::CommitResult>> Journal::Commit(const Context& ctx,
                                                         const std::vector<proto::Change>& changes) {
  // No batch file is written for an empty list, and the lock is not taken.
  if (changes.empty()) return std::vector<proto::CommitResult>{};
  std::lock_guard lock(mu_);
  Json read = readMap(*idx_);
  int64_t seq = 0;
  {
    std::string s = idx_->Get("journal.seq");
    char* end = nullptr;
    long long v = s.empty() ? 0 : std::strtoll(s.c_str(), &end, 10);
    // A value that is not wholly a positive decimal number counts as 0.
    if (!s.empty() && end && *end == '\0' && v > 0) seq = v;
  }
  // The next number exceeds both this device's stored number and its read-map entry, e.g. seq 4
  // and read entry 6 give batch 7.
  int64_t n = std::max(seq, readEntry(read, device_)) + 1;
  int64_t now = unixMillis(clock_->now());

  jbatch batch{.Device = device_, .Seq = n};
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& c = changes[i];
    headState h = TRY(loadHeads(c.Root, c.Path));
    // Example: device "d1", batch 7, third change gives Rev "d1:7.2".
    jop op{.Rev = device_ + ":" + std::to_string(n) + "." + std::to_string(i),
           .Root = c.Root,
           .Path = c.Path,
           .Hash = c.Hash,
           .Size = c.Size,
           .MTime = c.MTime,
           .Deleted = c.Deleted,
           .Time = now};
    // Every current head becomes a base, so the new version replaces all concurrent versions this
    // computer knows of.
    for (const auto& head : h.Heads) op.Bases.push_back(head.Rev);
    // BaseRev is added only when it is neither a head already listed nor already superseded.
    if (!c.BaseRev.empty() && !contains(op.Bases, c.BaseRev) && !contains(h.Superseded, c.BaseRev)) {
      op.Bases.push_back(c.BaseRev);
    }
    batch.Ops.push_back(std::move(op));
  }

  // The batch is written before the local number and read map change, so a failed write leaves
  // both untouched and the same number is used on the next Commit.
  TRY(box::WriteFile(ctx, *store_, batchPath(device_, n), dumpJson(toJson(batch))));
  TRY(idx_->Set("journal.seq", std::to_string(n)));
  // Marks this device's own batch as read, so Pull does not apply it again.
  read[device_] = n;
  TRY(storeReadMap(read));

  std::vector<proto::CommitResult> results;
  results.reserve(batch.Ops.size());
  // Local heads change only after the batch is on the box; the returned entries mirror the
  // operations in order.
  for (const auto& op : batch.Ops) {
    TRY(apply(op, device_));
    results.push_back(proto::CommitResult{.Entry = proto::Entry{.Root = op.Root,
                                                                .Path = op.Path,
                                                                .Rev = op.Rev,
                                                                .Hash = op.Hash,
                                                                .Size = op.Size,
                                                                .MTime = op.MTime,
                                                                .Deleted = op.Deleted,
                                                                .Device = device_,
                                                                .Time = op.Time}});
  }
  return results;
}

// Runs without mu_; unreadable or undecodable heartbeat files and those without an ID are skipped
// rather than failing the call.
Result<std::vector<proto::Device>> Journal::Devices(const Context& ctx) {
  auto files = TRY(store_->List(ctx, kDevicesDir));
  std::vector<proto::Device> out;
  for (const auto& f : files) {
    if (f.IsDir || f.Name.size() < 5 || f.Name.compare(f.Name.size() - 5, 5, ".json") != 0) continue;
    auto text = box::ReadFile(ctx, *store_, std::string(kDevicesDir) + "/" + f.Name);
    if (!text) continue;
    auto d = proto::decode<proto::Device>(*text);
    if (!d || d->ID.empty()) continue;
    d->Current = d->ID == device_;
    out.push_back(std::move(*d));
  }
  // Most recently seen first; devices with equal LastSeen keep their listing order.
  std::stable_sort(out.begin(), out.end(),
                   [](const proto::Device& a, const proto::Device& b) { return a.LastSeen > b.LastSeen; });
  return out;
}

Result<void> Journal::RemoveDevice(const Context& ctx, const std::string& id) {
  // The ID names a file of its own folder, never a path elsewhere on the drive.
  if (id.empty() || id.find_first_of("/\\") != std::string::npos || id == "." || id == "..") {
    return fail("remove device: invalid device ID " + quote(id));
  }
  return store_->Remove(ctx, std::string(kDevicesDir) + "/" + id + ".json");
}

// The result of sleep is discarded, so an ended ctx only shortens the wait.
void Journal::Wait(const Context& ctx) { (void)clock_->sleep(ctx, poll_); }

}  // namespace tarnwell::syncer
