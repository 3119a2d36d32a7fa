// A coordinator for tests that keeps the account service's contract the way a server would: a
// revision counter, a refused change (with the present version as Current) when its base
// revision is not the current one, and no losers.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "proto/coordinator.h"

namespace tarnwell {

class TestCoordinator : public proto::Coordinator {
 public:
  Result<std::vector<proto::CommitResult>> Commit(const Context& ctx,
                                                  const std::vector<proto::Change>& changes) override;
  Result<std::vector<proto::Device>> Devices(const Context& ctx) override;
  Result<proto::PullResult> Pull(const Context& ctx, const std::string& cursor) override;
  // Blocks until ctx ends: tests drive passes themselves.
  void Wait(const Context& ctx) override;

  // Every Commit call, in order.
  std::vector<std::vector<proto::Change>> commits();
  // The present version of a path.
  std::optional<proto::Entry> current(const std::string& root, const std::string& path);
  // Makes the next Commit calls after `n` more successful ones fail.
  void failAfter(int n);
  // Called at the start of every Commit (under no lock), e.g. to race another computer.
  std::function<void()> beforeCommit;

 private:
  std::mutex mu_;
  int64_t counter_ = 0;                                                  // guarded by mu_
  std::map<std::pair<std::string, std::string>, proto::Entry> entries_;  // guarded by mu_
  std::map<std::pair<std::string, std::string>, int64_t> seq_;           // guarded by mu_
  std::vector<std::vector<proto::Change>> commits_;                      // guarded by mu_
  int failAfter_ = -1;                                                   // guarded by mu_
};

}  // namespace tarnwell
