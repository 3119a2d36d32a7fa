// Computers in direct mode end to end: real tarnwell-sync processes, each with its own data
// folder and synced folder, sharing one real sshd as their Storage Box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "box/sftp_store.h"
#include "support/sshd.h"
#include "support/tempdir.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using testing::Sshd;

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Sets a file's modification time in Unix ms.
void setMTime(const std::string& path, int64_t ms) {
  timespec t[2];
  t[0].tv_nsec = UTIME_OMIT;
  t[1].tv_sec = ms / 1000;
  t[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

// Writes a file dated five seconds ago, so that the scan takes it as settled at once (it leaves
// files alone that changed in the last two seconds).
void writeFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  setMTime(path, std::chrono::duration_cast<std::chrono::milliseconds>(now).count() - 5000);
}

int64_t mtimeMillis(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Every regular file below `dir` (relative path → content), the engine's own files excluded.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    out[fs::relative(e.path(), dir).string()] = readAll(e.path());
  }
  return out;
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

// One computer: a data folder and a synced folder named "Docs".
class Computer {
 public:
  Computer(const std::string& base, const std::string& name, int port)
      : data(base + "/" + name + "/data"),
        folder(base + "/" + name + "/Docs"),
        home_(base + "/" + name),
        port_(port) {
    fs::create_directories(data);
    fs::create_directories(folder);
  }

  std::string data, folder;

  // Runs tarnwell-sync with these arguments to its end.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    pid_t pid = spawn(args, input);
    int status = 0;
    waitpid(pid, &status, 0);
    return collect(status);
  }

  // Starts tarnwell-sync in the background; its output goes to files read by collect().
  pid_t spawn(const std::vector<std::string>& args, const std::string& input = "") {
    std::string out = home_ + "/out.txt", err = home_ + "/err.txt", in = home_ + "/in.txt";
    writeFile(in, input);
    pid_t pid = fork();
    if (pid == 0) {
      int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
          e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      setenv("TARNWELL_BOX_ADDRESS", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
      unsetenv("TARNWELL_DATA_DIR");
      unsetenv("DBUS_SESSION_BUS_ADDRESS");  // secrets go to owner-only files in the data folder
      std::vector<std::string> argv = {TARNWELL_SYNC_BIN, "--data", data};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> p;
      for (auto& a : argv) p.push_back(a.data());
      p.push_back(nullptr);
      execv(p[0], p.data());
      _exit(127);
    }
    return pid;
  }

  Outcome collect(int status) {
    Outcome o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = readAll(home_ + "/out.txt");
    o.err = readAll(home_ + "/err.txt");
    return o;
  }

  // Stops a background run with SIGINT and returns how it ended.
  Outcome interrupt(pid_t pid) {
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    return collect(status);
  }

  void connect(const Sshd& box) {
    auto o = run({"connect", "box.test", box.user()}, box.password() + "\n");
    ASSERT_EQ(o.code, 0) << o.err;
    o = run({"folders", "Docs=" + folder});
    ASSERT_EQ(o.code, 0) << o.err;
  }

  // One sync run; returns the engine's status.
  Json syncOnce(const std::vector<std::string>& extra = {}, int expect = 0) {
    std::vector<std::string> args = {"run", "--once"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto o = run(args);
    EXPECT_EQ(o.code, expect) << o.out << o.err;
    auto j = parseJson(o.out);
    EXPECT_TRUE(j.has_value()) << o.out;
    return j ? *j : Json();
  }

  Json settings() { return parseJson(readAll(data + "/settings.json")).value_or(Json()); }
  std::string id() { return settings()["deviceId"].get<std::string>(); }

  std::string path(const std::string& rel) const { return folder + "/" + rel; }

 private:
  std::string home_;  // holds the program's input and output files
  int port_;
};

class DirectSync : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    box_ = Sshd::shared(&why);
    if (box_ == nullptr) {
      if (testing::mustRun()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    box_->resetHome();
  }
  void TearDown() override {
    if (box_ != nullptr) box_->resetHome();
  }

  std::unique_ptr<Computer> computer(const std::string& name) {
    return std::make_unique<Computer>(tmp_.path(), name, box_->port());
  }
  std::string authorizedKeys() { return readAll(box_->home() + "/.ssh/authorized_keys"); }

  TempDir tmp_;
  Sshd* box_ = nullptr;
};

TEST_F(DirectSync, PasswordOnceThenKeyOnly) {
  auto a = computer("a");
  a->connect(*box_);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(authorizedKeys().find("tarnwell-" + a->id()), std::string::npos);
  Json s = a->settings();
  EXPECT_EQ(s["mode"], "direct");
  EXPECT_EQ(s["box"]["host"], "box.test");
  EXPECT_EQ(s["box"]["port"], 23);
  EXPECT_EQ(s["box"]["hostKey"], box_->hostKey());
  // The password is nowhere in the data folder (settings, secrets, log, index).
  for (const auto& e : fs::recursive_directory_iterator(a->data)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(readAll(e.path()).find(box_->password()), std::string::npos) << e.path();
    }
  }
  // Later connections use the key alone.
  writeFile(a->path("hello.txt"), "hello");
  Json st = a->syncOnce();
  EXPECT_EQ(st["state"], "idle");
  Json state = parseJson(a->run({"status"}).out).value_or(Json());
  EXPECT_EQ(state["boxHost"], "box.test");
  EXPECT_EQ(state["setupDone"], true);
  EXPECT_EQ(state["status"]["state"], "stopped");
  // The other computers see it among the devices.
  Json devices = parseJson(a->run({"devices"}).out).value_or(Json());
  ASSERT_TRUE(devices.is_array());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["id"], a->id());
  EXPECT_EQ(devices[0]["current"], true);
}

TEST_F(DirectSync, NewChangedAndDeletedFilesTravelWithTheirTimes) {
  auto a = computer("a"), b = computer("b");
  a->connect(*box_);
  b->connect(*box_);
  ASSERT_FALSE(HasFatalFailure());

  writeFile(a->path("notes/new.txt"), "first version");
  setMTime(a->path("notes/new.txt"), 1'600'000'000'123);
  a->syncOnce();
  b->syncOnce();
  EXPECT_EQ(readAll(b->path("notes/new.txt")), "first version");
  EXPECT_EQ(mtimeMillis(b->path("notes/new.txt")), 1'600'000'000'123);

  writeFile(b->path("notes/new.txt"), "second version, longer");
  setMTime(b->path("notes/new.txt"), 1'600'000'100'456);
  b->syncOnce();
  a->syncOnce();
  EXPECT_EQ(readAll(a->path("notes/new.txt")), "second version, longer");
  EXPECT_EQ(mtimeMillis(a->path("notes/new.txt")), 1'600'000'100'456);

  fs::remove(a->path("notes/new.txt"));
  a->syncOnce();
  b->syncOnce();
  EXPECT_FALSE(fs::exists(b->path("notes/new.txt")));
  EXPECT_EQ(tree(a->folder), tree(b->folder));
}

TEST_F(DirectSync, ConcurrentEditsLeaveOneConflictCopyNamedAfterTheLoser) {
  auto a = computer("a"), b = computer("b");
  a->connect(*box_);
  b->connect(*box_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(a->run({"name", "Alpha"}).code, 0);
  ASSERT_EQ(b->run({"name", "Beta"}).code, 0);

  writeFile(a->path("plan.txt"), "base");
  a->syncOnce();
  b->syncOnce();
  ASSERT_EQ(readAll(b->path("plan.txt")), "base");

  writeFile(a->path("plan.txt"), "edited on Alpha");
  writeFile(b->path("plan.txt"), "edited on Beta!");
  a->syncOnce();
  Json st = b->syncOnce();
  EXPECT_EQ(st["conflicts"], 1);
  a->syncOnce();

  std::map<std::string, std::string> want = {{"plan.txt", "edited on Alpha"},
                                             {"plan (Beta).txt", "edited on Beta!"}};
  EXPECT_EQ(tree(a->folder), want);
  EXPECT_EQ(tree(b->folder), want);
}

TEST_F(DirectSync, ManyDeletionsWaitForConfirmation) {
  auto a = computer("a"), b = computer("b");
  a->connect(*box_);
  b->connect(*box_);
  ASSERT_FALSE(HasFatalFailure());
  for (int i = 0; i < 100; i++) writeFile(a->path("f" + std::to_string(i) + ".txt"), std::to_string(i));
  a->syncOnce();
  b->syncOnce();
  ASSERT_EQ(tree(b->folder).size(), 100u);

  for (int i = 0; i < 60; i++) fs::remove(a->path("f" + std::to_string(i) + ".txt"));
  Json held = a->syncOnce({}, 1);
  EXPECT_EQ(held["state"], "error");
  EXPECT_EQ(held["held"], Json::array({"Docs"}));
  b->syncOnce();
  EXPECT_EQ(tree(b->folder).size(), 100u);

  // Still held on the next run without a confirmation.
  EXPECT_EQ(a->syncOnce({}, 1)["held"], Json::array({"Docs"}));
  Json confirmed = a->syncOnce({"--confirm", "Docs"});
  EXPECT_EQ(confirmed["state"], "idle");
  EXPECT_TRUE(confirmed["held"].is_null());
  b->syncOnce();
  EXPECT_EQ(tree(b->folder).size(), 40u);
  EXPECT_EQ(tree(a->folder), tree(b->folder));
}

TEST_F(DirectSync, ExcludedNamesStayLocal) {
  auto a = computer("a"), b = computer("b");
  a->connect(*box_);
  b->connect(*box_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(a->run({"exclude", " *.ISO ", "build", ""}).code, 0);
  Json state = parseJson(a->run({"status"}).out).value_or(Json());
  EXPECT_EQ(state["exclude"], Json::array({"*.ISO", "build"}));

  // B applies no pattern at all, so it receives exactly what A uploaded.
  ASSERT_EQ(b->run({"exclude"}).code, 0);
  EXPECT_EQ(parseJson(b->run({"status"}).out).value_or(Json())["exclude"], Json::array());

  writeFile(a->path("disk.iso"), "image");
  writeFile(a->path("build/out.o"), "object");
  writeFile(a->path("node_modules/x.js"), "no longer excluded");
  writeFile(a->path("keep.txt"), "keep");
  a->syncOnce();
  b->syncOnce();
  std::map<std::string, std::string> want = {{"keep.txt", "keep"},
                                             {"node_modules/x.js", "no longer excluded"}};
  EXPECT_EQ(tree(b->folder), want);

  // A bad pattern is refused with the checker's message and changes nothing.
  auto bad = a->run({"exclude", "a/b"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("use a file or folder name"), std::string::npos) << bad.err;
  state = parseJson(a->run({"status"}).out).value_or(Json());
  EXPECT_EQ(state["exclude"], Json::array({"*.ISO", "build"}));
}

// A known file's new content is hashed before it is uploaded, so its upload goes to a part named
// after the content, which a later run continues.
TEST_F(DirectSync, InterruptedUploadResumesFromItsPart) {
  auto a = computer("a"), b = computer("b");
  a->connect(*box_);
  b->connect(*box_);
  ASSERT_FALSE(HasFatalFailure());
  writeFile(a->path("big.bin"), "small at first");
  a->syncOnce();
  std::string big = randomHex(10 << 20);  // 20 MiB of text
  writeFile(a->path("big.bin"), big);

  // Kill the running program as soon as part of the upload is on the box.
  std::string part = box_->home() + "/tarnwell/tmp/" + sha256Hex(big) + "." + a->id() + ".part";
  pid_t pid = a->spawn({"run"});
  std::error_code ec;
  for (int i = 0; i < 60000; i++) {
    if (fs::exists(part, ec) && fs::file_size(part, ec) > 0 && !ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  auto partSize = fs::file_size(part, ec);
  ASSERT_FALSE(ec) << "no part of the upload was left on the box";
  ASSERT_GT(partSize, 0u);
  ASSERT_LE(partSize, big.size());

  // A run continues after the part's bytes; the object is complete and the part is gone.
  Json st = a->syncOnce();
  EXPECT_EQ(st["state"], "idle");
  EXPECT_FALSE(fs::exists(part));
  b->syncOnce();
  EXPECT_TRUE(readAll(b->path("big.bin")) == big);
}

TEST_F(DirectSync, ChangedHostKeyStopsSyncing) {
  auto a = computer("a");
  a->connect(*box_);
  ASSERT_FALSE(HasFatalFailure());
  writeFile(a->path("x.txt"), "x");
  a->syncOnce();

  // Another server (new host key) for the same account answers at the box's address.
  std::string why;
  auto other = Sshd::start(Sshd::Kind::Plain, "", &why);
  ASSERT_NE(other, nullptr) << why;
  Computer impostor(tmp_.path(), "a", other->port());
  Json st = impostor.syncOnce({}, 1);
  EXPECT_EQ(st["state"], "error");
  std::string want = "host key changed for 127.0.0.1 (expected " + box::Fingerprint(box_->hostKey()) + ")";
  EXPECT_NE(st["error"].get<std::string>().find(want), std::string::npos) << st["error"];
  EXPECT_EQ(impostor.settings()["box"]["hostKey"], box_->hostKey());
}

TEST_F(DirectSync, SignOutRemovesThisComputersKeyAndHeartbeat) {
  auto a = computer("a"), b = computer("b");
  a->connect(*box_);
  b->connect(*box_);
  ASSERT_FALSE(HasFatalFailure());
  a->syncOnce();
  b->syncOnce();
  std::string heartbeat = box_->home() + "/tarnwell/meta/devices/" + a->id() + ".json";
  ASSERT_TRUE(fs::exists(heartbeat));
  std::string aId = a->id(), bId = b->id();

  auto out = a->run({"sign-out"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(authorizedKeys().find("tarnwell-" + aId), std::string::npos);
  EXPECT_NE(authorizedKeys().find("tarnwell-" + bId), std::string::npos);
  EXPECT_FALSE(fs::exists(heartbeat));
  EXPECT_TRUE(fs::exists(box_->home() + "/tarnwell/meta/devices/" + bId + ".json"));
  Json s = a->settings();
  EXPECT_EQ(s["mode"], "");
  EXPECT_FALSE(s.contains("box"));
  EXPECT_EQ(s["deviceId"], aId);
  // No box any more: running is a setup error.
  auto again = a->run({"run", "--once"});
  EXPECT_EQ(again.code, 2);

  // Removing the other computer from the list takes its key and heartbeat too.
  Json devices = parseJson(b->run({"devices"}).out).value_or(Json());
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(b->run({"remove-device", bId}).code, 0);
  EXPECT_EQ(authorizedKeys().find("tarnwell-" + bId), std::string::npos);
}

// A running program syncs a local change at once: the watcher kicks a pass long before the
// 30-second poll or the 2-minute rescan would.
TEST_F(DirectSync, WatcherStartsAPassAfterALocalChange) {
  auto a = computer("a");
  a->connect(*box_);
  ASSERT_FALSE(HasFatalFailure());
  std::string heartbeat = box_->home() + "/tarnwell/meta/devices/" + a->id() + ".json";
  std::string batch = box_->home() + "/tarnwell/meta/journal/" + a->id() + "/000000000001.json";
  pid_t pid = a->spawn({"run"});
  for (int i = 0; i < 3000 && !fs::exists(heartbeat); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(heartbeat));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first pass ends
  ASSERT_FALSE(fs::exists(batch));

  writeFile(a->path("sub/watched.txt"), "seen by the watcher");
  auto wrote = std::chrono::steady_clock::now();
  while (!fs::exists(batch) && std::chrono::steady_clock::now() - wrote < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(batch)) << "no pass within 20 seconds of the change";
  EXPECT_NE(readAll(batch).find("sub/watched.txt"), std::string::npos);

  // SIGINT stops the program cleanly.
  auto stopped = a->interrupt(pid);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

TEST_F(DirectSync, UsageErrorsAndOneProcessPerDataFolder) {
  auto a = computer("a");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  std::vector<Case> cases = {
      {{"frobnicate"}, "unknown command"},
      {{}, "no command"},
      {{"connect", "only-host"}, "connect needs HOST and USER"},
      {{"folders", "Docs"}, "ROOT=PATH"},
      {{"folders", "Docs=relative/path"}, "Docs: choose a full folder path"},
      {{"run"}, "no Storage Box connected"},
      {{"devices"}, "no Storage Box connected"},
  };
  for (const auto& c : cases) {
    auto o = a->run(c.args);
    EXPECT_EQ(o.code, 2) << c.says;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
  auto help = a->run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("tarnwell-sync [--data DIR] run [--once] [--confirm ROOT]..."), std::string::npos);

  a->connect(*box_);
  ASSERT_FALSE(HasFatalFailure());
  pid_t pid = a->spawn({"run"});
  // Once its first pass wrote the heartbeat, the running program holds the data folder: a second
  // one says so.
  std::string heartbeat = box_->home() + "/tarnwell/meta/devices/" + a->id() + ".json";
  for (int i = 0; i < 3000 && !fs::exists(heartbeat); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(heartbeat));
  Computer probe(tmp_.path(), "probe", box_->port());
  probe.data = a->data;
  Outcome second = probe.run({"status"});
  EXPECT_EQ(second.code, 2);
  EXPECT_NE(second.err.find("another tarnwell program is using the data folder"), std::string::npos)
      << second.err;
  auto stopped = a->interrupt(pid);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

}  // namespace
}  // namespace tarnwell
