/*
 * Checks how readEnvironment turns process environment variables into settings, setting each
 * variable through ScopedEnv and then reading it back.
 */
#include "desktop/environment.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace tarnwell::desktop {
namespace {

// An empty value counts the same as an unset one, while any non-empty text, even "0" or "no",
// turns on debug logging.
TEST(Environment, DebugIsAnyNonEmptyValue) {
  struct Case {
    std::optional<std::string> value;
    Level want;
  } cases[] = {
      {std::nullopt, Level::Info}, {"", Level::Info},    {"0", Level::Debug},
      {"1", Level::Debug},         {"no", Level::Debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env;
    env.set("TARNWELL_DEBUG", c.value);
    EXPECT_EQ(readEnvironment().logLevel(), c.want);
  }
}

TEST(Environment, ReadsTheOtherVariables) {
  ScopedEnv env;
  env.set("TARNWELL_SERVER", "https://accounts.example.test")
      .set("TARNWELL_DATA_DIR", "/srv/tw data")
      .set("TARNWELL_UPDATE_URL", std::nullopt);
  Environment e = readEnvironment();
  EXPECT_EQ(e.Server, "https://accounts.example.test");
  EXPECT_EQ(e.DataDir, "/srv/tw data");
  // An unset variable reads as an empty string.
  EXPECT_EQ(e.UpdateURL, "");
  // readEnvironment reads the variables again on each call, so it sees the value set after the
  // first read.
  env.set("TARNWELL_UPDATE_URL", "http://127.0.0.1:9/stable.json");
  EXPECT_EQ(readEnvironment().UpdateURL, "http://127.0.0.1:9/stable.json");
}

}  // namespace
}  // namespace tarnwell::desktop
