#include "desktop/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "desktop/settings.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace tarnwell::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kID = "0123456789abcdef01234567";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileSecrets, StoreReplaceAndDelete) {
  TempDir tmp;
  auto store = fileCredentialStore(tmp.path() + "/secrets");

  // Nothing stored yet: reading gives nothing, deleting is no error.
  EXPECT_EQ(getSecret(*store, kID, kKeySecret), "");
  ASSERT_TRUE(setSecret(*store, kID, kTokenSecret, "").has_value());
  EXPECT_FALSE(fs::exists(tmp.path() + "/secrets"));

  ASSERT_TRUE(setSecret(*store, kID, kKeySecret, "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n").has_value());
  ASSERT_TRUE(setSecret(*store, kID, kTokenSecret, "tok-1").has_value());
  EXPECT_EQ(getSecret(*store, kID, kKeySecret), "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
  EXPECT_EQ(getSecret(*store, kID, kTokenSecret), "tok-1");
  EXPECT_EQ(getSecret(*store, "ffffffffffffffffffffffff", kTokenSecret), "");

  std::string dir = tmp.path() + "/secrets";
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{std::string("tarnwell:") + kID + ":key",
                                                    std::string("tarnwell:") + kID + ":token"}));
  for (const auto& n : namesIn(dir)) EXPECT_EQ(modeOf(dir + "/" + n), 0600u) << n;

  ASSERT_TRUE(setSecret(*store, kID, kTokenSecret, "tok-2").has_value());
  EXPECT_EQ(getSecret(*store, kID, kTokenSecret), "tok-2");

  ASSERT_TRUE(setSecret(*store, kID, kTokenSecret, "").has_value());
  EXPECT_EQ(getSecret(*store, kID, kTokenSecret), "");
  EXPECT_EQ(getSecret(*store, kID, kKeySecret), "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
  ASSERT_TRUE(setSecret(*store, kID, kTokenSecret, "").has_value());
}

TEST(FileSecrets, NamesNeverLeaveTheFolder) {
  TempDir tmp;
  std::string dir = tmp.path() + "/data/secrets";
  auto store = fileCredentialStore(dir);
  for (const char* id : {"../../evil", "a/b", ".hidden", "%2e%2e"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(setSecret(*store, id, kKeySecret, std::string("v-") + id).has_value());
    EXPECT_EQ(getSecret(*store, id, kKeySecret), std::string("v-") + id);
  }
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"data"});
  EXPECT_EQ(namesIn(tmp.path() + "/data"), std::vector<std::string>{"secrets"});
  auto names = namesIn(dir);
  EXPECT_EQ(names.size(), 4u);
  for (const auto& n : names) {
    EXPECT_EQ(n.find('/'), std::string::npos) << n;
    EXPECT_NE(n.front(), '.') << n;
  }
}

TEST(FileSecrets, StoreFailures) {
  TempDir tmp;
  std::string dir = tmp.path() + "/secrets";
  auto store = fileCredentialStore(dir);
  // A folder where the secret's file belongs: reading fails and counts as no secret.
  fs::create_directories(dir + "/tarnwell:" + kID + ":token");
  EXPECT_EQ(getSecret(*store, kID, kTokenSecret), "");
  EXPECT_FALSE(store->get(kSecretService, secretAccount(kID, kTokenSecret)).has_value());

  // Writing fails with the store's error, which never carries the value.
  auto w = setSecret(*store, kID, kTokenSecret, "very-secret-token");
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().message().find("store secret"), std::string::npos) << w.error().message();
  EXPECT_EQ(w.error().message().find("very-secret-token"), std::string::npos);

  // A data folder that is a file: the secrets folder cannot be made.
  tmp.write("file", "x");
  auto blocked = fileCredentialStore(tmp.path() + "/file/secrets");
  EXPECT_FALSE(setSecret(*blocked, kID, kKeySecret, "k").has_value());
  EXPECT_EQ(getSecret(*blocked, kID, kKeySecret), "");
}

TEST(CredentialStoreChoice, FilesWhenNoKeyringAnswers) {
  TempDir tmp;
  ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt).set("XDG_RUNTIME_DIR", tmp.path());
  std::string log;
  Logger logger([&](std::string_view line) { log += line; });

  auto store = openCredentialStore(tmp.path(), logger);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->describe(), "files in " + tmp.path() + "/secrets");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("level=INFO msg=\"credential store\" store=\"files in " + tmp.path() + "/secrets\""),
            std::string::npos)
      << log;

  ASSERT_TRUE(setSecret(*store, kID, kTokenSecret, "tok").has_value());
  EXPECT_EQ(getSecret(*store, kID, kTokenSecret), "tok");
  EXPECT_EQ(log.find("tok\""), std::string::npos);
  // The secret is not in the settings file either.
  auto settings = loadSettings(tmp.path());
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(tmp.read("settings.json").find("tok"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::desktop
