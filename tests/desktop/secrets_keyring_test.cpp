// The Secret Service store against a real keyring: a private session bus (dbus-daemon) with
// gnome-keyring-daemon on it, both started by the test in a temporary home. Skipped, with the
// reason, where they cannot be started.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "desktop/secrets.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

extern char** environ;

namespace tarnwell::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kID = "0123456789abcdef01234567";

// A child process with optional pipes to its standard input and from its standard output.
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's stdin
  int out = -1;  // read end of the child's stdout

  static Child spawn(const std::vector<std::string>& argv) {
    Child c;
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    c.in = inPipe[1];
    c.out = outPipe[0];
    return c;
  }

  // One line of the child's output, waiting at most `limit`.
  std::string readLine(std::chrono::milliseconds limit) const {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.empty() || line.back() != '\n') {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char ch;
      if (::read(out, &ch, 1) != 1) break;
      line += ch;
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  void stop() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    in = out = -1;
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// True once some client owns the bus name.
bool nameHasOwner(GDBusConnection* bus, const char* name) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// True once the keyring has a default collection (the login keyring made from the password).
bool hasDefaultCollection(GDBusConnection* bus) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "ReadAlias",
                                                g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  bool ok = path && std::string(path) != "/";
  g_variant_unref(reply);
  return ok;
}

class KeyringTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    env_ = new ScopedEnv;
    std::string home = tmp_->path() + "/home", runtime = tmp_->path() + "/run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    env_->set("HOME", home)
        .set("XDG_DATA_HOME", home + "/.local/share")
        .set("XDG_CONFIG_HOME", home + "/.config")
        .set("XDG_RUNTIME_DIR", runtime)
        .set("DISPLAY", std::nullopt)
        .set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);

    bus_ = Child::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                         "--address=unix:path=" + runtime + "/bus"});
    if (bus_.pid < 0) return skip("dbus-daemon cannot be started");
    std::string address = bus_.readLine(std::chrono::seconds(10));
    if (address.empty()) return skip("dbus-daemon printed no address");
    env_->set("DBUS_SESSION_BUS_ADDRESS", address);

    keyring_ = Child::spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"});
    if (keyring_.pid < 0) return skip("gnome-keyring-daemon cannot be started");
    // The login keyring's password on standard input creates and unlocks it.
    [[maybe_unused]] auto n = ::write(keyring_.in, "test-password", 13);
    ::close(keyring_.in);
    keyring_.in = -1;

    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn) {
      g_clear_error(&err);
      return skip("cannot connect to the private session bus");
    }
    // Ready when the daemon owns the Secret Service name and has made the login keyring; asking
    // before it owns the name would let the bus start a second daemon.
    bool up = false, ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
      up = up || nameHasOwner(conn, "org.freedesktop.secrets");
      ready = up && hasDefaultCollection(conn);
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_object_unref(conn);
    if (!up) return skip("gnome-keyring-daemon did not take the Secret Service name");
    if (!ready) return skip("gnome-keyring-daemon made no default collection");
  }

  static void skip(const char* why) { skipReason_ = why; }

  static void TearDownTestSuite() {
    keyring_.stop();
    bus_.stop();
    delete env_;
    delete tmp_;
  }

  void SetUp() override {
    if (skipReason_) GTEST_SKIP() << "no session keyring: " << skipReason_;
  }

  static inline TempDir* tmp_ = nullptr;
  static inline ScopedEnv* env_ = nullptr;
  static inline Child bus_, keyring_;
  static inline const char* skipReason_ = nullptr;
};

TEST_F(KeyringTest, SecretServiceStoresReplacesAndDeletes) {
  auto opened = secretServiceStore();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  CredentialStore& store = **opened;

  EXPECT_EQ(getSecret(store, kID, kKeySecret), "");
  ASSERT_TRUE(setSecret(store, kID, kTokenSecret, "").has_value()) << "deleting a missing entry";

  auto r = setSecret(store, kID, kKeySecret, "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(setSecret(store, kID, kTokenSecret, "tok-1").has_value());
  EXPECT_EQ(getSecret(store, kID, kKeySecret), "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
  EXPECT_EQ(getSecret(store, kID, kTokenSecret), "tok-1");
  EXPECT_EQ(getSecret(store, "ffffffffffffffffffffffff", kTokenSecret), "");

  ASSERT_TRUE(setSecret(store, kID, kTokenSecret, "tok-2").has_value());
  EXPECT_EQ(getSecret(store, kID, kTokenSecret), "tok-2");
  ASSERT_TRUE(setSecret(store, kID, kTokenSecret, "").has_value());
  EXPECT_EQ(getSecret(store, kID, kTokenSecret), "");
  EXPECT_EQ(getSecret(store, kID, kKeySecret), "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
}

TEST_F(KeyringTest, ChosenWhenItAnswers) {
  TempDir data;
  std::string log;
  Logger logger([&](std::string_view line) { log += line; });
  auto store = openCredentialStore(data.path(), logger);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->describe(), "secret service");
  EXPECT_NE(log.find("level=INFO msg=\"credential store\" store=\"secret service\""), std::string::npos)
      << log;
  ASSERT_TRUE(setSecret(*store, kID, kKeySecret, "k").has_value());
  EXPECT_FALSE(fs::exists(data.path() + "/secrets"));
}

}  // namespace
}  // namespace tarnwell::desktop
