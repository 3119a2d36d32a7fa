/*
 * Tests the sync engine with its folder step replaced by a script. ScriptedCoordinator answers
 * Pull from a queue of pages and records each cursor. TestEngine records every folder turn with
 * its fake-clock time and returns the result the test chose. EngineTest builds engines over a
 * fresh index and captures their logs and status callbacks. The first tests call SyncOnce directly
 * to check paging, unsafe-entry filtering, pass repetition, errors and status. The later ones run
 * Run on a thread through Running, advancing the fake clock one second at a time and comparing
 * turn times to check rescans, kick coalescing, wake-ups, backoff and the speed meter.
 */
#include "syncer/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "base/fake_clock.h"
#include "base/task.h"
#include "support/tempdir.h"
#include "syncer/transferred.h"

namespace tarnwell::syncer {
namespace {

using proto::Entry;

// A coordinator driven by the test: Pull answers from a script of pages, Wait returns when the
// test notifies it (or when its context ends).
class ScriptedCoordinator : public proto::Coordinator {
 public:
  Result<std::vector<proto::CommitResult>> Commit(const Context&,
                                                  const std::vector<proto::Change>&) override {
    return std::vector<proto::CommitResult>{};
  }
  Result<std::vector<proto::Device>> Devices(const Context&) override { return std::vector<proto::Device>{}; }

  Result<proto::PullResult> Pull(const Context&, const std::string& cursor) override {
    std::lock_guard lock(mu);
    cursors.push_back(cursor);
    // Once the script is used up, Pull answers with no entries and the caller's own cursor, so
    // runs past the script see no news.
    if (pages.empty()) return proto::PullResult{{}, cursor};
    auto page = std::move(pages.front());
    pages.pop_front();
    return page;
  }

  // Returns either when the test calls news.put() or when ctx ends; which one it was is ignored.
  void Wait(const Context& ctx) override { (void)news.wait(ctx); }

  std::mutex mu;
  // An element may hold an error made with fail(...), which makes that Pull call fail.
  std::deque<Result<proto::PullResult>> pages;  // guarded by mu
  std::vector<std::string> cursors;             // guarded by mu
  Signal news;
};

// An engine whose folder step is a script: it records when each turn started and answers with
// the result the test chose.
class TestEngine : public Engine {
 public:
  using Engine::allowMassDelete;
  using Engine::block;
  using Engine::busy;
  using Engine::Engine;
  using Engine::parallel;
  using Engine::setFolder;
  using Engine::setStatus;

  std::function<Result<bool>(const std::string& root, int turn)> step;  // set before running
  std::mutex mu;
  // Times are whole seconds since start, which makeEngine sets to the fake clock's time at
  // creation, so a turn made right away reads 0.
  std::vector<std::pair<std::string, int64_t>> turns;  // root, fake time in s; guarded by mu
  std::atomic<int> runs{0};

  int turnCount() {
    std::lock_guard lock(mu);
    return static_cast<int>(turns.size());
  }
  std::vector<int64_t> turnTimes() {
    std::lock_guard lock(mu);
    std::vector<int64_t> out;
    for (auto& [root, t] : turns) out.push_back(t);
    return out;
  }

 protected:
  Result<bool> syncFolder(const Context&, const std::string& root, const std::string&) override {
    int turn;
    {
      std::lock_guard lock(mu);
      // The turn number counts every folder turn over the engine's whole life, across all runs and
      // folders, starting at 0, so a step can script "only the first turn".
      turn = static_cast<int>(turns.size());
      turns.emplace_back(root,
                         std::chrono::duration_cast<std::chrono::seconds>(clock().now() - start).count());
    }
    // With no step, every turn reports that nothing changed.
    return step ? step(root, turn) : Result<bool>(false);
  }

 public:
  TimePoint start;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The index file sits inside the test's temporary folder, so it is removed together with the
    // folder.
    index = OpenIndex(dir.path() + "/index.db").value();
    coord = std::make_shared<ScriptedCoordinator>();
  }

  std::shared_ptr<TestEngine> makeEngine(std::vector<Folder> folders = {{"Docs", "/home/u/Docs"}}) {
    Options o;
    o.Device = "dev1";
    o.DeviceName = "Laptop";
    o.Coord = coord;
    o.Index = index;
    o.Folders = std::move(folders);
    o.clock = &clock;
    // Log lines are collected so tests can search for messages and count lines.
    o.Log = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logText += line;
    });
    o.OnStatus = [this](const Status& s) {
      std::lock_guard lock(statusMu);
      statuses.push_back(s);
    };
    auto e = std::make_shared<TestEngine>(std::move(o));
    // start is read from the fake clock after construction, which makes turnTimes relative to the
    // engine's creation.
    e->start = clock.now();
    return e;
  }

  std::string logs() {
    std::lock_guard lock(logMu);
    return logText;
  }

  TempDir dir;
  FakeClock clock;
  std::shared_ptr<Index> index;
  std::shared_ptr<ScriptedCoordinator> coord;
  std::mutex logMu;
  std::string logText;
  std::mutex statusMu;
  std::vector<Status> statuses;
};

// Runs an engine on a thread with the fake clock and steps time forward.
class Running {
 public:
  // `idleTimers`: timers waiting while the engine waits between runs (the meter's tick and the
  // loop's timer or settle sleep).
  Running(FakeClock& clock, std::shared_ptr<TestEngine> e, size_t idleTimers = 2)
      : clock_(clock), engine_(std::move(e)), idle_(idleTimers), ctx_(Context().child()) {
    // The engine gets a child context, so stop can cancel this engine alone.
    thread_ = Thread([this] { engine_->Run(ctx_); });
    // Returns once the engine has finished its first run and is waiting again, with idle_ timers
    // pending.
    settle();
  }
  ~Running() { stop(); }

  void stop() {
    ctx_.cancel();
    // A settle sleep does not end with the context: let fake time pass until nothing waits.
    for (int i = 0; i < 10 && clock_.pending() > 0; ++i) clock_.advance(1s);
    // Joining after the cancel and the advances means the destructor returns only once Run has
    // ended.
    thread_.join();
  }

  // Waits until the engine is back to waiting.
  void settle() { ASSERT_TRUE(clock_.waitForTimers(idle_)) << "engine did not come back to waiting"; }

  // Moves time forward in steps of one second, letting the engine react after each.
  void advance(Duration total) {
    // Each one-second step fires only the timers due by then and waits for the engine to react
    // before moving on. For example, 6min + 1s is 361 steps.
    for (Duration d{0}; d < total; d += 1s) {
      clock_.advance(1s);
      settle();
    }
  }

  // Waits (real time) until the engine made at least n folder turns.
  void waitTurns(int n) {
    // Polls for about five seconds of real time at most (5000 × 1 ms), then the assertion reports
    // a shortfall.
    for (int i = 0; i < 5000 && engine_->turnCount() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(engine_->turnCount(), n);
    settle();
  }

 private:
  FakeClock& clock_;
  std::shared_ptr<TestEngine> engine_;
  size_t idle_;
  Context ctx_;
  Thread thread_;
};

TEST_F(EngineTest, PullPagesUntilTheCursorStopsAndStoresIt) {
  coord->pages.push_back(proto::PullResult{{Entry{.Root = "Docs", .Path = "a", .Rev = "1"}}, "c1"});
  coord->pages.push_back(proto::PullResult{{Entry{.Root = "Docs", .Path = "b", .Rev = "2"}}, "c2"});
  coord->pages.push_back(proto::PullResult{{}, "c3"});
  auto e = makeEngine();
  ASSERT_TRUE(e->SyncOnce(Context()));
  // Three pulls happen: the first with the empty cursor, then with each page's cursor, ending
  // after the page with no entries. That last page's cursor c3 is the one stored.
  EXPECT_EQ(coord->cursors, (std::vector<std::string>{"", "c1", "c2"}));
  EXPECT_EQ(index->Get("cursor"), "c3");
  EXPECT_EQ(index->remotes("Docs").value().size(), 2u);
  // The next run starts from the stored cursor.
  ASSERT_TRUE(e->SyncOnce(Context()));
  EXPECT_EQ(coord->cursors.back(), "c3");
}

TEST_F(EngineTest, AFailedPullTouchesNoFolderAndKeepsTheCursor) {
  ASSERT_TRUE(index->Set("cursor", "old"));
  coord->pages.push_back(fail("connection refused"));
  auto e = makeEngine();
  auto r = e->SyncOnce(Context());
  ASSERT_FALSE(r.has_value());
  // Pull failures are reported with the prefix "check for changes: ".
  EXPECT_EQ(r.error().message(), "check for changes: connection refused");
  // No folder turn happens when the pull fails, and the folder keeps its initial "waiting" state
  // with LastSync at 0.
  EXPECT_EQ(e->turnCount(), 0);
  EXPECT_EQ(index->Get("cursor"), "old");
  auto s = e->Status();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.Error, "check for changes: connection refused");
  EXPECT_EQ(s.Folders.at(0).State, "waiting");
  EXPECT_EQ(s.LastSync, 0);
}

TEST_F(EngineTest, UnsafeEntriesNeverReachTheRemoteView) {
  std::string hash(64, 'a');
  struct Case {
    std::string root, path, hash;
  };
  // Refused roots are empty, "." or "..", or contain separators, NUL or newline. Refused paths are
  // empty, absolute, have empty, "." or ".." parts, or contain backslashes or DEL. Refused hashes
  // differ from the accepted shape of 64 lowercase letters.
  std::vector<Case> bad = {
      {"", "a", hash},
      {".", "a", hash},
      {"..", "a", hash},
      {"a/b", "x", hash},
      {"a\\b", "x", hash},
      {std::string("a\0b", 3), "x", hash},
      {"a\nb", "x", hash},
      {"R", "", hash},
      {"R", "/etc/passwd", hash},
      {"R", "a//b", hash},
      {"R", "./a", hash},
      {"R", "a/../../b", hash},
      {"R", "..", hash},
      {"R", "a\\..\\b", hash},
      {"R", "a\x7f", hash},
      {"R", "ok", "ABCD"},
      {"R", "ok", std::string(64, 'A')},
      {"R", "ok", "../../../etc"},
      {"R", "ok", std::string(63, 'a')},
  };
  std::vector<Entry> page;
  for (const auto& c : bad) page.push_back(Entry{.Root = c.root, .Path = c.path, .Rev = "1", .Hash = c.hash});
  // Of the two losers, the one at "../x" is refused while its winner stays, which is the extra
  // warning in bad.size() + 1 = 20.
  Entry good{.Root = "R", .Path = "dir/file name.txt", .Rev = "1", .Hash = hash};
  good.Losers = {Entry{.Root = "R", .Path = "dir/file name.txt", .Rev = "0", .Hash = hash},
                 Entry{.Root = "R", .Path = "../x", .Rev = "0", .Hash = hash}};
  page.push_back(good);
  // A deletion carries no hash and is still accepted, so R ends with two remote entries.
  page.push_back(Entry{.Root = "R", .Path = "gone", .Rev = "1", .Deleted = true});
  coord->pages.push_back(proto::PullResult{page, ""});
  auto e = makeEngine();
  ASSERT_TRUE(e->SyncOnce(Context()));

  auto remotes = index->remotes("R").value();
  EXPECT_EQ(remotes.size(), 2u);
  ASSERT_EQ(remotes.count("dir/file name.txt"), 1u);
  EXPECT_EQ(remotes.at("dir/file name.txt").Losers.size(), 1u);
  EXPECT_EQ(remotes.count("gone"), 1u);
  for (const auto& root : {"", ".", "..", "a/b", "a\\b"})
    EXPECT_TRUE(index->remotes(root).value().empty()) << root;
  std::string l = logs();
  size_t warnings = 0;
  // p moves past each match, so every warning is counted once.
  for (size_t p = 0; (p = l.find("msg=\"unsafe entry\"", p)) != std::string::npos; ++p) ++warnings;
  EXPECT_EQ(warnings, bad.size() + 1);
}

TEST_F(EngineTest, ARunRepeatsPassesWhileTheyChangeSomethingButAtMostFour) {
  auto e = makeEngine({{"A", "/a"}, {"B", "/b"}});
  // A always reports a change and B never does. Passes repeat while any folder changed, up to the
  // cap, so 4 passes × 2 folders = 8 turns.
  e->step = [](const std::string& root, int) -> Result<bool> { return root == "A"; };
  ASSERT_TRUE(e->SyncOnce(Context()));
  EXPECT_EQ(e->turnCount(), 8);  // four passes of two folders

  auto once = makeEngine();
  // The single folder changes only on turn 0, so a second pass runs, finds nothing to change, and
  // the run stops at 2 turns.
  once->step = [](const std::string&, int turn) -> Result<bool> { return turn == 0; };
  ASSERT_TRUE(once->SyncOnce(Context()));
  EXPECT_EQ(once->turnCount(), 2);
}

TEST_F(EngineTest, OneFolderFailingLeavesTheOthersSyncingAndEndsTheRun) {
  auto e = makeEngine({{"A", "/a"}, {"B", "/b"}, {"C", "/c"}});
  // A and C report changes, so a second pass would normally follow. Only 3 turns happen, which
  // shows that C still runs after B fails and that the run then ends.
  e->step = [](const std::string& root, int) -> Result<bool> {
    if (root == "B") return fail(join({Error("l1"), Error("l2"), Error("l3"), Error("l4"), Error("l5")}));
    return true;
  };
  auto r = e->SyncOnce(Context());
  ASSERT_FALSE(r.has_value());
  // The run's error is prefixed with the failing root and keeps every line, while the folder's own
  // error is shortened.
  EXPECT_EQ(r.error().message(), "B: l1\nl2\nl3\nl4\nl5");
  EXPECT_EQ(e->turnCount(), 3);  // the failing pass is the last
  auto s = e->Status();
  EXPECT_EQ(s.State, "error");
  ASSERT_EQ(s.Folders.size(), 3u);
  EXPECT_EQ(s.Folders[0].State, "synced");
  EXPECT_EQ(s.Folders[1].State, "error");
  EXPECT_EQ(s.Folders[1].Error, "l1; l2; l3; and 2 more");
  EXPECT_EQ(s.Folders[2].State, "synced");
}

TEST_F(EngineTest, ShortError) {
  struct Case {
    std::string in, want;
  };
  // shortError joins up to three lines with "; " and counts the rest: four lines give "a; b; c;
  // and 1 more". An empty error stays empty.
  for (const auto& c : std::vector<Case>{{"one", "one"},
                                         {"a\nb", "a; b"},
                                         {"a\nb\nc", "a; b; c"},
                                         {"a\nb\nc\nd", "a; b; c; and 1 more"},
                                         {"", ""}}) {
    EXPECT_EQ(shortError(Error(c.in)), c.want) << c.in;
  }
}

TEST_F(EngineTest, TheStatusOfARun) {
  ASSERT_TRUE(index->setLocal("Docs", "a (Laptop).txt", localFile{1, 1, "h"}));
  ASSERT_TRUE(index->addConflict("Docs", "a (Laptop).txt", "a.txt", 5));
  // Of the two conflicts, only the one whose copy has a local record is counted, giving Conflicts
  // equal to 1.
  ASSERT_TRUE(index->addConflict("Docs", "gone (Laptop).txt", "gone.txt", 6));
  auto e = makeEngine();
  e->step = [&](const std::string& root, int) -> Result<bool> {
    EXPECT_EQ(e->Status().State, "syncing");
    EXPECT_EQ(e->Status().Root, root);
    EXPECT_EQ(e->Status().Folders.at(0).State, "syncing");
    e->busy(root, "locked.docx");
    // The repeated name counts once: InUse is 2 and only two log lines are written.
    e->busy(root, "locked.docx");
    e->busy(root, "other.xlsx");
    e->setStatus([](Status& s) {
      s.Held = {"Docs"};
      s.Detail = "waiting";
      s.Pending = 3;
    });
    return false;
  };
  ASSERT_TRUE(e->SyncOnce(Context()));
  auto s = e->Status();
  EXPECT_EQ(s.State, "idle");
  // The fake clock never moved, so LastSync is exactly its present time in milliseconds.
  EXPECT_EQ(s.LastSync, unixMillis(clock.now()));
  EXPECT_EQ(s.Conflicts, 1);
  EXPECT_EQ(s.InUse, 2);
  // After the run, Pending is back to 0 and Root is empty, even though the step set 3, while Held
  // keeps what was set.
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(s.Root, "");
  EXPECT_EQ(s.Held, (std::vector<std::string>{"Docs"}));
  EXPECT_EQ(s.Folders.at(0).State, "synced");
  std::string l = logs();
  EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 2);  // each busy file logged once

  // The next run starts with an empty Held and Detail; only the guard refills them.
  e->step = nullptr;
  // A second run without a step shows that Held and Detail are reset at the start of a run. An
  // empty Held is written as null in JSON.
  ASSERT_TRUE(e->SyncOnce(Context()));
  s = e->Status();
  EXPECT_TRUE(s.Held.empty());
  EXPECT_EQ(s.Detail, "");
  EXPECT_EQ(s.InUse, 0);
  EXPECT_TRUE(toJson(s)["held"].is_null());
}

TEST_F(EngineTest, FolderStatesNoSpaceAndPending) {
  auto e = makeEngine({{"A", "/a"}, {"B", "/b"}});
  EXPECT_EQ(e->Status().Folders.at(0).State, "waiting");
  e->step = [&](const std::string& root, int) -> Result<bool> {
    if (root == "A") e->setFolder("A", "nospace", "");
    // Changed is called during B's turn, after the turn cleared B's mark at its start, so B ends
    // "pending" rather than "synced".
    if (root == "B") e->Changed("B");  // a change during the turn
    return false;
  };
  ASSERT_TRUE(e->SyncOnce(Context()));
  auto s = e->Status();
  EXPECT_EQ(s.Folders[0].State, "nospace");
  EXPECT_EQ(s.Folders[1].State, "pending");  // the turn removed the mark before it started

  size_t before;
  {
    std::lock_guard lock(statusMu);
    before = statuses.size();
  }
  // A change to a folder in "nospace" does not turn it into "pending".
  e->Changed("A");  // not "synced": stays "nospace"
  EXPECT_EQ(e->Status().Folders[0].State, "nospace");
  e->step = nullptr;
  ASSERT_TRUE(e->SyncOnce(Context()));
  EXPECT_EQ(e->Status().Folders[0].State, "synced");
  EXPECT_EQ(e->Status().Folders[1].State, "synced");
  // Once A is "synced", a change makes it "pending", and OnStatus is called right away, without
  // waiting for a run.
  e->Changed("A");
  {
    std::lock_guard lock(statusMu);
    EXPECT_GT(statuses.size(), before);
    EXPECT_EQ(statuses.back().Folders[0].State, "pending");  // published at once
  }
}

TEST_F(EngineTest, BlockedFilesAreCountedSortedAndCut) {
  auto e = makeEngine();
  // Files are added from f150 down to f001, so the sorted list must reorder them. It keeps the
  // first 100 names while Blocked counts all 150.
  for (int i = 150; i > 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    e->block("Docs", name, i, i, "h");
  }
  auto f = e->Status().Folders.at(0);
  EXPECT_EQ(f.Blocked, 150);
  ASSERT_EQ(f.BlockedFiles.size(), 100u);
  EXPECT_EQ(f.BlockedFiles.front(), "f001");
  EXPECT_EQ(f.BlockedFiles.back(), "f100");
  // A lookup matches on the two numbers given at block time: (7,7) matches and (7,8) does not. The
  // test expects a match even though it passes an empty last argument where "h" was stored.
  EXPECT_TRUE(e->isBlocked("Docs", "f007", 7, 7, ""));
  EXPECT_FALSE(e->isBlocked("Docs", "f007", 7, 8, ""));
  auto j = toJson(e->Status().Folders.at(0));
  EXPECT_EQ(j["blocked"], 150);
}

TEST_F(EngineTest, SetFoldersForgetsOnlyChangedPairs) {
  for (const auto& r : {"A", "B", "C"}) {
    ASSERT_TRUE(index->setLocal(r, "f", localFile{1, 1, "h"}));
    ASSERT_TRUE(index->setBase(r, "f", baseState{"1", "h"}));
  }
  auto e = makeEngine({{"A", "/a"}, {"B", "/b"}, {"C", "/c"}});
  // A stays as it was (removed and re-added in one call), B moves, C goes.
  e->SetFolders({{"B", "/elsewhere/b"}, {"A", "/a"}});
  EXPECT_EQ(index->locals("A").value().size(), 1u);
  EXPECT_TRUE(index->locals("B").value().empty());
  EXPECT_TRUE(index->bases("B").value().empty());
  EXPECT_TRUE(index->locals("C").value().empty());
  EXPECT_EQ(e->Folders(), (std::vector<Folder>{{"B", "/elsewhere/b"}, {"A", "/a"}}));
}

TEST_F(EngineTest, AConfirmationIsUsedOnce) {
  auto e = makeEngine();
  EXPECT_FALSE(e->allowMassDelete("Docs"));
  // One confirmation allows exactly one mass delete; the next check is refused again.
  e->ConfirmDeletes("Docs");
  EXPECT_TRUE(e->allowMassDelete("Docs"));
  EXPECT_FALSE(e->allowMassDelete("Docs"));
}

TEST_F(EngineTest, ParallelRunsEveryTaskWithAtMostWorkersAtOnce) {
  Options o;
  o.Coord = coord;
  o.Index = index;
  o.Workers = 3;
  // This engine has no folders or clock, because only parallel is used.
  TestEngine e(std::move(o));
  std::atomic<int> running{0}, peak{0}, sum{0};
  e.parallel(50, [&](int i) {
    int now = ++running;
    int p = peak.load();
    // compare_exchange_weak reloads p when it fails, so the loop ends once peak is at least now.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    sum += i;
    --running;
  });
  // Every index from 0 to 49 runs exactly once: 0 + 1 + … + 49 = 1225.
  EXPECT_EQ(sum.load(), 50 * 49 / 2);
  EXPECT_LE(peak.load(), 3);
  // With zero tasks, the callback must never be called.
  e.parallel(0, [&](int) { ADD_FAILURE(); });
}

TEST_F(EngineTest, BetweenWaitsForTheRunningRun) {
  auto e = makeEngine();
  std::atomic<bool> inRun{false}, sawRun{false};
  Signal entered, release;
  e->step = [&](const std::string&, int) -> Result<bool> {
    inRun = true;
    entered.put();
    (void)release.wait(Context());
    inRun = false;
    return false;
  };
  Thread run([&] { (void)e->SyncOnce(Context()); });
  ASSERT_TRUE(entered.wait(Context()));
  Thread between([&] { e->Between([&] { sawRun = inRun.load(); }); });
  // The sleep gives Between time to run its callback too early; sawRun being false shows it waited
  // until the run finished.
  std::this_thread::sleep_for(20ms);
  release.put();
  between.join();
  run.join();
  EXPECT_FALSE(sawRun.load());
}

// --- The run loop, on the fake clock ---

TEST_F(EngineTest, RescanEveryTwoMinutesWithoutKicks) {
  auto e = makeEngine();
  Running r(clock, e);
  r.waitTurns(1);
  // Without kicks, a rescan every 120 s gives turns at 0, 120, 240 and 360 within 361 s.
  r.advance(6min + 1s);
  EXPECT_EQ(e->turnTimes(), (std::vector<int64_t>{0, 120, 240, 360}));
}

TEST_F(EngineTest, KicksCoalesceAndSettleForTwoSeconds) {
  auto e = makeEngine();
  e->step = [&](const std::string&, int turn) -> Result<bool> {
    if (turn == 0) {
      // Two kicks during the first turn cause one more turn, 2 s later. The next rescan then comes
      // 120 s after that turn, at 122.
      e->Kick();
      e->Kick();
    }
    return false;
  };
  Running r(clock, e);
  r.waitTurns(1);
  r.advance(3s);
  EXPECT_EQ(e->turnTimes(), (std::vector<int64_t>{0, 2}));
  r.advance(2min);
  EXPECT_EQ(e->turnTimes(), (std::vector<int64_t>{0, 2, 122}));
}

TEST_F(EngineTest, CoordinatorWakeUpsStartARunWithoutSettle) {
  auto e = makeEngine();
  Running r(clock, e);
  r.waitTurns(1);
  r.advance(50s);
  // A coordinator wake-up at 50 s starts a turn at once, with no settle. The next rescan counts
  // from that turn, at 170.
  coord->news.put();
  r.waitTurns(2);
  r.advance(2min);
  EXPECT_EQ(e->turnTimes(), (std::vector<int64_t>{0, 50, 170}));
}

TEST_F(EngineTest, BackoffDoublesAfterFailuresAndResetsAfterSuccess) {
  auto e = makeEngine();
  e->step = [](const std::string&, int turn) -> Result<bool> {
    // Turns 0–2 fail and wait 5, 10 and 20 s (0, 5, 15, 35). Turn 3 succeeds, so the next turn is
    // the normal rescan at 155. That turn fails, and the wait starts again at 5 s, giving 160.
    if (turn == 3) return false;  // the fourth run succeeds
    return fail("box unreachable");
  };
  Running r(clock, e);
  r.waitTurns(1);
  r.advance(161s);
  EXPECT_EQ(e->turnTimes(), (std::vector<int64_t>{0, 5, 15, 35, 155, 160}));
  EXPECT_NE(logs().find("level=WARN msg=\"sync pass failed\" err=\"Docs: box unreachable\""),
            std::string::npos);
}

TEST_F(EngineTest, BackoffStopsGrowingAtFiveMinutes) {
  auto e = makeEngine();
  e->step = [](const std::string&, int) -> Result<bool> { return fail("down"); };
  Running r(clock, e);
  r.waitTurns(1);
  // 1235 s covers the turn at 1215 without reaching the next one at 1515.
  r.advance(1235s);
  // 5, 10, 20, 40, 80, 160, then 300 for as long as failures last.
  EXPECT_EQ(e->turnTimes(), (std::vector<int64_t>{0, 5, 15, 35, 75, 155, 315, 615, 915, 1215}));
}

TEST_F(EngineTest, TheSpeedFallsToZeroWithinOneTickWhenIdle) {
  auto e = makeEngine();
  Signal entered, release;
  e->step = [&](const std::string&, int turn) -> Result<bool> {
    if (turn == 0) {
      entered.put();
      (void)release.wait(Context());
    }
    return false;
  };
  auto ctx = Context().child();
  // Run is started directly instead of through Running, because while syncing only the meter's
  // tick is pending, not the two idle timers.
  Thread run([&] { e->Run(ctx); });
  ASSERT_TRUE(entered.wait(Context()));
  // While syncing, 20 KiB per tick for a while: the average climbs above 1024 B/s.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.waitForTimers(1));
    // Each 2 s tick sees 20480 bytes, which is 10240 B/s for that tick.
    transferred += 20480;
    clock.advance(2s);
  }
  for (int i = 0; i < 1000 && e->Status().Speed == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GT(e->Status().Speed, 1024);
  release.put();
  // After release, the engine waits with two timers. One more tick with no bytes brings the speed
  // down to 0.
  ASSERT_TRUE(clock.waitForTimers(2));
  clock.advance(2s);
  ASSERT_TRUE(clock.waitForTimers(2));
  for (int i = 0; i < 1000 && e->Status().Speed != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(e->Status().Speed, 0);
  ctx.cancel();
  run.join();
}

}  // namespace
}  // namespace tarnwell::syncer
