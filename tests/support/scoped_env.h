// Sets or unsets environment variables for the life of one test and restores them afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it when `value` is nullopt.
  ScopedEnv& set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // original values
};

}  // namespace tarnwell
