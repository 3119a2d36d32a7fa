// The environment variables that configure the program. They are read once at start.
#pragma once

#include <string>

#include "base/log.h"

namespace tarnwell::desktop {

// Any non-empty value (also "0") turns DEBUG logging on.
inline constexpr const char* kDebugEnv = "TARNWELL_DEBUG";
// The account service's base URL; empty means the built-in one.
inline constexpr const char* kServerEnv = "TARNWELL_SERVER";
// The data folder, overriding the default location.
inline constexpr const char* kDataDirEnv = "TARNWELL_DATA_DIR";
// The update manifest's location.
inline constexpr const char* kUpdateURLEnv = "TARNWELL_UPDATE_URL";

// The variable's value, or an empty string when it is unset.
std::string getEnv(const char* name);

// The program's configuration from the environment.
struct Environment {
  bool Debug = false;     // TARNWELL_DEBUG is non-empty
  std::string Server;     // TARNWELL_SERVER
  std::string DataDir;    // TARNWELL_DATA_DIR
  std::string UpdateURL;  // TARNWELL_UPDATE_URL

  // DEBUG when Debug is set, else INFO.
  Level logLevel() const { return Debug ? Level::Debug : Level::Info; }
};

// Reads the four variables. Call once at start, before other threads run.
Environment readEnvironment();

}  // namespace tarnwell::desktop
