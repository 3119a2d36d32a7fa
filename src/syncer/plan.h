// What one folder sync will do: built by the reconciliation of the three views, carried out by
// the execution step.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloudfiles/states.h"
#include "proto/records.h"
#include "syncer/index.h"

namespace tarnwell::syncer {

struct plan {
  std::vector<proto::Change> commits;                  // changes to publish, in path order
  std::unordered_map<std::string, localFile> uploads;  // contents to put on the box first
  std::vector<proto::Entry> downloads;                 // remote versions to bring to the disk
  std::vector<proto::Entry> deletes;                   // remote deletions to apply to the disk
  // Paths of `deletes` that have a base but no remote entry at all: their base row goes.
  std::unordered_set<std::string> orphans;
  bool od = false;                                            // the folder is served on demand
  std::unordered_map<std::string, cloudfiles::State> states;  // cloud state per scanned file
  std::vector<std::string> track;                             // in-sync files to mark in sync (on demand)
  std::vector<std::string> free;                              // files to dehydrate (on demand)
  std::vector<std::string> keep;                              // files to hydrate (on demand)

  // The number of commits that are deletions.
  int localDeletes() const;
};

// Local deletions wait for the user's confirmation. Tested by identity: ErrorKind::ManyDeletes.
inline const Error ErrManyDeletes{"many files were removed", ErrorKind::ManyDeletes};

// The name of a conflict copy of `original` made on the device `device`: "dir/base (device).ext",
// then "dir/base (device 2).ext" and so on, the first that `taken` says is free. Characters that
// Windows refuses in names become "-" in the device label.
std::string conflictName(const std::string& original, const std::string& device,
                         const std::function<bool(const std::string&)>& taken);

}  // namespace tarnwell::syncer
