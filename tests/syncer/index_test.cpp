/*
 * Tests the SQLite-backed Index that keeps a syncer's state in one database file. Each kind of
 * state goes in its own table: a key-value store (Get and Set), per-root local and base rows,
 * remote entries with their losers, conflict copies, dropped entries, pack locations and journal
 * heads. Several tests open a second raw sqlite3 connection on the same file, either to inspect
 * the schema or to plant a bad row or trigger, and then check how Index copes. Rows are keyed by
 * root and path throughout, and a write of std::nullopt deletes the row.
 */
#include "syncer/index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "base/task.h"
#include "support/tempdir.h"

namespace tarnwell::syncer {
namespace {

using proto::Entry;

// Each test gets a fresh temporary folder and an index opened on a file in it. path() lets a test
// reopen that file or open it raw.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override { idx = OpenIndex(path()).value(); }
  std::string path() const { return dir.path() + "/drive-0123456789ab.db"; }

  TempDir dir;
  std::unique_ptr<Index> idx;
};

// After Close and reopen, the rows written earlier must still be there. The raw connection then
// checks that exactly these nine tables exist and that the file is in WAL journal mode, which
// SQLite keeps in the database file.
TEST_F(IndexTest, OpeningCreatesAllTablesAndReopeningKeepsRows) {
  ASSERT_TRUE(idx->Set("cursor", "42"));
  ASSERT_TRUE(idx->setLocal("Docs", "a.txt", localFile{3, 5, "h"}));
  idx->Close();
  idx = OpenIndex(path()).value();
  EXPECT_EQ(idx->Get("cursor"), "42");
  EXPECT_EQ(idx->locals("Docs").value().at("a.txt"), (localFile{3, 5, "h"}));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // sqlite_master lists every schema object; type='table' with ORDER BY name gives the
  // alphabetical list compared below.
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr);
  std::vector<std::string> tables;
  while (sqlite3_step(st) == SQLITE_ROW)
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(tables, (std::vector<std::string>{"base", "conflicts", "jheads", "kv", "local", "moved", "packed",
                                              "packidx", "remote"}));
}

// 4096 bytes of 'x' carry no SQLite header, so opening must fail, and SQLite's "not a database"
// text must reach the error message.
TEST_F(IndexTest, AFileThatIsNotADatabaseFailsToOpen) {
  std::string bad = dir.path() + "/bad.db";
  dir.write("bad.db", std::string(4096, 'x'));
  auto r = OpenIndex(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("not a database"), std::string::npos) << r.error().message();
}

// Get returns an empty string both for a missing key and for a key stored as empty, so the two
// cannot be told apart. A second Set overwrites the first.
TEST_F(IndexTest, GetOfAMissingKeyReadsLikeAnEmptyValue) {
  EXPECT_EQ(idx->Get("never"), "");
  ASSERT_TRUE(idx->Set("k", ""));
  EXPECT_EQ(idx->Get("k"), "");
  ASSERT_TRUE(idx->Set("k", "v2"));
  EXPECT_EQ(idx->Get("k"), "v2");
}

// A second setLocal on the same root and path replaces the row, and the same path under another
// root stays separate. Passing std::nullopt deletes only that root's row. setBase follows the same
// rules.
TEST_F(IndexTest, LocalAndBaseRowsUpsertAndDelete) {
  ASSERT_TRUE(idx->setLocal("R", "p", localFile{1, 2, ""}));
  ASSERT_TRUE(idx->setLocal("R", "p", localFile{10, 20, "h2"}));
  ASSERT_TRUE(idx->setLocal("Other", "p", localFile{7, 7, "x"}));
  EXPECT_EQ(idx->locals("R").value(), (std::unordered_map<std::string, localFile>{{"p", {10, 20, "h2"}}}));
  ASSERT_TRUE(idx->setLocal("R", "p", std::nullopt));
  EXPECT_TRUE(idx->locals("R").value().empty());
  EXPECT_EQ(idx->locals("Other").value().size(), 1u);

  ASSERT_TRUE(idx->setBase("R", "p", baseState{"r1", "h"}));
  ASSERT_TRUE(idx->setBase("R", "p", baseState{"r2", "h2"}));
  EXPECT_EQ(idx->bases("R").value().at("p"), (baseState{"r2", "h2"}));
  ASSERT_TRUE(idx->setBase("R", "p", std::nullopt));
  EXPECT_TRUE(idx->bases("R").value().empty());
}

// The nested Losers must come back equal through putRemotes and remote, and a deleted entry under
// root S is stored too. A path with no row gives a NotExist error.
TEST_F(IndexTest, RemoteViewKeepsEntriesWithLosersAndSkipsBadRows) {
  Entry e{.Root = "R", .Path = "a", .Rev = "1", .Hash = std::string(64, 'a'), .Size = 3, .MTime = 9};
  e.Losers = {Entry{.Root = "R", .Path = "a", .Rev = "0", .Hash = std::string(64, 'b')}};
  ASSERT_TRUE(idx->putRemotes({e, Entry{.Root = "S", .Path = "b", .Rev = "2", .Deleted = true}}));
  EXPECT_EQ(idx->remote("R", "a").value(), e);
  EXPECT_TRUE(idx->remote("R", "missing").error().is(ErrorKind::NotExist));

  // A row written by something else that does not parse: skipped by remotes, an error for remote.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
  // busy_timeout lets the second connection wait up to 5000 ms for locks held by the index's own
  // connection instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(
      sqlite3_exec(db, "INSERT INTO remote VALUES ('R', 'junk', '{not json')", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  auto all = idx->remotes("R").value();
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("a"), e);
  EXPECT_FALSE(idx->remote("R", "junk").has_value());
  // An empty batch must succeed as well.
  EXPECT_TRUE(idx->putRemotes({}));
}

TEST_F(IndexTest, PutRemotesIsAllOrNothing) {
  ASSERT_TRUE(idx->putRemotes({Entry{.Root = "R", .Path = "keep", .Rev = "1"}}));
  // A trigger makes the third insert fail; none of the batch may stay.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE INSERT ON remote WHEN NEW.path = 'bad' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The batch inserts x, replaces keep, and then hits the trigger on bad. Afterwards only keep at
  // Rev 1 may remain, which means the whole batch was rolled back together, and the trigger's
  // RAISE text must appear in the error.
  auto r = idx->putRemotes({Entry{.Root = "R", .Path = "x", .Rev = "1"},
                            Entry{.Root = "R", .Path = "keep", .Rev = "2"},
                            Entry{.Root = "R", .Path = "bad", .Rev = "1"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("refused"), std::string::npos);
  auto all = idx->remotes("R").value();
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("keep").Rev, "1");
  // The connection is usable afterwards.
  EXPECT_TRUE(idx->putRemotes({Entry{.Root = "R", .Path = "x", .Rev = "1"}}));
}

// RemoteRoots lists only roots that have at least one entry not deleted, so root a, with two
// deletions, is left out. The sort is by bytes, which puts "C" before "b". OnDrive is true only
// for a live entry whose size and mtime both match: b/1 with 5 and 77 passes, 78 fails, and a
// deleted entry or unknown path fails too.
TEST_F(IndexTest, RemoteRootsAndOnDrive) {
  ASSERT_TRUE(idx->putRemotes({
      Entry{.Root = "b", .Path = "1", .Rev = "1", .Hash = "h", .Size = 5, .MTime = 77},
      Entry{.Root = "a", .Path = "1", .Rev = "1", .Deleted = true},
      Entry{.Root = "a", .Path = "2", .Rev = "1", .Deleted = true},
      Entry{.Root = "C", .Path = "1", .Rev = "1", .Hash = "h"},
  }));
  EXPECT_EQ(idx->RemoteRoots().value(), (std::vector<std::string>{"C", "b"}));
  EXPECT_TRUE(idx->OnDrive("b", "1", 5, 77));
  EXPECT_FALSE(idx->OnDrive("b", "1", 5, 78));
  EXPECT_FALSE(idx->OnDrive("a", "1", 0, 0));
  EXPECT_FALSE(idx->OnDrive("b", "nope", 5, 77));

  // Forgetting a folder keeps its remote rows, so it still counts as a folder of the drive.
  ASSERT_TRUE(idx->setLocal("b", "1", localFile{5, 77, "h"}));
  ASSERT_TRUE(idx->setBase("b", "1", baseState{"1", "h"}));
  ASSERT_TRUE(idx->Set("cursor", "c"));
  // ForgetRoot clears the root's local and base rows but leaves its remote rows and unrelated kv
  // keys such as cursor.
  ASSERT_TRUE(idx->ForgetRoot("b"));
  EXPECT_TRUE(idx->locals("b").value().empty());
  EXPECT_TRUE(idx->bases("b").value().empty());
  EXPECT_EQ(idx->RemoteRoots().value(), (std::vector<std::string>{"C", "b"}));
  EXPECT_EQ(idx->Get("cursor"), "c");
}

// Conflicts returns a recorded copy only while that copy has a local row under its root, ordered
// by the last number passed to addConflict, largest first. gone has no local row and is dropped,
// and b (300) comes before a (100). After ForgetRoot the list is empty.
TEST_F(IndexTest, ConflictsListOnlyCopiesStillPresentNewestFirst) {
  ASSERT_TRUE(idx->addConflict("R", "a (conflict 1).txt", "a.txt", 100));
  ASSERT_TRUE(idx->addConflict("R", "b (conflict).txt", "b.txt", 300));
  ASSERT_TRUE(idx->addConflict("R", "gone (conflict).txt", "gone.txt", 200));
  ASSERT_TRUE(idx->setLocal("R", "a (conflict 1).txt", localFile{1, 1, "h"}));
  ASSERT_TRUE(idx->setLocal("R", "b (conflict).txt", localFile{1, 1, "h"}));
  auto cs = idx->Conflicts().value();
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0], (Conflict{"R", "b (conflict).txt", "b.txt", 300}));
  EXPECT_EQ(cs[1].Path, "a (conflict 1).txt");
  ASSERT_TRUE(idx->ForgetRoot("R"));
  EXPECT_TRUE(idx->Conflicts().value().empty());
}

// Each entry is stored under its root, and droppedEntries returns only the asked root's entries,
// keyed by path.
TEST_F(IndexTest, DroppedEntries) {
  ASSERT_TRUE(idx->keepDropped({Entry{.Root = "Old", .Path = "x", .Rev = "1", .Hash = "h"},
                                Entry{.Root = "Other", .Path = "y", .Rev = "1"}}));
  auto d = idx->droppedEntries("Old").value();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d.at("x").Hash, "h");
}

// Each pack lists a hash with an offset and a length. The location keeps the pack's name with the
// .idx suffix turned into .pack, and the first location recorded for a hash wins. So h1 stays at
// packs/p1.pack, 0, 10, and the later 100, 10 from p2 is ignored. packSeen reports any name
// already passed to addPack.
TEST_F(IndexTest, PacksKeepTheirFirstLocation) {
  EXPECT_FALSE(idx->packed("h1").has_value());
  EXPECT_FALSE(idx->packSeen("packs/p1.idx"));
  ASSERT_TRUE(idx->addPack("packs/p1.idx", {{"h1", 0, 10}, {"h2", 10, 5}}));
  ASSERT_TRUE(idx->addPack("packs/p2", {{"h1", 100, 10}}));
  EXPECT_TRUE(idx->packSeen("packs/p1.idx"));
  EXPECT_TRUE(idx->packSeen("packs/p2"));
  EXPECT_EQ(idx->packed("h1").value(), (packLoc{"packs/p1.pack", 0, 10}));
  EXPECT_EQ(idx->packed("h2").value(), (packLoc{"packs/p1.pack", 10, 5}));
}

// jhead gives an empty optional until a head is set, then the text exactly as given, and a later
// setJhead overwrites it.
TEST_F(IndexTest, JournalHeads) {
  EXPECT_FALSE(idx->jhead("R", "p").value().has_value());
  ASSERT_TRUE(idx->setJhead("R", "p", "{\"a\":1}"));
  ASSERT_TRUE(idx->setJhead("R", "p", "{\"a\":2}"));
  EXPECT_EQ(idx->jhead("R", "p").value().value(), "{\"a\":2}");
}

// A root and path holding quotes, a semicolon, an SQL comment and a newline must come back
// unchanged, and the local table must still exist for locals to succeed.
TEST_F(IndexTest, HostileTextIsStoredAsData) {
  std::string root = "R'; DROP TABLE local; --";
  ASSERT_TRUE(idx->setLocal(root, "p\"'\n", localFile{1, 2, "h"}));
  EXPECT_EQ(idx->locals(root).value().count("p\"'\n"), 1u);
}

// Eight tasks each write 50 distinct paths of the form "t/i" through the single Index, mixing
// writes with reads. All 8 × 50 = 400 rows must land in both local and remote, with no call
// failing.
TEST_F(IndexTest, ManyThreadsShareTheConnection) {
  TaskGroup g;
  for (int t = 0; t < 8; ++t) {
    g.spawn([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string p = std::to_string(t) + "/" + std::to_string(i);
        EXPECT_TRUE(idx->setLocal("R", p, localFile{i, i, "h"}));
        EXPECT_TRUE(idx->putRemotes({Entry{.Root = "R", .Path = p, .Rev = "1"}}));
        EXPECT_TRUE(idx->locals("R").has_value());
      }
    });
  }
  g.wait();
  EXPECT_EQ(idx->locals("R").value().size(), 400u);
  EXPECT_EQ(idx->remotes("R").value().size(), 400u);
}

}  // namespace
}  // namespace tarnwell::syncer
