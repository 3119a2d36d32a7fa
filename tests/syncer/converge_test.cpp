/*
 * Runs the randomized convergence check over the seed range from seedsFromEnv, once as is and once
 * with journals set to true.
 */
#include "support/converge.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(Converge, RandomChangesEndTheSameEverywhereWithoutLosingContent) {
  auto [first, count] = seedsFromEnv(1, 300);
  runConvergence(first, count);
}

TEST(Converge, TheSameWithEveryComputerOnItsOwnJournal) {
  auto [first, count] = seedsFromEnv(1, 200);
  runConvergence(first, count, /*journals=*/true);
}

}  // namespace
}  // namespace tarnwell
