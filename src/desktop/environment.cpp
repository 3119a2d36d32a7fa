/*
 * Reads the program's configuration variables from the process environment into one Environment
 * value.
 */
#include "desktop/environment.h"

#include <cstdlib>

namespace tarnwell::desktop {

// An unset variable and one set to the empty string both give an empty string.
std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Environment readEnvironment() {
  Environment env;
  env.Debug = !getEnv(kDebugEnv).empty();
  env.Server = getEnv(kServerEnv);
  env.DataDir = getEnv(kDataDirEnv);
  env.UpdateURL = getEnv(kUpdateURLEnv);
  return env;
}

}  // namespace tarnwell::desktop
