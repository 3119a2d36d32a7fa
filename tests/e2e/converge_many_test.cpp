// The long run of the randomized convergence test: thousands of seeds.
#include <gtest/gtest.h>

#include "support/converge.h"

namespace tarnwell {
namespace {

TEST(ConvergeMany, ThousandsOfSeeds) {
  auto [first, count] = seedsFromEnv(1000, 2000);
  runConvergence(first, count);
}

TEST(ConvergeMany, ThousandsOfSeedsOnJournals) {
  auto [first, count] = seedsFromEnv(5000, 1000);
  runConvergence(first, count, /*journals=*/true);
}

}  // namespace
}  // namespace tarnwell
