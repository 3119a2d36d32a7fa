// The box journal: how computers that share a Storage Box coordinate without an account
// service. Each computer appends its accepted changes to its own numbered series of batch files
// on the box ("meta/journal/<device>/<12 digits>.json"), replays the other series into a local
// table of heads per path, and derives each path's current version from its heads with a fixed
// rule, so that every computer reaches the same winner without talking to the others. Each
// computer also keeps a heartbeat file ("meta/devices/<device>.json").
//
// The file formats are read by every computer of the drive: their keys must not change.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "box/store.h"
#include "proto/coordinator.h"
#include "syncer/index.h"

namespace tarnwell::syncer {

// One operation of a batch file.
struct jop {
  std::string Rev;  // "<device>:<batch>.<index in batch>"
  std::string Root;
  std::string Path;
  std::vector<std::string> Bases;  // the revisions this version replaces
  std::string Hash;
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix ms
  bool Deleted = false;
  int64_t Time = 0;  // commit time of the batch, Unix ms (writer's clock)
};

// One batch file.
struct jbatch {
  std::string Device;
  int64_t Seq = 0;
  std::vector<jop> Ops;
};

// The local head state of one path (a jheads row).
struct headState {
  std::vector<proto::Entry> Heads;      // versions no other known version replaces
  std::vector<std::string> Superseded;  // every revision some applied operation replaced
};

Json toJson(const jop& op);
Json toJson(const jbatch& b);
Json toJson(const headState& h);
Result<void> fromJson(const Json& j, jop& op);
Result<void> fromJson(const Json& j, jbatch& b);
Result<void> fromJson(const Json& j, headState& h);

// Whether version a beats version b: an edit beats a deletion, then the later Time, then (same
// device) the greater Rev, then the greater Device, comparing bytes.
bool beats(const proto::Entry& a, const proto::Entry& b);
// The winner among a non-empty list of heads, with the differing others as its Losers.
proto::Entry current(const std::vector<proto::Entry>& heads);

// A Coordinator over the drive. Pull and Commit exclude each other (they hold `mu_` for their
// whole run); Devices, RemoveDevice and Wait do not. Safe for concurrent use by multiple threads.
class Journal final : public proto::Coordinator {
 public:
  Journal(std::shared_ptr<box::Store> store, std::shared_ptr<Index> idx, std::string device, std::string name,
          std::string platform, Clock* clock = nullptr);

  Result<std::vector<proto::CommitResult>> Commit(const Context& ctx,
                                                  const std::vector<proto::Change>& changes) override;
  Result<std::vector<proto::Device>> Devices(const Context& ctx) override;
  // Always returns the empty cursor: every news is returned at once.
  Result<proto::PullResult> Pull(const Context& ctx, const std::string& cursor) override;
  // Returns when the poll period (30 s) has passed or ctx ends.
  void Wait(const Context& ctx) override;

  // Removes a device's heartbeat file; its batches stay.
  Result<void> RemoveDevice(const Context& ctx, const std::string& id);

  void setPoll(Duration d) { poll_ = d; }

 private:
  // Applies one operation from `device`'s series to the path's head state.
  Result<void> apply(const jop& op, const std::string& device);
  Result<headState> loadHeads(const std::string& root, const std::string& path);
  // Writes the heartbeat unless one was written less than 600 s ago. REQUIRES: mu_ held.
  void heartbeat(const Context& ctx);
  Result<void> storeReadMap(const Json& read);

  std::shared_ptr<box::Store> store_;
  std::shared_ptr<Index> idx_;
  const std::string device_;
  const std::string name_;
  const std::string platform_;
  Clock* clock_;
  Duration poll_ = std::chrono::seconds(30);

  std::mutex mu_;          // held by Pull and Commit
  TimePoint lastAlive_{};  // guarded by mu_
};

// NewJournal with the default poll period of 30 seconds.
std::shared_ptr<Journal> NewJournal(std::shared_ptr<box::Store> store, std::shared_ptr<Index> idx,
                                    std::string device, std::string name, std::string platform,
                                    Clock* clock = nullptr);

}  // namespace tarnwell::syncer
