/*
 * Sets environment variables with setenv or unsetenv, and records each variable's earlier value on
 * every set call; the destructor puts those values back newest first, so a variable set twice ends
 * at the value it had before the first set.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

namespace tarnwell {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv& ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  const char* old = ::getenv(name.c_str());
  // The old value is copied into the optional before put runs, because a later setenv or unsetenv
  // may change what getenv's pointer refers to.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  put(name, value);
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
}

}  // namespace tarnwell
