// Randomized convergence of several computers on one drive; see runConvergence.
#include "support/converge.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/computers.h"

namespace tarnwell {
namespace {

class World {
 public:
  World(uint64_t seed, bool journals) : rng_(seed), seed_(seed), drive_(journals) {
    int n = 2 + static_cast<int>(seed % 2);
    for (int i = 0; i < n; ++i) pcs_.push_back(drive_.computer(std::string(1, char('A' + i))));
  }

  // One computer's user does something to its folder.
  void act(Computer& pc) {
    auto files = pc.files();
    std::vector<std::string> paths;
    for (auto& [p, c] : files) paths.push_back(p);
    int op = pick(paths.empty() ? 1 : 6);
    auto any = [&] { return paths[pick(static_cast<int>(paths.size()))]; };
    switch (op) {
      case 0: {  // create
        std::string p = freshPath();
        pc.write(p, content(pc));
        break;
      }
      case 1: {  // edit
        std::string p = any();
        dropped_.insert(files[p]);
        pc.write(p, content(pc));
        break;
      }
      case 2: {  // delete
        std::string p = any();
        dropped_.insert(files[p]);
        pc.remove(p);
        break;
      }
      case 3: {  // rename or move into a new folder
        std::string p = any();
        std::string to = freshPath();
        pc.write(to, files[p]);
        pc.remove(p);
        break;
      }
      case 4: {  // the same edit on every computer that has the file
        std::string p = any();
        std::string c = content(pc);
        for (auto& other : pcs_) {
          if (other->exists(p)) {
            dropped_.insert(other->read(p));
            other->write(p, c);
          }
        }
        break;
      }
      case 5: {  // different edits of one file on two computers
        std::string p = any();
        for (auto& other : pcs_) {
          if (other->exists(p)) {
            dropped_.insert(other->read(p));
            other->write(p, content(*other));
          }
        }
        break;
      }
    }
  }

  void sync(Computer& pc) {
    for (auto& [p, c] : pc.files()) held_.insert(c);
    auto r = pc.sync();
    ASSERT_TRUE(r.has_value()) << "seed " << seed_ << ", computer " << pc.name << ": " << r.error().message();
  }

  void run() {
    int rounds = 3 + pick(4);
    for (int round = 0; round < rounds; ++round) {
      for (auto& pc : pcs_) {
        int ops = pick(4);
        for (int i = 0; i < ops; ++i) act(*pc);
      }
      for (auto& pc : pcs_) {
        if (pick(3) > 0) {
          sync(*pc);
          if (testing::Test::HasFatalFailure()) return;
        }
      }
    }
    // Sync until a whole round changes nothing.
    for (int round = 0; round < 8; ++round) {
      size_t commits = drive_.changeCount();
      for (auto& pc : pcs_) {
        sync(*pc);
        if (testing::Test::HasFatalFailure()) return;
      }
      if (drive_.changeCount() == commits && round > 0) break;
    }
    auto want = pcs_[0]->files();
    for (auto& pc : pcs_) {
      EXPECT_EQ(pc->files(), want) << "seed " << seed_ << ": computer " << pc->name << " differs from A";
    }
    std::set<std::string> present;
    for (auto& [p, c] : want) present.insert(c);
    for (const auto& c : held_) {
      EXPECT_TRUE(present.count(c) || dropped_.count(c))
          << "seed " << seed_ << ": content " << c << " was lost";
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  std::string freshPath() {
    static const char* dirs[] = {"", "a/", "b/", "a/deep/", "new"};
    std::string d = dirs[pick(5)];
    if (d == "new") d = "n" + std::to_string(next_++) + "/";
    return d + "f" + std::to_string(next_++) + ".txt";
  }
  std::string content(Computer& pc) {
    return "s" + std::to_string(seed_) + "-" + pc.name + "-" + std::to_string(next_++);
  }

  std::mt19937_64 rng_;
  uint64_t seed_;
  int next_ = 0;
  Drive drive_;
  std::vector<std::unique_ptr<Computer>> pcs_;
  std::set<std::string> held_;     // contents present on a computer when it ran a pass
  std::set<std::string> dropped_;  // contents a user replaced or deleted
};

}  // namespace

void runConvergence(uint64_t first, uint64_t count, bool journals) {
  for (uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with TARNWELL_SEEDS=" + std::to_string(seed) +
                 ":1)");
    World w(seed, journals);
    w.run();
    if (testing::Test::HasFailure()) return;
  }
}

std::pair<uint64_t, uint64_t> seedsFromEnv(uint64_t first, uint64_t count) {
  if (const char* v = std::getenv("TARNWELL_SEEDS")) {
    std::string t(v);
    auto colon = t.find(':');
    first = std::stoull(t.substr(0, colon));
    if (colon != std::string::npos) count = std::stoull(t.substr(colon + 1));
  }
  return {first, count};
}

}  // namespace tarnwell
