/*
 * Simulates several computers that share one drive folder, each with its own index database, fake
 * clock and journal, to test how the journal spreads changes. Commit writes a numbered batch file
 * under meta/journal/<device>/ and returns new revisions. Pull reads other devices' batches in
 * sequence order, merges them into per-path heads, and picks the same winner and losers on every
 * computer. Progress is kept in the index under journal.seq, the device's own last batch, and
 * journal.read, the last batch taken in from each device. Tests move, corrupt or delete files on
 * the drive, or lose the index, to check each of these rules.
 */
#include "syncer/journal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fake_clock.h"
#include "base/task.h"
#include "box/dirstore.h"
#include "box/path.h"
#include "support/tempdir.h"

namespace tarnwell::syncer {
namespace {

using proto::Change;
using proto::Entry;

// Repeats one character 64 times, the length of a hex SHA-256 digest, so each version's content is
// easy to tell apart.
std::string hashOf(char c) { return std::string(64, c); }

// One computer: its own index and clock, and a journal over the shared drive folder.
struct Computer {
  // Members are initialized in declaration order, so clock is constructed before journal receives
  // its address, and store and index exist before NewJournal uses them.
  Computer(const std::string& drive, const std::string& dbPath, const std::string& id)
      : store(std::make_shared<box::DirStore>(drive)),
        index(OpenIndex(dbPath).value()),
        journal(NewJournal(store, index, id, "PC " + id, "Windows", &clock)) {}

  // Pulls from an empty cursor and expects next to come back empty, meaning nothing is left for
  // another call. On failure it records the error and returns no entries.
  std::vector<Entry> pull() {
    auto r = journal->Pull(Context(), "");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (!r) return {};
    EXPECT_EQ(r->next, "");
    return r->entries;
  }
  // Commits a one-change batch and returns its single result, or an empty result after recording a
  // failure, so the test can go on.
  proto::CommitResult commit(const Change& c) {
    auto r = journal->Commit(Context(), {c});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? r->at(0) : proto::CommitResult{};
  }
  // Expects exactly one entry and returns it, or an empty Entry when there is none.
  Entry only(const std::vector<Entry>& entries) {
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? Entry{} : entries[0];
  }

  FakeClock clock;
  std::shared_ptr<box::DirStore> store;
  std::shared_ptr<Index> index;
  std::shared_ptr<Journal> journal;
};

class JournalTest : public ::testing::Test {
 protected:
  // Every computer shares the same drive folder but gets its own database file named after its id.
  std::unique_ptr<Computer> computer(const std::string& id) {
    return std::make_unique<Computer>(drive(), dir.path() + "/" + id + ".db", id);
  }
  std::string drive() {
    std::filesystem::create_directories(dir.path() + "/drive");
    return dir.path() + "/drive";
  }
  // Gives paths relative to the temporary folder, in the form TempDir's read and write take.
  std::string journalFile(const std::string& dev, const std::string& name) {
    return "drive/meta/journal/" + dev + "/" + name;
  }
  TempDir dir;
};

// The two changes of batch 1 get revisions A:1.0 and A:1.1, made of the device, the batch sequence
// and the position in the batch. Time is the clock in milliseconds at commit, while MTime is
// copied from the change. In the file, "bases" appears only when a base revision was given, and
// the deletion still writes size and mtime as zero.
TEST_F(JournalTest, CommitWritesABatchAndReturnsTheNewVersions) {
  auto a = computer("A");
  a->clock.advance(5s);
  auto r = a->journal->Commit(
      Context(), {Change{.Root = "Docs", .Path = "x.txt", .Hash = hashOf('1'), .Size = 3, .MTime = 77},
                  Change{.Root = "Docs", .Path = "y.txt", .BaseRev = "B:4.0", .Deleted = true}});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  int64_t now = unixMillis(a->clock.now());
  EXPECT_EQ((*r)[0], (proto::CommitResult{.Entry = Entry{.Root = "Docs",
                                                         .Path = "x.txt",
                                                         .Rev = "A:1.0",
                                                         .Hash = hashOf('1'),
                                                         .Size = 3,
                                                         .MTime = 77,
                                                         .Device = "A",
                                                         .Time = now}}));
  EXPECT_EQ((*r)[1].Entry.Rev, "A:1.1");
  EXPECT_TRUE((*r)[1].Entry.Deleted);

  std::string text = dir.read(journalFile("A", "000000000001.json"));
  EXPECT_EQ(
      text,
      R"({"device":"A","seq":1,"ops":[{"rev":"A:1.0","root":"Docs","path":"x.txt","hash":")" + hashOf('1') +
          R"(","size":3,"mtime":77,"time":)" + std::to_string(now) +
          R"(},{"rev":"A:1.1","root":"Docs","path":"y.txt","bases":["B:4.0"],"size":0,"mtime":0,"deleted":true,"time":)" +
          std::to_string(now) + "}]}");
  // journal.seq is the last sequence used, and journal.read already maps A to 1, so A's own pull
  // returns nothing.
  EXPECT_EQ(a->index->Get("journal.seq"), "1");
  EXPECT_EQ(a->index->Get("journal.read"), R"({"A":1})");
  // Its own batch counts as read.
  EXPECT_TRUE(a->pull().empty());

  // An empty commit returns no results and does not use up a sequence number.
  EXPECT_TRUE(a->journal->Commit(Context(), {}).value().empty());
  EXPECT_EQ(a->index->Get("journal.seq"), "1");
}

// Neither change names a base, so the two edits compete. Each computer pulls the other's batch and
// both must end with the same entry. B's edit, one second later, wins, and A's is kept as a loser
// with its device.
TEST_F(JournalTest, ConcurrentEditsEndWithTheSameWinnerEverywhere) {
  auto a = computer("A");
  auto b = computer("B");
  a->clock.advance(1s);
  b->clock.advance(2s);  // B's edit is later
  a->commit(Change{.Root = "R", .Path = "p", .Hash = hashOf('a'), .Size = 1});
  b->commit(Change{.Root = "R", .Path = "p", .Hash = hashOf('b'), .Size = 2});
  Entry onA = a->only(a->pull());
  Entry onB = b->only(b->pull());
  EXPECT_EQ(onA, onB);
  EXPECT_EQ(onA.Hash, hashOf('b'));
  ASSERT_EQ(onA.Losers.size(), 1u);
  EXPECT_EQ(onA.Losers[0].Hash, hashOf('a'));
  EXPECT_EQ(onA.Losers[0].Device, "A");

  // The same content on both sides is no loser.
  a->commit(Change{.Root = "R", .Path = "same", .Hash = hashOf('s')});
  b->commit(Change{.Root = "R", .Path = "same", .Hash = hashOf('s')});
  // Equal hashes count as one version, so no loser is recorded.
  EXPECT_TRUE(a->only(a->pull()).Losers.empty());
}

// The edit wins and the deletion becomes its loser on both computers, even though the deletion's
// clock time is an hour later.
TEST_F(JournalTest, ADeletionLosesAgainstAConcurrentEditWhateverTheTimes) {
  auto a = computer("A");
  auto b = computer("B");
  b->clock.advance(1h);  // the deletion is much later
  a->commit(Change{.Root = "R", .Path = "p", .Hash = hashOf('a')});
  b->commit(Change{.Root = "R", .Path = "p", .Deleted = true});
  Entry onA = a->only(a->pull());
  EXPECT_EQ(onA, b->only(b->pull()));
  EXPECT_FALSE(onA.Deleted);
  EXPECT_EQ(onA.Hash, hashOf('a'));
  ASSERT_EQ(onA.Losers.size(), 1u);
  EXPECT_TRUE(onA.Losers[0].Deleted);
}

// B's change names A's revision as its base, so it replaces that version instead of competing with
// it. B's clock running an hour behind does not change this, and no loser is kept.
TEST_F(JournalTest, SequentialEditsReplaceTheirBase) {
  auto a = computer("A");
  auto b = computer("B");
  auto first = a->commit(Change{.Root = "R", .Path = "p", .Hash = hashOf('1')});
  b->pull();
  b->clock.advance(-1h);  // an older clock does not matter: the edit knew the first version
  b->commit(Change{.Root = "R", .Path = "p", .BaseRev = first.Entry.Rev, .Hash = hashOf('2')});
  Entry onA = a->only(a->pull());
  EXPECT_EQ(onA.Hash, hashOf('2'));
  EXPECT_TRUE(onA.Losers.empty());
}

// Clearing journal.read makes B read both of A's batches again. Pull returns the two entries
// again, but the stored heads for p and q must be unchanged, so applying a batch twice has no
// further effect.
TEST_F(JournalTest, ABatchAppliedTwiceChangesNothing) {
  auto a = computer("A");
  auto b = computer("B");
  a->commit(Change{.Root = "R", .Path = "p", .Hash = hashOf('1')});
  a->commit(Change{.Root = "R", .Path = "q", .Hash = hashOf('2')});
  b->pull();
  auto p = b->index->jhead("R", "p").value();
  auto q = b->index->jhead("R", "q").value();
  ASSERT_TRUE(b->index->Set("journal.read", ""));  // the read position is lost
  EXPECT_EQ(b->pull().size(), 2u);
  EXPECT_EQ(b->index->jhead("R", "p").value(), p);
  EXPECT_EQ(b->index->jhead("R", "q").value(), q);
}

// With A's folder moved away, C first sees only B's edit, whose base is A's revision. Once the
// folder is back, C reads A's older operation. Since B's operation already names it as base, it
// must become neither the head nor a loser, and p still shows B's hash.
TEST_F(JournalTest, AnOperationThatArrivesAfterItsSuccessorNeverBecomesAHead) {
  auto a = computer("A");
  auto b = computer("B");
  auto c = computer("C");
  auto first = a->commit(Change{.Root = "R", .Path = "p", .Hash = hashOf('1')});
  b->pull();
  b->commit(Change{.Root = "R", .Path = "p", .BaseRev = first.Entry.Rev, .Hash = hashOf('2')});
  // C sees B's batch before A's.
  std::string aDir = dir.path() + "/drive/meta/journal/A";
  std::filesystem::rename(aDir, dir.path() + "/hidden");
  EXPECT_EQ(c->only(c->pull()).Hash, hashOf('2'));
  std::filesystem::rename(dir.path() + "/hidden", aDir);
  Entry late = c->only(c->pull());
  EXPECT_EQ(late.Hash, hashOf('2'));
  EXPECT_TRUE(late.Losers.empty());
}

// The inner block drops A's index before its file is removed. The new index has no journal.seq, so
// numbering must continue after the batches on the drive: with batches 1 and 2 present, the next
// commit is A:3.0 in 000000000003.json. The earlier batch files stay in place.
TEST_F(JournalTest, ALostIndexContinuesTheSeriesAfterTheBatchesOnTheDrive) {
  {
    auto a = computer("A");
    a->commit(Change{.Root = "R", .Path = "p", .Hash = hashOf('1')});
    a->commit(Change{.Root = "R", .Path = "q", .Hash = hashOf('2')});
  }
  std::filesystem::remove(dir.path() + "/A.db");
  auto again = computer("A");
  EXPECT_EQ(again->pull().size(), 2u);
  auto r = again->commit(Change{.Root = "R", .Path = "p", .Hash = hashOf('3')});
  EXPECT_EQ(r.Entry.Rev, "A:3.0");
  EXPECT_FALSE(dir.read(journalFile("A", "000000000003.json")).empty());
  EXPECT_FALSE(dir.read(journalFile("A", "000000000001.json")).empty());
}

// Only names of exactly twelve decimal digits followed by .json are batches. Eleven or thirteen
// digits, a plus sign, a temporary-file suffix, a letter or text after .json are all passed over,
// so B takes in just batch 1 and records A at 1.
TEST_F(JournalTest, FilesThatAreNotBatchesAreNeverRead) {
  auto a = computer("A");
  a->commit(Change{.Root = "R", .Path = "p", .Hash = hashOf('1')});
  for (const char* name : {"00000000002.json", "0000000000002.json", "+00000000002.json",
                           "000000000002.json.tmp-0123456789ab", "00000000000x.json", "000000000002.jsonx"}) {
    dir.write(journalFile("A", name), "not json");
  }
  auto b = computer("B");
  auto got = b->pull();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(b->index->Get("journal.read"), R"({"A":1})");
}

// Batch 2 is replaced first by truncated JSON and then by a size given as a string. Each time a
// new B pulls and fails with an error prefixed "journal A/2: ". B keeps journal.read at 1, so
// batch 2 is tried again later, and it has applied batch 1 but not batch 3. Removing the database
// and SQLite's -wal and -shm files gives the next round a fresh B.
TEST_F(JournalTest, ABatchThatDoesNotParseStopsItsSeriesThere) {
  auto a = computer("A");
  a->commit(Change{.Root = "R", .Path = "one", .Hash = hashOf('1')});
  a->commit(Change{.Root = "R", .Path = "two", .Hash = hashOf('2')});
  a->commit(Change{.Root = "R", .Path = "three", .Hash = hashOf('3')});
  for (std::string bad :
       {"{\"device\":\"A\",\"seq\":2,\"ops\":[{\"rev\":", "{\"ops\":[{\"size\":\"big\"}]}"}) {
    dir.write(journalFile("A", "000000000002.json"), bad);
    auto b = computer("B");
    auto r = b->journal->Pull(Context(), "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("journal A/2: ", 0), 0u) << r.error().message();
    EXPECT_EQ(b->index->Get("journal.read"), R"({"A":1})");
    EXPECT_FALSE(b->index->jhead("R", "three").value().has_value());
    EXPECT_TRUE(b->index->jhead("R", "one").value().has_value());
    std::filesystem::remove(dir.path() + "/B.db");
    std::filesystem::remove(dir.path() + "/B.db-wal");
    std::filesystem::remove(dir.path() + "/B.db-shm");
  }
}

// Six hundred batches are committed, each based on the previous revision. B must apply them in
// sequence order, so batch 600 (Size 599) ends as the head with no losers, and A is recorded at
// 600.
TEST_F(JournalTest, ALongSeriesIsReadInOrder) {
  auto a = computer("A");
  std::string rev;
  for (int i = 0; i < 600; ++i) {
    a->clock.advance(1s);
    // The hash cycles through sixteen characters, so consecutive versions differ.
    rev = a->commit(Change{.Root = "R",
                           .Path = "p",
                           .BaseRev = rev,
                           .Hash = hashOf("0123456789abcdef"[i % 16]),
                           .Size = i})
              .Entry.Rev;
  }
  auto b = computer("B");
  Entry last = b->only(b->pull());
  EXPECT_EQ(last.Rev, "A:600.0");
  EXPECT_EQ(last.Size, 599);
  EXPECT_TRUE(last.Losers.empty());
  EXPECT_EQ(b->index->Get("journal.read"), R"({"A":600})");
}

// The first pull writes meta/devices/A.json with id, name, platform and the clock time in
// milliseconds. A pull at 599 seconds leaves the file alone, and one at 600 seconds rewrites it
// with LastSeen 600000 ms later.
TEST_F(JournalTest, HeartbeatOnTheFirstPullAndThenEveryTenMinutes) {
  auto a = computer("A");
  a->pull();
  auto first = proto::decode<proto::Device>(dir.read("drive/meta/devices/A.json")).value();
  EXPECT_EQ(first,
            (proto::Device{
                .ID = "A", .Name = "PC A", .Platform = "Windows", .LastSeen = unixMillis(a->clock.now())}));
  a->clock.advance(599s);
  a->pull();
  EXPECT_EQ(proto::decode<proto::Device>(dir.read("drive/meta/devices/A.json")).value().LastSeen,
            first.LastSeen);
  a->clock.advance(1s);
  a->pull();
  EXPECT_EQ(proto::decode<proto::Device>(dir.read("drive/meta/devices/A.json")).value().LastSeen,
            first.LastSeen + 600000);
}

// Devices skips a file that does not parse, one with no id and one not ending in .json. B, seen an
// hour later, is listed first, and only A is marked Current on A's journal. RemoveDevice deletes B
// and refuses an empty id or one holding path parts.
TEST_F(JournalTest, DevicesSkipsBadFilesAndSortsByLastSeen) {
  auto a = computer("A");
  auto b = computer("B");
  b->clock.advance(1h);
  a->pull();
  b->pull();
  dir.write("drive/meta/devices/broken.json", "{");
  dir.write("drive/meta/devices/noid.json", "{\"name\":\"x\"}");
  dir.write("drive/meta/devices/notes.txt", "{\"id\":\"T\"}");
  auto list = a->journal->Devices(Context()).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "B");
  EXPECT_FALSE(list[0].Current);
  EXPECT_EQ(list[1].ID, "A");
  EXPECT_TRUE(list[1].Current);

  ASSERT_TRUE(a->journal->RemoveDevice(Context(), "B"));
  EXPECT_EQ(a->journal->Devices(Context()).value().size(), 1u);
  EXPECT_FALSE(a->journal->RemoveDevice(Context(), "../journal/A/000000000001").has_value());
  EXPECT_FALSE(a->journal->RemoveDevice(Context(), "").has_value());
}

// Wait sets one timer on the fake clock: it must still be blocked at 29 seconds and return at 30.
// With the context canceled, Wait returns without waiting.
TEST_F(JournalTest, WaitReturnsAfterThePollOrAtCancel) {
  auto a = computer("A");
  auto ctx = Context().child();
  std::atomic<bool> back{false};
  Thread t([&] {
    a->journal->Wait(ctx);
    back = true;
  });
  // The clock is moved only once the waiting thread's timer exists, so the advance reaches that
  // timer.
  ASSERT_TRUE(a->clock.waitForTimers(1));
  a->clock.advance(29s);
  EXPECT_FALSE(back.load());
  a->clock.advance(1s);
  t.join();
  EXPECT_TRUE(back.load());
  ctx.cancel();
  a->journal->Wait(ctx);  // returns at once
}

}  // namespace
}  // namespace tarnwell::syncer
