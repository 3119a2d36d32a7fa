#include "desktop/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace tarnwell::desktop {
namespace {

namespace fs = std::filesystem;

// An App over a temporary data folder with secrets in owner-only files and a fake clock.
struct Fixture {
  TempDir tmp;
  ScopedEnv env;
  FakeClock clock;
  std::shared_ptr<CredentialStore> secrets = fileCredentialStore(tmp.path() + "/secrets");
  std::unique_ptr<App> app;

  Fixture() {
    env.set(kBoxAddressEnv, std::nullopt);
    env.set("OneDrive", std::nullopt)
        .set("OneDriveConsumer", std::nullopt)
        .set("OneDriveCommercial", std::nullopt);
    open();
  }
  void open() {
    app.reset();
    auto a = App::New(tmp.path(), "1.2.3", "", defaultLogger(), secrets, &clock);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    app = std::move(*a);
  }
};

// An App with a direct box that cannot be reached (connections are made only when needed).
void unreachableBox(Fixture& f, bool paused) {
  f.env.set(kBoxAddressEnv, "127.0.0.1:1");
  f.open();
  ASSERT_TRUE(f.app->settings().update([&](Settings& s) {
    s.Mode = "direct";
    s.Box = BoxLogin{"u1.your-storagebox.de", 23, "u1", "ssh-ed25519 AAAA"};
    s.Paused = paused;
  }));
}

TEST(AppState, FreshComputer) {
  Fixture f;
  State s = f.app->State();
  EXPECT_EQ(s.Mode, "");
  EXPECT_FALSE(s.Running);
  EXPECT_FALSE(s.NeedsBox);
  EXPECT_EQ(s.Status.State, "stopped");
  EXPECT_EQ(s.Version, "1.2.3");
  EXPECT_EQ(s.Exclude, defaultExcludes());
  Json j = toJson(s);
  EXPECT_TRUE(j["folders"].is_array());
  EXPECT_TRUE(j["folders"].empty());
  EXPECT_TRUE(j["oneDrive"].is_null());
  EXPECT_TRUE(j["onDemand"].get<bool>());
  EXPECT_EQ(j["status"]["state"], "stopped");
  for (const char* key : {"mode",     "email",         "name",      "deviceName", "boxHost", "boxUser",
                          "needsBox", "boxError",      "setupDone", "folders",    "status",  "running",
                          "paused",   "launchAtLogin", "version",   "server",     "notice",  "autoUpdate",
                          "onDemand", "update",        "oneDrive",  "exclude"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
}

TEST(AppState, DerivedFromSettings) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> edit;
    std::function<void(const State&)> check;
  };
  std::vector<Case> cases = {
      {"account without box", [](Settings& s) { s.Mode = "account"; },
       [](const State& s) {
         EXPECT_TRUE(s.NeedsBox);
         EXPECT_EQ(s.BoxHost, "");
         EXPECT_EQ(s.BoxUser, "");
       }},
      {"direct with box",
       [](Settings& s) {
         s.Mode = "direct";
         s.Box = BoxLogin{"u1.your-storagebox.de", 23, "u1", "ssh-ed25519 AAAA"};
       },
       [](const State& s) {
         EXPECT_FALSE(s.NeedsBox);
         EXPECT_EQ(s.BoxHost, "u1.your-storagebox.de");
         EXPECT_EQ(s.BoxUser, "u1");
         EXPECT_FALSE(s.Running);
       }},
      {"empty exclusion list", [](Settings& s) { s.Exclude = std::vector<std::string>{}; },
       [](const State& s) { EXPECT_TRUE(s.Exclude.empty()); }},
      {"switches", [](Settings& s) { s.NoAutoUpdate = s.NoOnDemand = true; },
       [](const State& s) {
         EXPECT_FALSE(s.AutoUpdate);
         EXPECT_FALSE(s.OnDemand);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.app->settings().update(c.edit));
    c.check(f.app->State());
  }
}

TEST(AppState, OneDriveShownOnlyWithItsFolders) {
  Fixture f;
  fs::create_directories(f.tmp.path() + "/od");
  f.env.set("OneDrive", f.tmp.path() + "/od");
  ASSERT_TRUE(f.app->settings().update([](Settings& s) { s.Paused = true; }));
  f.app->Start();
  ASSERT_TRUE(f.app->State().OneDrive.has_value());
  EXPECT_TRUE(*f.app->State().OneDrive);
  ASSERT_TRUE(f.app->settings().update([](Settings& s) { s.NoOneDrive = true; }));
  EXPECT_FALSE(*f.app->State().OneDrive);
}

TEST(AppState, PushesAtMostEveryHalfSecondAndOnlyChanges) {
  Fixture f;
  std::mutex mu;
  std::vector<std::string> names;
  f.app->OnState = [&](const State& s) {
    std::lock_guard l(mu);
    names.push_back(s.DeviceName);
  };
  auto seen = [&] {
    std::lock_guard l(mu);
    return names;
  };
  ASSERT_TRUE(f.app->SetDeviceName("first"));
  EXPECT_EQ(seen(), std::vector<std::string>{"first"});
  // Nine more changes within 100 ms: nothing now, one push 500 ms after the first with the last.
  for (int i = 2; i <= 10; i++) {
    f.clock.advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(f.app->SetDeviceName("name " + std::to_string(i)));
  }
  EXPECT_EQ(seen().size(), 1u);
  ASSERT_EQ(f.clock.pending(), 1u);
  f.clock.advance(std::chrono::milliseconds(409));
  EXPECT_EQ(seen().size(), 1u);
  f.clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(seen(), (std::vector<std::string>{"first", "name 10"}));
  // An emit whose state equals the last one sent delivers nothing.
  f.clock.advance(std::chrono::seconds(1));
  f.app->emit();
  f.clock.advance(std::chrono::seconds(1));
  f.app->emit();
  EXPECT_EQ(seen().size(), 2u);
}

TEST(AppDeviceName, Lengths) {
  std::string accented60;
  for (int i = 0; i < 60; i++) accented60 += "é";
  struct Case {
    std::string name;
    bool ok;
    std::string stored;
  };
  std::vector<Case> cases = {
      {"  Laptop \t", true, "Laptop"},
      {std::string(60, 'a'), true, std::string(60, 'a')},
      {accented60, true, accented60},
      {std::string(61, 'a'), false, ""},
      {accented60 + "e", false, ""},
      {"   ", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string before = f.app->settings().get().DeviceName;
    auto r = f.app->SetDeviceName(c.name);
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(f.app->settings().get().DeviceName, c.stored);
    } else {
      EXPECT_EQ(r.error().message(), "use a name of 1 to 60 characters");
      EXPECT_EQ(f.app->settings().get().DeviceName, before);
    }
  }
}

TEST(AppIndexPath, OnePerModeBoxAndAccount) {
  Settings a;
  a.Mode = "direct";
  a.Box = BoxLogin{"u1.your-storagebox.de", 23, "u1", "k1"};
  Settings b = a;
  b.DeviceID = "another computer";
  b.Box->HostKey = "k2";
  EXPECT_EQ(indexPath("/d", a), indexPath("/d", b));
  std::string name = fs::path(indexPath("/d", a)).filename();
  ASSERT_EQ(name.size(), std::string("drive-").size() + 12 + 3);
  EXPECT_TRUE(name.starts_with("drive-") && name.ends_with(".db"));
  EXPECT_EQ(name.substr(6, 12).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fs::path(indexPath("/d", a)).parent_path(), "/d");

  std::vector<std::function<void(Settings&)>> changes = {
      [](Settings& s) { s.Mode = "account"; },
      [](Settings& s) { s.Box->Host = "u2.your-storagebox.de"; },
      [](Settings& s) { s.Box->Username = "u1-sub1"; },
      [](Settings& s) { s.Email = "a@b.c"; },
      [](Settings& s) { s.Box.reset(); },
  };
  for (size_t i = 0; i < changes.size(); i++) {
    Settings c = a;
    changes[i](c);
    EXPECT_NE(indexPath("/d", a), indexPath("/d", c)) << i;
  }
}

TEST(AppDeviceKey, MadeOnceAndReplacedWhenUnusable) {
  Fixture f;
  auto first = f.app->deviceKey();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  std::string id = f.app->settings().get().DeviceID;
  EXPECT_TRUE(first->publicLine.ends_with(" tarnwell-" + id));
  EXPECT_EQ(getSecret(*f.secrets, id, kKeySecret), first->privateKey);
  auto again = f.app->deviceKey();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->privateKey, first->privateKey);
  EXPECT_EQ(again->publicLine, first->publicLine);

  ASSERT_TRUE(setSecret(*f.secrets, id, kKeySecret, "not a key"));
  auto fresh = f.app->deviceKey();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->privateKey, first->privateKey);
  EXPECT_EQ(getSecret(*f.secrets, id, kKeySecret), fresh->privateKey);
}

TEST(AppRunner, WithoutBox) {
  Fixture f;
  auto started = f.app->startEngine();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "no Storage Box connected");
  EXPECT_FALSE(f.app->running());
  auto devices = f.app->Devices(Context());
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->empty());
  auto removed = f.app->RemoveDevice(Context(), "abc");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "not connected");
  // Sync now without a box starts nothing; pausing stores the switch.
  f.app->SyncNow();
  EXPECT_FALSE(f.app->running());
  ASSERT_TRUE(f.app->SetPaused(true));
  EXPECT_TRUE(f.app->settings().get().Paused);
}

// A box that cannot be reached still gives a runner: connections are made when the engine needs
// them, so the failure shows in the engine's status.
TEST(AppRunner, StartsWithUnreachableBoxAndStops) {
  Fixture f;
  unreachableBox(f, true);
  f.app->setRunLoops(false);
  ASSERT_TRUE(f.app->startEngine());
  EXPECT_TRUE(f.app->running());
  EXPECT_FALSE(f.app->settings().get().Paused);
  EXPECT_TRUE(fs::exists(indexPath(f.tmp.path(), f.app->settings().get())));
  auto st = f.app->SyncOnce(Context());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->State, "error");
  EXPECT_NE(st->Error.find("check for changes"), std::string::npos) << st->Error;
  ASSERT_TRUE(f.app->SetPaused(true));
  EXPECT_FALSE(f.app->running());
  EXPECT_TRUE(f.app->settings().get().Paused);
  EXPECT_EQ(f.app->State().Status.State, "stopped");
}

TEST(AppRunner, FoldersChosenLaterReachTheSameEngine) {
  Fixture f;
  unreachableBox(f, false);
  f.app->setRunLoops(false);
  ASSERT_TRUE(f.app->startEngine());
  EXPECT_TRUE(f.app->State().Status.Folders.empty());
  std::string docs = f.tmp.path() + "/Documents";
  ASSERT_TRUE(f.app->SetFolders({{" Documents ", docs}}));
  State s = f.app->State();
  EXPECT_TRUE(s.Running);
  EXPECT_TRUE(s.SetupDone);
  ASSERT_EQ(s.Status.Folders.size(), 1u);
  EXPECT_EQ(s.Status.Folders[0].Root, "Documents");
  EXPECT_EQ(s.Status.Folders[0].State, "waiting");
  EXPECT_TRUE(fs::is_directory(docs));
  // A bad list changes neither the settings nor the engine.
  auto bad = f.app->SetFolders({{"A", docs}, {"a", f.tmp.path() + "/other"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "two folders are named a");
  EXPECT_EQ(f.app->settings().get().Folders, (std::vector<Folder>{{"Documents", docs}}));
  EXPECT_EQ(f.app->State().Status.Folders.size(), 1u);
}

TEST(AppRunner, SyncNowWhilePausedStartsTheEngine) {
  Fixture f;
  unreachableBox(f, true);
  f.app->Start();  // paused: starts nothing
  EXPECT_FALSE(f.app->running());
  f.app->SyncNow();
  for (int i = 0; i < 1000 && !f.app->running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(f.app->running());
  EXPECT_FALSE(f.app->settings().get().Paused);
  ASSERT_TRUE(f.app->SetPaused(true));
  EXPECT_FALSE(f.app->running());
  EXPECT_TRUE(f.app->settings().get().Paused);
}

TEST(AppConnectBox, RefusesBadInputAndKeepsSettings) {
  struct Case {
    const char* host;
    const char* user;
    const char* password;
    const char* message;
  };
  std::vector<Case> cases = {
      {"example.com", "u1", "pw", "the server should look like u12345.your-storagebox.de"},
      {"u1.your-storagebox.de", "bob", "pw", "the username should look like u12345 or u12345-sub1"},
      {"u1.your-storagebox.de", "u1", "", "enter the Storage Box password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Fixture f;
    Settings before = f.app->settings().get();
    auto r = f.app->ConnectBox(Context(), c.host, c.user, c.password);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    Settings after = f.app->settings().get();
    EXPECT_EQ(after.Mode, before.Mode);
    EXPECT_EQ(after.Box, before.Box);
    EXPECT_FALSE(f.app->running());
  }
}

TEST(AppDialAddress, Parse) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:2222", true, "127.0.0.1", 2222},
                                         {"[::1]:22", true, "::1", 22},
                                         {"localhost", false, "", 0},
                                         {":22", false, "", 0},
                                         {"h:0", false, "", 0},
                                         {"h:70000", false, "", 0},
                                         {"h:22x", false, "", 0}}) {
    SCOPED_TRACE(c.text);
    auto r = parseDialAddress(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      EXPECT_EQ(r.error().message(), "TARNWELL_BOX_ADDRESS should look like HOST:PORT");
    }
  }
}

}  // namespace
}  // namespace tarnwell::desktop
