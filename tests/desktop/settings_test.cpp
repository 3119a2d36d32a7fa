#include "desktop/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace tarnwell::desktop {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// 24 lower-case hexadecimal characters.
bool isDeviceID(const std::string& id) {
  return id.size() == 24 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::unique_ptr<SettingsStore> mustLoad(const std::string& dir) {
  auto s = loadSettings(dir);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

TEST(Dir, FollowsTheEnvironment) {
  TempDir tmp;
  std::string home = tmp.path() + "/home";
  struct Case {
    const char* name;
    std::optional<std::string> dataDir, configHome;
    std::string want;
  } cases[] = {
      {"data dir wins", tmp.path() + "/x/y/data", tmp.path() + "/cfg", tmp.path() + "/x/y/data"},
      {"empty data dir is unset", "", tmp.path() + "/cfg", tmp.path() + "/cfg/tarnwell"},
      {"config home", std::nullopt, tmp.path() + "/cfg2", tmp.path() + "/cfg2/tarnwell"},
      {"relative config home is ignored", std::nullopt, "rel/cfg", home + "/.config/tarnwell"},
      {"home", std::nullopt, std::nullopt, home + "/.config/tarnwell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("TARNWELL_DATA_DIR", c.dataDir).set("XDG_CONFIG_HOME", c.configHome).set("HOME", home);
    auto dir = Dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    EXPECT_EQ(*dir, c.want);
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(modeOf(*dir), 0700u);
  }
}

TEST(Dir, ReportsAFolderThatCannotBeMade) {
  TempDir tmp;
  tmp.write("file", "x");
  ScopedEnv env;
  env.set("TARNWELL_DATA_DIR", tmp.path() + "/file/data");
  auto dir = Dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().message().find(tmp.path() + "/file"), std::string::npos) << dir.error().message();
}

TEST(Settings, FirstStartWritesAFreshCompleteFile) {
  TempDir tmp;
  ScopedEnv env;
  env.set("TARNWELL_DATA_DIR", tmp.path() + "/new/data");
  auto dir = Dir();
  ASSERT_TRUE(dir.has_value());

  auto store = mustLoad(*dir);
  ASSERT_TRUE(store);
  Settings s = store->get();
  EXPECT_TRUE(s.FirstRun);
  EXPECT_TRUE(isDeviceID(s.DeviceID)) << s.DeviceID;
  EXPECT_EQ(s.DeviceName, defaultDeviceName());
  EXPECT_TRUE(s.LaunchAtLogin);

  std::string file = *dir + "/settings.json";
  std::string want = "{\n  \"mode\": \"\",\n  \"deviceId\": \"" + s.DeviceID +
                     "\",\n  \"deviceName\": " + Json(s.DeviceName).dump() +
                     ",\n  \"folders\": null,\n  \"setupDone\": false,\n  \"paused\": false,\n"
                     "  \"launchAtLogin\": true,\n  \"exclude\": null\n}";
  EXPECT_EQ(tmp.read("new/data/settings.json"), want);
  EXPECT_EQ(modeOf(file), 0600u);

  // The next start sees the same computer, no longer a first run.
  auto again = mustLoad(*dir);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->get().FirstRun);
  EXPECT_EQ(again->get().DeviceID, s.DeviceID);
  EXPECT_NE(newID(), s.DeviceID);
}

TEST(Settings, EveryKeyInOrderAndBackAgain) {
  TempDir tmp;
  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  auto r = store->update([](Settings& s) {
    s.Mode = "account";
    s.ServerURL = "https://example.test";
    s.Email = "a@example.test";
    s.Name = "Ann";
    s.DeviceID = "0123456789abcdef01234567";
    s.DeviceName = "desk";
    s.Box = BoxLogin{"u1.example.test", 23, "u1", "ssh-ed25519 AAAA"};
    s.Folders = {{"Documents", "/home/ann/Documents"}, {"Pictures", "/home/ann/Pictures"}};
    s.SetupDone = true;
    s.Paused = true;
    s.LaunchAtLogin = false;
    s.NoAutoUpdate = true;
    s.NoOnDemand = true;
    s.NoOneDrive = true;
    s.OneDriveAdded = {"/od/Docs"};
    s.OneDriveOldDropped = true;
    s.Exclude = std::vector<std::string>{"*.iso", "node_modules"};
    s.ExcludeDefaults = 2;
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();

  std::string text = tmp.read("settings.json");
  const char* want = R"({
  "mode": "account",
  "serverUrl": "https://example.test",
  "email": "a@example.test",
  "name": "Ann",
  "deviceId": "0123456789abcdef01234567",
  "deviceName": "desk",
  "box": {
    "host": "u1.example.test",
    "port": 23,
    "username": "u1",
    "hostKey": "ssh-ed25519 AAAA"
  },
  "folders": [
    {
      "root": "Documents",
      "path": "/home/ann/Documents"
    },
    {
      "root": "Pictures",
      "path": "/home/ann/Pictures"
    }
  ],
  "setupDone": true,
  "paused": true,
  "launchAtLogin": false,
  "noAutoUpdate": true,
  "noOnDemand": true,
  "noOneDrive": true,
  "oneDriveAdded": [
    "/od/Docs"
  ],
  "oneDriveOldDropped": true,
  "exclude": [
    "*.iso",
    "node_modules"
  ],
  "excludeDefaults": 2
})";
  EXPECT_EQ(text, want);

  auto again = mustLoad(tmp.path());
  ASSERT_TRUE(again);
  Settings want2 = store->get();
  want2.FirstRun = false;
  EXPECT_EQ(again->get(), want2);
  EXPECT_EQ(tmp.read("settings.json"), text);
}

TEST(Settings, ExcludeNullMissingOrEmpty) {
  struct Case {
    const char* name;
    const char* exclude;  // the JSON text after "exclude": or nullptr for no key
    std::optional<std::vector<std::string>> want;
    const char* written;
  } cases[] = {
      {"empty list: no pattern applies", "[]", std::vector<std::string>{}, "\"exclude\": []"},
      {"null: the default list", "null", std::nullopt, "\"exclude\": null"},
      {"missing: the default list", nullptr, std::nullopt, "\"exclude\": null"},
      {"patterns", "[\"*.bak\"]", std::vector<std::string>{"*.bak"}, "\"exclude\": [\n    \"*.bak\"\n  ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string text = R"({"mode":"direct","deviceId":"0123456789abcdef01234567","deviceName":"d")";
    if (c.exclude) text += std::string(",\"exclude\":") + c.exclude;
    text += "}";
    tmp.write("settings.json", text);
    auto store = mustLoad(tmp.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get().Exclude, c.want);
    EXPECT_NE(tmp.read("settings.json").find(c.written), std::string::npos) << tmp.read("settings.json");
  }
}

TEST(Settings, RepairsMissingIdentityAndIgnoresUnknownKeys) {
  struct Case {
    const char* name;
    const char* text;
    bool newID;
    std::string wantName;
  } cases[] = {
      {"no deviceId", R"({"mode":"direct","deviceName":"desk","future":{"x":[1,2]}})", true, "desk"},
      {"empty deviceName", R"({"mode":"direct","deviceId":"0123456789abcdef01234567","deviceName":""})",
       false, defaultDeviceName()},
      {"neither", R"({"mode":"","launchAtLogin":true})", true, defaultDeviceName()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.write("settings.json", c.text);
    auto store = mustLoad(tmp.path());
    ASSERT_TRUE(store);
    Settings s = store->get();
    EXPECT_FALSE(s.FirstRun);
    if (c.newID) {
      EXPECT_TRUE(isDeviceID(s.DeviceID)) << s.DeviceID;
    } else {
      EXPECT_EQ(s.DeviceID, "0123456789abcdef01234567");
    }
    EXPECT_EQ(s.DeviceName, c.wantName);
    // The repair is written back at once.
    auto j = parseJson(tmp.read("settings.json"));
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ((*j)["deviceId"], s.DeviceID);
    EXPECT_EQ((*j)["deviceName"], s.DeviceName);
    EXPECT_FALSE(j->contains("future"));
  }
}

TEST(Settings, BadFileIsAnErrorAndStaysUntouched) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantInError;
  } cases[] = {
      {"not JSON", "{\"mode\": \"direct\",", "invalid JSON"},
      {"not an object", "[1,2]", "not an object"},
      {"wrong type", R"({"mode":"direct","paused":"yes"})", "\"paused\""},
      {"wrong list", R"({"mode":"direct","exclude":"*.tmp"})", "\"exclude\""},
      {"wrong folder", R"({"mode":"direct","folders":[{"root":1}]})", "\"root\""},
      {"empty file", "", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.write("settings.json", c.text);
    auto store = loadSettings(tmp.path());
    ASSERT_FALSE(store.has_value());
    EXPECT_NE(store.error().message().find("settings.json"), std::string::npos) << store.error().message();
    EXPECT_NE(store.error().message().find(c.wantInError), std::string::npos) << store.error().message();
    EXPECT_EQ(tmp.read("settings.json"), c.text);
    EXPECT_FALSE(fs::exists(tmp.path() + "/settings.json.tmp"));
  }
}

TEST(Settings, UnreadableFileIsAnError) {
  TempDir tmp;
  fs::create_directory(tmp.path() + "/settings.json");
  auto store = loadSettings(tmp.path());
  ASSERT_FALSE(store.has_value());
  EXPECT_FALSE(store.error().is(ErrorKind::NotExist));
  EXPECT_TRUE(fs::is_directory(tmp.path() + "/settings.json"));
}

TEST(Settings, StaleTemporaryFileIsHarmless) {
  TempDir tmp;
  {
    auto store = mustLoad(tmp.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->update([](Settings& s) { s.Mode = "direct"; }).has_value());
  }
  // A crash between writing the temporary file and the rename left this behind.
  tmp.write("settings.json.tmp", "{\"mode\":\"account\", half a rec");
  ::chmod((tmp.path() + "/settings.json.tmp").c_str(), 0644);

  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get().Mode, "direct");
  ASSERT_TRUE(store->update([](Settings& s) { s.Paused = true; }).has_value());
  EXPECT_FALSE(fs::exists(tmp.path() + "/settings.json.tmp"));
  EXPECT_EQ(modeOf(tmp.path() + "/settings.json"), 0600u);
  auto again = mustLoad(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->get().Paused);
  EXPECT_EQ(again->get().Mode, "direct");
}

TEST(Settings, FailedSaveKeepsTheOldFile) {
  TempDir tmp;
  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  std::string before = tmp.read("settings.json");
  fs::create_directory(tmp.path() + "/settings.json.tmp");  // the temporary file cannot be made

  auto r = store->update([](Settings& s) { s.Mode = "direct"; });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("save settings"), std::string::npos) << r.error().message();
  EXPECT_EQ(store->get().Mode, "direct");  // changed in memory
  EXPECT_EQ(tmp.read("settings.json"), before);

  fs::remove(tmp.path() + "/settings.json.tmp");
  ASSERT_TRUE(store->save().has_value());
  EXPECT_EQ(mustLoad(tmp.path())->get().Mode, "direct");
}

TEST(Settings, ConcurrentUpdatesEndWithTheLatestRecord) {
  TempDir tmp;
  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = store->update([&](Settings& s) {
          s.OneDriveAdded.push_back(std::to_string(t) + "/" + std::to_string(i));
          s.ExcludeDefaults++;
        });
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();

  Settings s = store->get();
  EXPECT_EQ(s.OneDriveAdded.size(), size_t(kThreads * kEach));
  EXPECT_EQ(s.ExcludeDefaults, kThreads * kEach);
  EXPECT_EQ(tmp.read("settings.json"), settingsText(s));
}

TEST(Settings, DeviceNameFallsBackToComputer) {
  EXPECT_EQ(deviceNameFrom(std::nullopt), "Computer");
  EXPECT_EQ(deviceNameFrom(std::string()), "Computer");
  EXPECT_EQ(deviceNameFrom(std::string("studio-pc")), "studio-pc");
  EXPECT_FALSE(defaultDeviceName().empty());
}

}  // namespace
}  // namespace tarnwell::desktop
