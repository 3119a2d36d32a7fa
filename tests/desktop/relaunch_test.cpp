/*
 * Tests the quiet relaunch marker and the uninstall cleanup. MarkQuietRelaunch writes the current
 * local time to relaunch-background. TakeQuietRelaunch removes the marker and reports whether it
 * was written less than ten minutes before, by the given clock. Uninstall deletes only the index
 * database files and passes each folder listed in the settings to a callback.
 */
#include "desktop/relaunch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "base/fake_clock.h"
#include "desktop/settings.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace tarnwell::desktop {
namespace {

namespace fs = std::filesystem;

// The marker is owner-only and holds rfc3339Local of the clock's time; an age of exactly 600
// seconds already counts as stale.
TEST(QuietRelaunch, MarkerIsFreshForTenMinutesAndTakenOnce) {
  struct Case {
    const char* name;
    Duration age;
    bool quiet;
  } cases[] = {
      {"just written", 0s, true},          {"9 minutes", 9min, true},    {"599 seconds", 599s, true},
      {"exactly 10 minutes", 600s, false}, {"11 minutes", 11min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FakeClock clock;
    MarkQuietRelaunch(tmp.path(), clock);
    std::string marker = tmp.path() + "/relaunch-background";
    struct stat st {};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tmp.read("relaunch-background"), rfc3339Local(clock.now()));

    clock.advance(c.age);
    EXPECT_EQ(TakeQuietRelaunch(tmp.path(), clock), c.quiet);
    // Taking the marker deletes it whether it was fresh or stale, so a second take is false.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(TakeQuietRelaunch(tmp.path(), clock)) << "only the first start is quiet";
  }
}

TEST(QuietRelaunch, NoMarkerOrNoFolderIsNotQuiet) {
  TempDir tmp;
  FakeClock clock;
  EXPECT_FALSE(TakeQuietRelaunch(tmp.path(), clock));
  // Marking into a folder that does not exist writes nothing and raises no error.
  MarkQuietRelaunch(tmp.path() + "/missing", clock);  // ignored
  EXPECT_FALSE(TakeQuietRelaunch(tmp.path() + "/missing", clock));
}

TEST(QuietRelaunch, MarkerTextIsLocalTimeWithItsOffset) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2023-11-14T22:13:20Z"},
      {"CET-1", "2023-11-14T23:13:20+01:00"},
      {"EST5", "2023-11-14T17:13:20-05:00"},
      {"IST-5:30", "2023-11-15T03:43:20+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv env;
    env.set("TZ", c.tz);
    ::tzset();
    // The 500 milliseconds are dropped. UTC is written as Z, and other zones as a signed
    // hours:minutes offset.
    EXPECT_EQ(rfc3339Local(fromUnixMillis(1'700'000'000'500)), c.want);
  }
  ::tzset();
}

TEST(Uninstall, DeletesIndexFilesAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string settings;
    bool loads;
  } cases[] = {
      {"readable settings",
       R"({"mode":"direct","deviceId":"0123456789abcdef01234567","deviceName":"d",)"
       R"("folders":[{"root":"Documents","path":"/home/a/Documents"},{"root":"Music","path":"/m"}]})",
       true},
      {"invalid settings", "{not json", false},
      {"no settings", "", true},
  };
  // Index files are deleted even when settings.json cannot be parsed. In that case no folder
  // reaches the callback, and the settings file is left byte for byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (!c.settings.empty()) tmp.write("settings.json", c.settings);
    for (const char* f : {"drive-0123456789ab.db", "drive-0123456789ab.db-wal", "drive-0123456789ab.db-shm",
                          "tarnwell.log", "relaunch-background", "drive.db", "xdrive-0123456789ab.db",
                          "secrets/tarnwell:0123456789abcdef01234567:key"}) {
      tmp.write(f, "x");
    }
    std::vector<std::string> unregistered;
    // Each folder in the settings is passed to the callback in file order.
    Uninstall(tmp.path(), [&](const syncer::Folder& f) { unregistered.push_back(f.Root + "=" + f.Path); });

    for (const char* f :
         {"drive-0123456789ab.db", "drive-0123456789ab.db-wal", "drive-0123456789ab.db-shm"}) {
      EXPECT_FALSE(fs::exists(tmp.path() + "/" + f)) << f;
    }
    for (const char* f : {"settings.json", "tarnwell.log", "relaunch-background", "drive.db",
                          "xdrive-0123456789ab.db", "secrets/tarnwell:0123456789abcdef01234567:key"}) {
      EXPECT_TRUE(fs::exists(tmp.path() + "/" + f)) << f;
    }
    if (c.loads && !c.settings.empty()) {
      EXPECT_EQ(unregistered, (std::vector<std::string>{"Documents=/home/a/Documents", "Music=/m"}));
    } else {
      EXPECT_TRUE(unregistered.empty());
    }
    if (!c.loads) {
      EXPECT_EQ(tmp.read("settings.json"), c.settings);
    }
  }
}

// An index file name starts with lowercase "drive-" and may have anything, or nothing, before
// ".db". After ".db" it may carry a suffix beginning with "-", such as -wal, -shm or -journal.
TEST(Uninstall, IndexFilePattern) {
  for (const char* yes : {"drive-0123456789ab.db", "drive-0123456789ab.db-wal", "drive-0123456789ab.db-shm",
                          "drive-x.db-journal", "drive-.db"}) {
    EXPECT_TRUE(isIndexFile(yes)) << yes;
  }
  for (const char* no :
       {"drive.db", "settings.json", "xdrive-1.db", "drive-1.sqlite", "Drive-1.db", "drive-1.d"}) {
    EXPECT_FALSE(isIndexFile(no)) << no;
  }
}

}  // namespace
}  // namespace tarnwell::desktop
