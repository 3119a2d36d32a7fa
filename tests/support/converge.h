// Randomized convergence: two or three computers change one drive between passes (creates,
// edits, deletions, renames, moves into new folders, identical and different concurrent edits),
// then sync until nothing changes. Every folder must end with the same files; no content that a
// computer held when it ran a pass may be lost unless a user replaced or deleted it; no run may
// fail. Each seed is reproducible and named on failure.
#pragma once

#include <cstdint>
#include <utility>

namespace tarnwell {

// Runs the seeds first .. first+count-1, stopping at the first that fails. With `journals`
// every computer coordinates through its own box journal, else through one test coordinator.
void runConvergence(uint64_t first, uint64_t count, bool journals = false);

// The seeds to run: TARNWELL_SEEDS=<first>:<count> when set, else the given ones.
std::pair<uint64_t, uint64_t> seedsFromEnv(uint64_t first, uint64_t count);

}  // namespace tarnwell
