/*
 * Exercises the sync engine end to end through a Drive fixture whose computers share one
 * coordinator. Each test writes, edits or removes files in a computer's folder, runs sync passes
 * in a chosen order, then checks the files, their modification times, the coordinator's commit
 * batches, the index's bases and conflicts, the reported status and the log text. The order of the
 * sync calls matters: a computer sees another's change only on its own next pass. The cases cover
 * new files, edits, deletions, conflicts, the mass-deletion hold, excludes, disk space, batching,
 * edits during upload, commit failures and symbolic links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "support/computers.h"
#include "syncer/localfile.h"

namespace tarnwell::syncer {
namespace {

namespace fs = std::filesystem;

// Fails the test with the computer's name and the error message when a pass returns an error.
// ASSERT only returns from this helper, so the caller keeps going after a failure.
void syncOk(Computer& c) {
  auto r = c.sync();
  ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
}

// Returns the modification time in whole milliseconds, dropping the rest of the nanoseconds, or -1
// when stat fails. For example, 5 s and 1,999,999 ns gives 5,001,999,999 ns, which becomes 5001.
int64_t mtimeMs(const std::string& full) {
  struct stat st;
  if (::stat(full.c_str(), &st) != 0) return -1;
  return (int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec) / 1'000'000;
}

// Each test gets a fresh Drive, and the computers made from it sync through its coordinator.
class SyncTest : public ::testing::Test {
 protected:
  Drive drive;
};

TEST_F(SyncTest, NewFilesEditsAndDeletionsTravelWithTheirTimes) {
  auto a = drive.computer("A");
  auto b = drive.computer("B");
  a->write("notes.txt", "first");
  a->write("sub/deep/report.pdf", std::string(3 << 20, 'r'));  // streamed through tmp/
  syncOk(*a);
  auto commits = drive.coord->commits();
  ASSERT_EQ(commits.size(), 1u);
  // A's first pass commits both new files in one batch, and each change has an empty base revision
  // because nothing was published before.
  for (const auto& c : commits[0]) {
    EXPECT_EQ(c.BaseRev, "");
    EXPECT_EQ(c.Hash.size(), 64u) << "the hash of a new file is filled in after its upload";
  }
  syncOk(*b);
  EXPECT_EQ(b->files(), a->files());
  // The modification time travels with the content, so B's copy carries A's time.
  EXPECT_EQ(mtimeMs(b->dir + "/notes.txt"), mtimeMs(a->dir + "/notes.txt"));

  a->write("notes.txt", "second");
  syncOk(*a);
  auto last = drive.coord->commits().back();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].BaseRev, "r1");  // "notes.txt" was the first version accepted
  syncOk(*b);
  EXPECT_EQ(b->read("notes.txt"), "second");

  a->remove("sub/deep/report.pdf");
  syncOk(*a);
  syncOk(*b);
  EXPECT_FALSE(b->exists("sub/deep/report.pdf"));
  EXPECT_FALSE(b->exists("sub")) << "emptied folders go";
  EXPECT_TRUE(fs::is_directory(b->dir)) << "the synced folder itself stays";
  EXPECT_EQ(b->status().State, "idle");
  EXPECT_EQ(b->status().Folders.at(0).State, "synced");
}

TEST_F(SyncTest, TheSameContentOnBothSidesIsNeitherCommittedNorCopied) {
  auto a = drive.computer("A");
  auto b = drive.computer("B");
  a->write("same.txt", "identical");
  b->write("same.txt", "identical");
  syncOk(*a);
  syncOk(*b);
  // Only A's pass commits. B finds the published version equal to its own and records it as its
  // base r1, without committing or downloading.
  EXPECT_EQ(drive.coord->commits().size(), 1u);
  EXPECT_EQ(b->files().size(), 1u);
  EXPECT_EQ(b->index->bases("Docs").value().at("same.txt").Rev, "r1");
}

TEST_F(SyncTest, DifferentEditsLeaveAConflictCopyNamedAfterTheLosingComputer) {
  auto a = drive.computer("A");
  auto b = drive.computer("Office PC");
  a->write("plan.txt", "v1");
  syncOk(*a);
  syncOk(*b);
  a->write("plan.txt", "from A");
  b->write("plan.txt", "from B");
  syncOk(*a);
  syncOk(*b);  // conflict copy, then the next pass downloads A's version and publishes the copy
  // A published first, so B's edit loses and is kept under a name that puts the losing computer's
  // name before the extension.
  EXPECT_EQ(b->read("plan.txt"), "from A");
  EXPECT_EQ(b->read("plan (Office PC).txt"), "from B");
  syncOk(*a);
  EXPECT_EQ(a->files(), b->files());
  // B's index records the conflict under the original path, and B's status counts it.
  auto conflicts = b->index->Conflicts().value();
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].Original, "plan.txt");
  EXPECT_EQ(b->status().Conflicts, 1);
  EXPECT_NE(
      b->logs().find("msg=\"conflict: kept both\" root=Docs path=plan.txt copy=\"plan (Office PC).txt\""),
      std::string::npos);
}

TEST_F(SyncTest, DeleteVersusEditBothWays) {
  auto a = drive.computer("A");
  auto b = drive.computer("B");
  a->write("kept-by-edit.txt", "v1");
  a->write("edited-here.txt", "v1");
  syncOk(*a);
  syncOk(*b);
  // Deleted on A, edited on B (B publishes first): A gets the file back.
  a->remove("kept-by-edit.txt");
  b->write("kept-by-edit.txt", "v2 from B");
  syncOk(*b);
  syncOk(*a);
  EXPECT_EQ(a->read("kept-by-edit.txt"), "v2 from B");
  // Edited on A, deleted on B (B publishes first): A's edit is committed on top of the deletion.
  b->remove("edited-here.txt");
  syncOk(*b);
  a->write("edited-here.txt", "v2 from A");
  syncOk(*a);
  syncOk(*b);
  EXPECT_EQ(b->read("edited-here.txt"), "v2 from A");
  // The coordinator's current record for the path is a live version, not the deletion B published.
  EXPECT_FALSE(drive.coord->current("Docs", "edited-here.txt")->Deleted);
}

TEST_F(SyncTest, TheDeletionGuardAndItsConfirmation) {
  // One scenario of the guard: how many files exist, how many A removes, and whether the pass
  // should hold the removals.
  struct Case {
    int files, deleted;
    bool held;
  };
  // 51 of 100 is held, while 51 of 102 and 50 of 100 pass, so these cases put the limit at more
  // than half of the files.
  for (const auto& c : std::vector<Case>{{100, 51, true}, {102, 51, false}, {100, 50, false}}) {
    // A new Drive for each case, so an earlier case leaves no files, commits or holds behind.
    Drive d;
    auto a = d.computer("A");
    auto b = d.computer("B");
    for (int i = 0; i < c.files; ++i) a->write("f" + std::to_string(i), "x" + std::to_string(i));
    syncOk(*a);
    syncOk(*b);
    for (int i = 0; i < c.deleted; ++i) a->remove("f" + std::to_string(i));
    auto r = a->sync();
    syncOk(*b);
    SCOPED_TRACE(std::to_string(c.files) + "/" + std::to_string(c.deleted));
    // When the removals are held, B still has every file; otherwise B has lost the removed ones.
    EXPECT_EQ(b->files().size(), size_t(c.held ? c.files : c.files - c.deleted));
    if (!c.held) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::ManyDeletes));
    auto s = a->status();
    EXPECT_EQ(s.Held, (std::vector<std::string>{"Docs"}));
    EXPECT_EQ(s.Detail, "51 files removed from Docs are waiting for confirmation");
    EXPECT_EQ(s.Folders.at(0).Error, "many files were removed: 51 files in Docs");
    // Everything else still runs while deletions wait.
    a->write("new.txt", "n");
    // The pass still returns an error while the hold lasts, yet it publishes the new file, as B's
    // read shows.
    EXPECT_FALSE(a->sync().has_value());
    syncOk(*b);
    EXPECT_EQ(b->read("new.txt"), "n");

    // After confirmation the next pass commits the held deletions; the +1 below counts new.txt.
    a->engine->ConfirmDeletes("Docs");
    syncOk(*a);
    EXPECT_TRUE(a->status().Held.empty());
    syncOk(*b);
    EXPECT_EQ(b->files().size(), size_t(c.files - c.deleted + 1));
    // A later mass deletion needs a new confirmation.
    for (int i = 0; i < 60; ++i) a->write("g" + std::to_string(i), "g" + std::to_string(i));
    syncOk(*a);
    // This removes the 60 new files and every survivor, which again exceeds the limit, so the
    // earlier confirmation does not carry over.
    for (const auto& [path, content] : a->files()) a->remove(path);
    auto again = a->sync();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is(ErrorKind::ManyDeletes));
  }
}

TEST_F(SyncTest, ExcludedAndSkippedPathsAreLeftAlone) {
  auto a = drive.computer("A");
  // B excludes *.iso, and disk.ISO is skipped too, so the pattern matches without regard to case.
  auto b = drive.computer("B", {"*.iso"});
  a->write("disk.ISO", "image");
  a->write("doc.txt", "v1");
  syncOk(*a);
  syncOk(*b);
  EXPECT_FALSE(b->exists("disk.ISO"));
  EXPECT_EQ(b->read("doc.txt"), "v1");
  // B writes an excluded file of its own: it is never published or touched.
  b->write("local.iso", "mine");
  syncOk(*b);
  EXPECT_FALSE(drive.coord->current("Docs", "local.iso").has_value());
  // A file still being written on B is skipped even though the remote side changed.
  a->write("doc.txt", "v2");
  syncOk(*a);
  b->writeNow("doc.txt", "b is typing");
  syncOk(*b);
  EXPECT_EQ(b->read("doc.txt"), "b is typing");
  // The coordinator still holds A's two-byte v2, so B's file in progress was neither published nor
  // overwritten.
  EXPECT_EQ(drive.coord->current("Docs", "doc.txt")->Size, 2);
}

TEST_F(SyncTest, OnlineOnlyFilesOutsideOnDemandFoldersRespectTheSpaceBudget) {
  auto b = drive.computer("B");
  // Every file counts as online-only, and the reported free space is 2,500 bytes above 10 GiB. The
  // test expects two 1000-byte files to be published and the third to wait.
  b->engine->ops.OnlineOnly = [](const cloudfiles::FileInfo&) { return true; };
  b->engine->ops.DiskFree = [](const std::string&) -> Result<uint64_t> { return 10'737'418'240ull + 2500; };
  b->write("one", std::string(1000, '1'));
  b->write("two", std::string(1000, '2'));
  b->write("three", std::string(1000, '3'));
  syncOk(*b);
  EXPECT_EQ(b->status().Folders.at(0).State, "nospace");
  EXPECT_NE(b->logs().find("disk nearly full: OneDrive files wait"), std::string::npos);
  int published = 0;
  for (const auto& name : {"one", "two", "three"})
    published += drive.coord->current("Docs", name).has_value();
  EXPECT_EQ(published, 2);
}

TEST_F(SyncTest, DeletionsAreCommittedInBatchesAheadOfUploads) {
  auto a = drive.computer("A");
  // 260 files, so that removing 250 of them needs several commit batches.
  for (int i = 0; i < 260; ++i) a->write("d/" + std::to_string(i), "c" + std::to_string(i));
  syncOk(*a);
  size_t before = drive.coord->commits().size();
  for (int i = 0; i < 250; ++i) a->remove("d/" + std::to_string(i));
  for (int i = 250; i < 253; ++i) a->write("d/" + std::to_string(i), "edited " + std::to_string(i));
  a->engine->ConfirmDeletes("Docs");
  syncOk(*a);
  auto all = drive.coord->commits();
  bool sawUpload = false;
  int deletions = 0;
  for (size_t i = before; i < all.size(); ++i) {
    // No commit batch of this pass carries more than 100 changes.
    EXPECT_LE(all[i].size(), 100u);
    for (const auto& c : all[i]) {
      if (c.Deleted) {
        // Every deletion is committed before any uploaded change of the same pass.
        EXPECT_FALSE(sawUpload) << "a deletion came after an uploaded change";
        ++deletions;
      } else {
        sawUpload = true;
      }
    }
  }
  EXPECT_EQ(deletions, 250);
  EXPECT_TRUE(sawUpload);
}

TEST_F(SyncTest, AFileEditedDuringItsUploadIsNotPublished) {
  auto a = drive.computer("A");
  a->write("doc.txt", "version one");
  syncOk(*a);
  a->write("doc.txt", "version two");
  // The user saves again (same size) after the scan hashed the file, before it is uploaded:
  // the first status naming the file as Current comes from the upload step.
  std::string full = a->dir + "/doc.txt";
  // Ensures the callback rewrites the file only once, even if the same status comes again.
  std::atomic<bool> edited{false};
  Options o;
  o.Device = "A";
  o.DeviceName = "A";
  o.Store = drive.store;
  o.Coord = drive.coord;
  o.Index = a->index;
  o.Folders = {{"Docs", a->dir}};
  o.clock = &a->clock;
  o.OnStatus = [&](const Status& s) {
    // "version 333" has the same 11 bytes as "version two", so only the content differs from what
    // the scan hashed.
    if (s.Current == "Docs/doc.txt" && s.Pending == 1 && !edited.exchange(true)) {
      std::ofstream(full, std::ios::trunc) << "version 333";
    }
  };
  // A separate Engine over A's index and folder, built so that this status callback can be
  // installed.
  Engine e(std::move(o));
  size_t before = drive.coord->commits().size();
  ASSERT_TRUE(e.SyncOnce(Context()).has_value());
  EXPECT_TRUE(edited.load());
  EXPECT_EQ(drive.coord->commits().size(), before) << "nothing was published";
  EXPECT_EQ(e.Status().Error, "");
}

TEST_F(SyncTest, ACommitFailureOnTheSecondBatchStopsPublishing) {
  auto a = drive.computer("A");
  for (int i = 0; i < 250; ++i) a->write("f" + std::to_string(i), std::to_string(i));
  // The coordinator accepts one commit and then fails. The 250 new files need three batches of at
  // most 100, so only the first 100 bases get recorded.
  drive.coord->failAfter(1);
  auto r = a->sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("publish changes: service unavailable"), std::string::npos);
  EXPECT_EQ(drive.coord->commits().size(), 1u);
  EXPECT_EQ(a->index->bases("Docs").value().size(), 100u);
  // With failAfter(-1) the next pass succeeds and records the remaining 150 bases.
  drive.coord->failAfter(-1);
  syncOk(*a);
  EXPECT_EQ(a->index->bases("Docs").value().size(), 250u);
}

TEST_F(SyncTest, ARefusedCommitKeepsTheBaseAndRepeatsThePass) {
  auto a = drive.computer("A");
  auto b = drive.computer("B");
  a->write("x.txt", "v1");
  syncOk(*a);
  syncOk(*b);
  b->write("x.txt", "B's edit");
  // A publishes its own edit after B pulled but before B commits.
  a->write("x.txt", "A's edit");
  // The hook runs once, just before B's commit reaches the coordinator. It clears itself first so
  // that A's commit made inside it does not run it again.
  drive.coord->beforeCommit = [&] {
    drive.coord->beforeCommit = nullptr;
    ASSERT_TRUE(a->sync().has_value());
  };
  syncOk(*b);
  // B's change was refused; the repeated pass made a conflict copy and took A's version.
  EXPECT_EQ(b->read("x.txt"), "A's edit");
  EXPECT_EQ(b->read("x (B).txt"), "B's edit");
}

TEST_F(SyncTest, NoWriteFollowsASymbolicLinkOutOfTheFolder) {
  auto a = drive.computer("A");
  auto b = drive.computer("B");
  a->write("link/evil.txt", "payload");
  a->write("victim.txt", "v1");
  syncOk(*a);
  TempDir outside;
  fs::create_directories(b->dir);
  // B's folder gets a link pointing outside it before B downloads link/evil.txt from A.
  fs::create_symlink(outside.path(), b->dir + "/link");
  syncOk(*b);
  EXPECT_FALSE(fs::exists(outside.path() + "/evil.txt"));
  // B refuses the path, logs it as unsafe and still syncs the other file.
  EXPECT_NE(b->logs().find("msg=\"unsafe path\" root=Docs path=link/evil.txt"), std::string::npos);
  EXPECT_EQ(b->read("victim.txt"), "v1");
}

}  // namespace
}  // namespace tarnwell::syncer
