// The engine's view of whoever coordinates the computers of a drive: the account service or
// the journal on the box.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "proto/records.h"

namespace tarnwell::proto {

struct PullResult {
  std::vector<Entry> entries;
  std::string next;  // the cursor to pull from next time
};

// Implementations are safe for concurrent use by multiple threads.
class Coordinator {
 public:
  virtual ~Coordinator() = default;

  // Proposes a batch of changes (the engine sends at most 100). Returns exactly one result per
  // change, in the same order. An accepted change has Conflict false and `entry` filled with the
  // new version (Root, Path, Hash, Size, MTime, Deleted as in the change, a new Rev, Device and
  // Time). A refused change has Conflict true and Current set to the coordinator's present
  // version of the path. An empty batch yields no results and no other effect. On error the
  // caller may not assume that any change was accepted.
  virtual Result<std::vector<CommitResult>> Commit(const Context& ctx, const std::vector<Change>& changes) = 0;

  // The computers that use the drive, with Current set on the calling one.
  virtual Result<std::vector<Device>> Devices(const Context& ctx) = 0;

  // The current version (the winner) of every path that changed since `cursor`, in no
  // particular order; a winner's Losers are the concurrent versions that lost and differ from
  // it. The cursor is opaque to the caller, which starts with "" and pulls again with the
  // returned cursor until it comes back unchanged or no entries come. A coordinator that
  // returns all news at once returns "" as the next cursor.
  virtual Result<PullResult> Pull(const Context& ctx, const std::string& cursor) = 0;

  // Returns when there may be news (a notification, the end of a poll period) or when ctx ends.
  virtual void Wait(const Context& ctx) = 0;
};

}  // namespace tarnwell::proto
