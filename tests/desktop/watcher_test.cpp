#include "desktop/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/folders.h"
#include "support/tempdir.h"

namespace tarnwell::desktop {
namespace {

namespace fs = std::filesystem;

// Long enough for any real notification on a loaded machine; only reached when a test fails.
constexpr auto kPatience = std::chrono::seconds(20);

// Waits in real time for cond, at most kPatience.
template <typename F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Records the kicks. While stalled, a kick blocks the reading thread that made it, so that the
// next changes queue up in the kernel and arrive together in the following read.
class Kicks {
 public:
  void kick(const std::string& root) {
    std::unique_lock l(mu_);
    roots_.push_back(root);
    cv_.notify_all();
    cv_.wait(l, [&] { return !stall_; });
  }
  void stall(bool on) {
    std::lock_guard l(mu_);
    stall_ = on;
    cv_.notify_all();
  }
  bool waitCount(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return roots_.size() >= n; });
  }
  size_t count() {
    std::lock_guard l(mu_);
    return roots_.size();
  }
  std::vector<std::string> roots() {
    std::lock_guard l(mu_);
    return roots_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> roots_;  // guarded by mu_
  bool stall_ = false;              // guarded by mu_
};

// Log lines written by the watcher.
class Lines {
 public:
  std::shared_ptr<Logger> logger() {
    return std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  bool has(const std::vector<std::string>& parts) {
    std::lock_guard l(mu_);
    for (const auto& line : lines_) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  std::string all() {
    std::lock_guard l(mu_);
    std::string s;
    for (const auto& line : lines_) s += line;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

class WatcherTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> exclude = defaultExcludes()) {
    watcher = std::make_unique<Watcher>(
        ctx, lines.logger(), [this](const std::string& r) { kicks.kick(r); }, std::move(exclude));
  }
  void TearDown() override {
    kicks.stall(false);
    watcher.reset();
  }
  std::string at(const std::string& rel) const { return tmp.path() + "/" + rel; }
  void mkdirs(const std::string& rel) const { fs::create_directories(at(rel)); }

  // With the reading thread held in a kick (made by `first`, a change of one record), runs
  // `queue` so that its changes wait in the kernel; then lets the thread go and waits until it
  // has handled them in one more read. Returns the number of kicks that read made.
  size_t oneRead(const std::string& first, const std::function<void()>& queue) {
    size_t before = kicks.count();
    kicks.stall(true);
    mkdirs(first);  // one record: the new directory
    EXPECT_TRUE(kicks.waitCount(before + 1)) << "no kick for " << first;
    uint64_t reads = watcher->reads();  // the held read is not counted yet
    queue();
    kicks.stall(false);
    EXPECT_TRUE(eventually([&] { return watcher->reads() >= reads + 2; }));
    return kicks.count() - before - 1;
  }

  TempDir tmp;
  Context ctx = Context().child();
  Kicks kicks;
  Lines lines;
  std::unique_ptr<Watcher> watcher;
};

TEST_F(WatcherTest, KicksOncePerReadAndNeverForExcludedNames) {
  mkdirs("A/node_modules/pkg");
  mkdirs("A/keep");
  mkdirs("B");
  start();
  watcher->set({{"Docs", at("A")}, {"Other", at("B")}});
  EXPECT_EQ(watcher->watchedDirs(), 3);  // A, A/keep and B; node_modules is left out

  size_t quiet = oneRead("A/s1", [&] {
    tmp.write("A/node_modules/a.js", "x");
    tmp.write("A/node_modules/pkg/b.js", "x");
    mkdirs("A/keep/.git/objects");  // created after the watch started: never watched either
    tmp.write("A/keep/.git/objects/c", "x");
    tmp.write("A/Thumbs.db", "x");  // always ignored
    tmp.write("A/keep/report.tmp", "x");
  });
  EXPECT_EQ(quiet, 0u);

  size_t busy = oneRead("A/s2", [&] {
    for (int i = 0; i < 5; i++) tmp.write("A/keep/f" + std::to_string(i), "x");
    tmp.write("A/node_modules/d.js", "x");
  });
  EXPECT_EQ(busy, 1u);
  for (const auto& r : kicks.roots()) EXPECT_EQ(r, "Docs");

  // The other folder has a watch of its own.
  size_t before = kicks.count();
  tmp.write("B/new.txt", "x");
  ASSERT_TRUE(kicks.waitCount(before + 1));
  EXPECT_EQ(kicks.roots().back(), "Other");
}

TEST_F(WatcherTest, FollowsDirectoriesThatAppearMoveAndGo) {
  mkdirs("A/node_modules/pkg/lib");
  start();
  watcher->set({{"A", at("A")}});
  ASSERT_EQ(watcher->watchedDirs(), 1);

  // Created, several levels at once.
  mkdirs("A/new/deep/er");
  ASSERT_TRUE(eventually([&] { return watcher->watchedDirs() == 4; })) << watcher->watchedDirs();
  size_t before = kicks.count();
  tmp.write("A/new/deep/er/f.txt", "x");
  ASSERT_TRUE(kicks.waitCount(before + 1));

  // Moved out of an excluded folder into the tree: watched under its new name.
  fs::rename(at("A/node_modules/pkg"), at("A/pkg2"));
  ASSERT_TRUE(eventually([&] { return watcher->watchedDirs() == 6; })) << watcher->watchedDirs();
  before = kicks.count();
  tmp.write("A/pkg2/lib/g.txt", "x");
  ASSERT_TRUE(kicks.waitCount(before + 1));

  // Moved into an excluded folder: it left the synced tree (a change), and its later changes
  // are under an excluded name.
  size_t moved = oneRead("A/s1", [&] { fs::rename(at("A/new"), at("A/node_modules/new")); });
  EXPECT_EQ(moved, 1u);
  EXPECT_EQ(watcher->watchedDirs(), 4);  // A, A/s1, A/pkg2, A/pkg2/lib
  EXPECT_EQ(oneRead("A/s2",
                    [&] {
                      tmp.write("A/node_modules/new/deep/er/h.txt", "x");
                      tmp.write("A/pad.tmp", "x");  // an ignored name, so that there is a read
                    }),
            0u);

  // Deleted: its watches go.
  fs::remove_all(at("A/pkg2"));
  ASSERT_TRUE(eventually([&] { return watcher->watchedDirs() == 3; })) << watcher->watchedDirs();
}

TEST_F(WatcherTest, AnOverflowKicksAndWatchesWhatAppearedMeanwhile) {
  int limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "inotify queue limit " << limit;
  mkdirs("A");
  start();
  watcher->set({{"A", at("A")}});

  kicks.stall(true);
  mkdirs("A/s1");
  ASSERT_TRUE(kicks.waitCount(1));
  // Two records per file (created, closed after writing), all of them always ignored, until the
  // queue overflows; then directories whose records are lost.
  for (int i = 0; i < limit / 2 + 100; i++) {
    std::string p = at("A/f" + std::to_string(i) + ".tmp");
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
  }
  mkdirs("A/fresh/sub");
  kicks.stall(false);
  ASSERT_TRUE(kicks.waitCount(2)) << "no kick for the overflow";
  EXPECT_EQ(watcher->watchedDirs(), 4);  // A, s1, fresh, fresh/sub
  size_t before = kicks.count();
  tmp.write("A/fresh/sub/f.txt", "x");
  ASSERT_TRUE(kicks.waitCount(before + 1));
}

TEST_F(WatcherTest, AFolderThatGoesAwayEndsItsWatchWithAWarning) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> away;
    std::string err;
  } cases[] = {
      {"deleted", [](const std::string& p) { fs::remove_all(p); }, "the folder was deleted"},
      {"renamed", [](const std::string& p) { fs::rename(p, p + "-old"); }, "the folder was moved or renamed"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at(c.name);
    mkdirs(std::string(c.name) + "/sub");
    watcher->set({{"Gone", at("missing")}, {c.name, path}});
    EXPECT_TRUE(lines.has({"level=WARN", "watch folder", at("missing"), "No such file or directory"}))
        << lines.all();
    EXPECT_EQ(watcher->watchedDirs(), 2);

    size_t before = kicks.count();
    tmp.write(std::string(c.name) + "/sub/a.txt", "x");
    ASSERT_TRUE(kicks.waitCount(before + 1));

    c.away(path);
    ASSERT_TRUE(eventually([&] {
      return lines.has({"level=WARN", "watch folder", path, c.err});
    })) << lines.all();

    // The next set tries again.
    mkdirs(c.name);
    watcher->set({{c.name, path}});
    before = kicks.count();
    tmp.write(std::string(c.name) + "/b.txt", "x");
    ASSERT_TRUE(kicks.waitCount(before + 1));
  }
}

TEST_F(WatcherTest, NewPatternsApplyWithoutRestartingTheWatches) {
  mkdirs("A/build");
  start({});
  watcher->set({{"A", at("A")}});
  EXPECT_EQ(watcher->watchedDirs(), 2);
  watcher->setExclude({"build", "*.LOG"});
  EXPECT_EQ(oneRead("A/s1",
                    [&] {
                      tmp.write("A/build/out.o", "x");
                      tmp.write("A/run.log", "x");
                    }),
            0u);
  watcher->setExclude({});
  EXPECT_EQ(oneRead("A/s2", [&] { tmp.write("A/build/out2.o", "x"); }), 1u);
}

TEST_F(WatcherTest, StopsPromptlyAndIsHarmlessWhenIdle) {
  mkdirs("A/sub");
  start();
  watcher->close();
  watcher->set({});
  EXPECT_EQ(watcher->watchedDirs(), 0);
  watcher->set({{"A", at("A")}});
  EXPECT_EQ(watcher->watchedDirs(), 2);
  watcher->close();
  watcher->close();
  EXPECT_EQ(watcher->watchedDirs(), 0);

  // Ending the context stops the reading threads; setting and closing afterwards still work.
  watcher->set({{"A", at("A")}});
  ctx.cancel();
  watcher->set({{"A", at("A")}});
  watcher->close();
  EXPECT_FALSE(lines.has({"watch folder"})) << lines.all();
}

TEST(WatcherSkip, AnyExcludedElementSkipsThePath) {
  Watcher w(
      Context(), nullptr, [](const std::string&) {}, defaultExcludes());
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"a/b.txt", false},        {"node_modules", true},       {"a/node_modules/b/c.js", true},
      {"a\\.git\\config", true}, {"x/NODE_MODULES/y", true},   {"//a//b//", false},
      {"Thumbs.db", true},       {"docs/~$report.docx", true}, {"", false},
      {"cachet/x", false},       {"a/Code Cache/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(w.skip(c.path), c.want) << c.path;
  w.setExclude({"*.iso"});
  EXPECT_TRUE(w.skip("disk/image.ISO"));
  EXPECT_FALSE(w.skip("a/node_modules/b"));
}

}  // namespace
}  // namespace tarnwell::desktop
