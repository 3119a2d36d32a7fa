/*
 * Runs scan over a temporary folder that each test fills with files, times, permissions and
 * extended attributes, then checks the result's files, skipped, blocked and states along with the
 * order of the callbacks. ScanTest records every isKnown, offline and tick call and answers them
 * from known_ and offline_. run clears those records and calls scan as an unprivileged user, so
 * chmod 0 really stops reads and a read the scan did not need shows up as a skip. The fake clock
 * dates each scan at kStart, and file times are set relative to it.
 */
#include "syncer/scan.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "base/fake_clock.h"
#include "base/sha256.h"
#include "support/as_nobody.h"
#include "support/tempdir.h"

namespace tarnwell::syncer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Times are in nanoseconds, as file modification times are compared here.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 1'800'000'000'000'000'000;  // the scan's start, Unix ns
// 60 s before the start, far past the settle window, so files at kOld are never held back.
constexpr int64_t kOld = kStart - 60 * kSecond;        // settled long ago

// A folder to scan, a clock that dates the scan's start at kStart, and the callbacks' record.
class ScanTest : public ::testing::Test {
 protected:
  // The clock takes milliseconds, so kStart is divided by 10^6; its lower digits are all zero, so
  // nothing is lost.
  ScanTest() : clock_(fromUnixMillis(kStart / 1'000'000)) {
    // Others may pass, so that AsNobody can reach the files that are not locked.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // Records each path asked about and answers from known_.
    callbacks_.isKnown = [this](const std::string& p) {
      asked_.push_back(p);
      return known_.contains(p);
    };
    // Answers from offline_, or empty hash and false for paths not listed; the size, time and last
    // arguments are ignored.
    callbacks_.offline = [this](const std::string& p, int64_t, int64_t, const std::string&) {
      offlineAsked_.push_back(p);
      auto it = offline_.find(p);
      return it == offline_.end() ? std::pair<std::string, bool>{"", false} : it->second;
    };
    // Logs each tick, prefixed "force " when the scan forces it.
    callbacks_.tick = [this](const std::string& p, bool force) {
      ticks_.push_back((force ? "force " : "") + p);
    };
  }

  std::string full(const std::string& rel) const { return dir_.path() + "/" + rel; }

  // Writes a file with its modification time.
  void write(const std::string& rel, const std::string& content, int64_t mtime = kOld) {
    dir_.write(rel, content);
    setTime(rel, mtime);
  }
  void setTime(const std::string& rel, int64_t mtime) {
    // Splits nanoseconds into seconds and remainder, using one time for both access and
    // modification; AT_SYMLINK_NOFOLLOW sets a link's own time.
    struct timespec ts[2] = {{mtime / kSecond, mtime % kSecond}, {mtime / kSecond, mtime % kSecond}};
    ASSERT_EQ(::utimensat(AT_FDCWD, full(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  // A placeholder as the cloud-files layer makes it: sparse, with its attribute word and
  // identity.
  void placeholder(const std::string& rel, off_t size, uint32_t word, const std::string& identity) {
    dir_.write(rel, "");
    // Truncating an empty file to size makes a sparse file of zeros, so reading it hashes zeros.
    ASSERT_EQ(::truncate(full(rel).c_str(), size), 0);
    std::string w = std::to_string(word);
    // The attribute word is stored as its decimal text.
    ASSERT_EQ(::setxattr(full(rel).c_str(), cloudfiles::kAttrsAttribute, w.data(), w.size(), 0), 0);
    // An empty identity sets no identity attribute at all.
    if (!identity.empty()) {
      ASSERT_EQ(
          ::setxattr(full(rel).c_str(), cloudfiles::kIdentityAttribute, identity.data(), identity.size(), 0),
          0);
    }
    setTime(rel, kOld);
  }
  // Takes every permission away (the scan runs as an unprivileged user, see run).
  void lock(const std::string& rel) { ASSERT_EQ(::chmod(full(rel).c_str(), 0), 0); }

  Result<scanResult> run(const Excludes& ex = Excludes(), bool onDemand = false, const diskOps& ops = {}) {
    asked_.clear();
    ticks_.clear();
    offlineAsked_.clear();
    // Only the scan runs as nobody; setup such as writing and chmod runs as the test's own user.
    AsNobody nobody;
    return scan(ctx_, dir_.path(), locals_, ex, onDemand, callbacks_, ops, clock_);
  }

  // A key set lets results be compared regardless of map order.
  static std::set<std::string> keys(const auto& m) {
    std::set<std::string> out;
    for (const auto& [k, _] : m) out.insert(k);
    return out;
  }
  static std::set<std::string> sorted(const std::unordered_set<std::string>& s) {
    return {s.begin(), s.end()};
  }

  TempDir dir_;
  FakeClock clock_;
  Context ctx_;
  std::unordered_map<std::string, localFile> locals_;
  std::set<std::string> known_;
  std::map<std::string, std::pair<std::string, bool>> offline_;
  scanCallbacks callbacks_;
  std::vector<std::string> asked_, ticks_, offlineAsked_;
};

TEST_F(ScanTest, BuiltInNamesAndPatternsAreLeftOut) {
  // Built-in names and patterns, each left out in the spelling shown here; keep.txt and song.mp3
  // are the only ordinary files.
  for (const char* name :
       {"Desktop.ini", "THUMBS.DB", "~$Report.docx", "photo.JPG.part", ".tarnwell-1a2b.tmp", "keep.txt",
        "Node_Modules/pkg/index.js", "media/Disk.ISO", "media/song.mp3"}) {
    write(name, "x");
  }
  lock("Node_Modules");  // walking it would show up as a skipped folder

  // User patterns match here regardless of case: "node_modules" drops Node_Modules and "*.iso"
  // drops Disk.ISO; an excluded folder is never entered, so its lock causes no skip.
  auto r = run(Excludes({"node_modules", "*.iso"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(keys(r->files), (std::set<std::string>{"keep.txt", "media/song.mp3"}));
  EXPECT_THAT(r->skipped, IsEmpty());
  // states is set only for an on-demand scan.
  EXPECT_FALSE(r->states.has_value());

  // Without patterns the built-in names still stay out; the folder is now walked (and locked).
  r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(keys(r->files), (std::set<std::string>{"keep.txt", "media/Disk.ISO", "media/song.mp3"}));
  EXPECT_EQ(sorted(r->skipped), (std::set<std::string>{"Node_Modules"}));
}

TEST_F(ScanTest, ReadsOnlyWhatMustBeHashed) {
  // Each file is locked unless the scan must read it, so a needless read shows up as a skip.
  write("cached.txt", "cached");
  // A row with matching size and mtime supplies its hash with no read, so the lock does not
  // matter.
  locals_["cached.txt"] = {6, kOld, "h-cached"};
  lock("cached.txt");
  write("changed.txt", "changed!");
  // The mtime is one second off the row, so the file is hashed again.
  locals_["changed.txt"] = {8, kOld - kSecond, "h-old"};
  known_.insert("changed.txt");
  write("nohash.txt", "row without hash");
  // A row without a hash forces a read even though size and time match.
  locals_["nohash.txt"] = {16, kOld, ""};
  known_.insert("nohash.txt");
  write("new.txt", "brand new");
  // Neither row nor known: recorded with size and time but an empty hash, and never opened.
  lock("new.txt");
  write("blocked.txt", "refused");
  // Known with no row, so it must be hashed; the lock makes that fail, putting it in skipped and
  // in blocked with its size, time and empty hash.
  known_.insert("blocked.txt");
  lock("blocked.txt");

  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->files, (std::unordered_map<std::string, localFile>{
                          {"cached.txt", {6, kOld, "h-cached"}},
                          {"changed.txt", {8, kOld, sha256Hex("changed!")}},
                          {"nohash.txt", {16, kOld, sha256Hex("row without hash")}},
                          {"new.txt", {9, kOld, ""}},
                      }));
  EXPECT_EQ(sorted(r->skipped), (std::set<std::string>{"blocked.txt"}));
  EXPECT_EQ(r->blocked, (std::unordered_map<std::string, localFile>{{"blocked.txt", {7, kOld, ""}}}));
  // Ticks come in byte order; "force" marks each file the scan tried to hash.
  EXPECT_THAT(ticks_, ElementsAre("force blocked.txt", "cached.txt", "force changed.txt", "new.txt",
                                  "force nohash.txt"));
  // isKnown is asked only for files without a row that matches and has a hash.
  EXPECT_THAT(asked_, ElementsAre("blocked.txt", "changed.txt", "new.txt", "nohash.txt"));
}

TEST_F(ScanTest, RecentAndFutureFilesSettleFirst) {
  write("old.txt", "old");  // 60 s before
  write("recent.txt", "recent", kStart - 1 * kSecond);
  write("future.txt", "future", kStart + 5 * kSecond);
  // 2 s before the start is already settled; anything later, or in the future, is skipped this
  // pass.
  write("edge.txt", "edge", kStart - 2 * kSecond);  // exactly the settle time
  write("cached-recent.txt", "cached", kStart - 1);
  // kStart − 1 ns is the newest time here, yet a matching row is used without settling.
  locals_["cached-recent.txt"] = {6, kStart - 1, "h"};  // a matching row needs no settling
  known_ = {"old.txt", "recent.txt", "future.txt", "edge.txt"};

  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(keys(r->files), (std::set<std::string>{"cached-recent.txt", "edge.txt", "old.txt"}));
  EXPECT_EQ(sorted(r->skipped), (std::set<std::string>{"future.txt", "recent.txt"}));

  // The next pass, two seconds later, records the recent file; the future one still waits.
  clock_.advance(std::chrono::seconds(2));
  r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files.at("recent.txt"), (localFile{6, kStart - kSecond, sha256Hex("recent")}));
  EXPECT_EQ(sorted(r->skipped), (std::set<std::string>{"future.txt"}));
}

TEST_F(ScanTest, UnreadableFolderSkipsEverythingKnownBelowIt) {
  write("locked/a.txt", "a");
  write("locked/deep/b.txt", "b");
  write("lockedness.txt", "not below the folder");
  write("other.txt", "o");
  for (const char* p :
       {"locked/a.txt", "locked/deep/b.txt", "locked/gone.txt", "lockedness.txt", "other.txt"}) {
    // Rows also lie below locked, including gone.txt, which has no file.
    locals_[p] = {1, kOld, "h"};
  }
  lock("locked");

  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  // The folder and every row under "locked/" are skipped, gone.txt too, while lockedness.txt,
  // which shares only the prefix without the slash, is scanned.
  EXPECT_EQ(sorted(r->skipped),
            (std::set<std::string>{"locked", "locked/a.txt", "locked/deep/b.txt", "locked/gone.txt"}));
  EXPECT_EQ(keys(r->files), (std::set<std::string>{"lockedness.txt", "other.txt"}));
}

TEST_F(ScanTest, FolderErrors) {
  // Called directly as the current user: a missing root gives NotExist and names the folder.
  auto missing = scan(ctx_, full("missing"), locals_, Excludes(), false, callbacks_, {}, clock_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist));
  EXPECT_TRUE(missing.error().message().starts_with("folder " + full("missing") + ": "))
      << missing.error().message();

  fs::create_directory(full("root"));
  lock("root");
  Result<scanResult> unlisted;
  {
    // A root nobody can list gives a "list" error; the AsNobody scope ends before the asserts.
    AsNobody nobody;
    unlisted = scan(ctx_, full("root"), locals_, Excludes(), false, callbacks_, {}, clock_);
  }
  ASSERT_FALSE(unlisted);
  EXPECT_TRUE(unlisted.error().message().starts_with("list " + full("root") + ": "))
      << unlisted.error().message();

  write("a.txt", "a");
  // Cancelled before the call, so the scan fails with Canceled even with a file present.
  Context canceled = Context().child();
  canceled.cancel();
  auto r = scan(canceled, dir_.path(), locals_, Excludes(), false, callbacks_, {}, clock_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
}

TEST_F(ScanTest, DepthFirstInByteOrderWithNamesInNFC) {
  for (const char* p : {"b.txt", "a/y.txt", "a/x.txt", "A.txt", "c/d/e.txt", "c.txt"}) write(p, p);
  write("Cafe\u0301.txt", "nfd name");                  // NFD on disk
  write("Re\u0301sume\u0301/notes.txt", "nfd folder");  // NFD folder
  known_ = {"Caf\u00e9.txt"};

  auto r = run();
  ASSERT_TRUE(r);
  // Names sort by bytes within a folder and each folder is walked where its name sorts: uppercase
  // before lowercase, "c" before "c.txt", and the accented names in the place of their NFC forms.
  EXPECT_THAT(ticks_, ElementsAre("A.txt", "force Caf\u00e9.txt", "R\u00e9sum\u00e9/notes.txt", "a/x.txt",
                                  "a/y.txt", "b.txt", "c/d/e.txt", "c.txt"));
  // The NFD file was found under its NFC name and read through its name on disk.
  EXPECT_EQ(r->files.at("Caf\u00e9.txt").Hash, sha256Hex("nfd name"));
  EXPECT_TRUE(r->files.contains("R\u00e9sum\u00e9/notes.txt"));
}

TEST_F(ScanTest, NeverFollowsLinksAndIgnoresSpecialFiles) {
  TempDir outside;
  // outside is readable by others, so following either link would reach content the scan could
  // read.
  fs::permissions(outside.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  outside.write("secret/file.txt", "outside");
  write("real.txt", "real");
  fs::create_directory_symlink(outside.path() + "/secret", full("linked-folder"));
  fs::create_symlink(full("real.txt"), full("linked-file.txt"));
  ASSERT_EQ(::mkfifo(full("pipe").c_str(), 0644), 0);

  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(keys(r->files), (std::set<std::string>{"real.txt"}));
  // Links and the FIFO are neither recorded nor skipped.
  EXPECT_THAT(r->skipped, IsEmpty());
}

TEST_F(ScanTest, OnlineOnlyFilesOutsideOnDemandFoldersAskFirst) {
  const uint32_t onlineOnly =
      cloudfiles::FILE_ATTRIBUTE_REPARSE_POINT | cloudfiles::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
  placeholder("refused.bin", 100, onlineOnly, "");
  placeholder("hashed.bin", 100, onlineOnly, "");
  placeholder("read.bin", 100, onlineOnly, "");
  placeholder("cached.bin", 100, onlineOnly, "");
  // A matching row keeps the offline callback from being asked at all.
  locals_["cached.bin"] = {100, kOld, "h-cached"};
  // A hash from the callback is used as given.
  offline_["hashed.bin"] = {"h-offline", true};
  // An empty hash with true lets the scan read the file, here 100 zero bytes.
  offline_["read.bin"] = {"", true};
  // refused.bin is not in offline_, so the callback answers empty and false and the file is
  // skipped.
  known_ = {"read.bin", "refused.bin", "hashed.bin"};

  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files, (std::unordered_map<std::string, localFile>{
                          {"cached.bin", {100, kOld, "h-cached"}},
                          {"hashed.bin", {100, kOld, "h-offline"}},
                          {"read.bin", {100, kOld, sha256Hex(std::string(100, '\0'))}},
                      }));
  EXPECT_EQ(sorted(r->skipped), (std::set<std::string>{"refused.bin"}));
  EXPECT_THAT(offlineAsked_, ElementsAre("hashed.bin", "read.bin", "refused.bin"));  // not for the cached one
}

TEST_F(ScanTest, OnDemandFoldersRecordStatesAndNeverReadOnlineOnlyFiles) {
  using cloudfiles::State;
  const uint32_t ph = cloudfiles::FILE_ATTRIBUTE_REPARSE_POINT;
  const uint32_t online = ph | cloudfiles::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
  const std::string h = sha256Hex("remote content");
  placeholder("identity.bin", 14, online, h);
  placeholder("cached.bin", 14, online, "");
  locals_["cached.bin"] = {14, kOld, "h-cached"};
  // An identity that is not a hash cannot stand in for reading, so the file is skipped unread.
  placeholder("unknown.bin", 14, online, "not a hash");
  // All known: had the scan read them, it would have recorded the hash of their zeros.
  known_ = {"identity.bin", "cached.bin", "unknown.bin", "local.txt"};
  write("local.txt", "on disk");
  // Pinned without recall-on-access, so the file is read normally.
  std::string pinned = std::to_string(ph | cloudfiles::FILE_ATTRIBUTE_PINNED);
  ASSERT_EQ(
      ::setxattr(full("local.txt").c_str(), cloudfiles::kAttrsAttribute, pinned.data(), pinned.size(), 0), 0);
  write("plain.txt", "plain");

  auto r = run(Excludes(), true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->files, (std::unordered_map<std::string, localFile>{
                          {"identity.bin", {14, kOld, h}},
                          {"cached.bin", {14, kOld, "h-cached"}},
                          {"local.txt", {7, kOld, sha256Hex("on disk")}},
                          {"plain.txt", {5, kOld, ""}},
                      }));
  EXPECT_EQ(sorted(r->skipped), (std::set<std::string>{"unknown.bin"}));
  ASSERT_TRUE(r->states.has_value());
  // All three online-only placeholders get one state whatever their outcome; the pinned file gets
  // another and plain.txt the default.
  EXPECT_EQ(*r->states, (std::unordered_map<std::string, State>{
                            {"identity.bin", {true, true, false, false}},
                            {"cached.bin", {true, true, false, false}},
                            {"unknown.bin", {true, true, false, false}},
                            {"local.txt", {true, false, true, false}},
                            {"plain.txt", {}},
                        }));
  // In on-demand folders the offline callback is never consulted.
  EXPECT_THAT(offlineAsked_, IsEmpty());
}

TEST_F(ScanTest, UsesTheReplaceableOperations) {
  write("a.txt", "aaaa");
  write("b.txt", "bbbbbbbb");
  lock("a.txt");
  lock("b.txt");
  known_ = {"a.txt", "b.txt"};
  std::vector<std::string> asked;
  diskOps ops;
  // Without the files-on-demand layer: a.txt (4 bytes) is online only, b.txt is not.
  ops.StateOf = [](const cloudfiles::FileInfo& info) { return cloudfiles::State{false, info.size == 4}; };
  ops.OnlineOnly = [](const cloudfiles::FileInfo& info) { return info.size == 4; };
  ops.placeholderHash = [&](const std::string& p) {
    asked.push_back(p);
    return std::string("h-from-identity");
  };

  auto r = run(Excludes(), true, ops);
  ASSERT_TRUE(r);
  // a.txt is locked yet gets the replacement hash, which shows it was not read.
  EXPECT_EQ(r->files.at("a.txt"), (localFile{4, kOld, "h-from-identity"}));
  EXPECT_EQ(sorted(r->skipped), (std::set<std::string>{"b.txt"}));  // read, and refused
  // placeholderHash receives the full path, not the relative one.
  EXPECT_THAT(asked, ElementsAre(full("a.txt")));

  offline_["a.txt"] = {"h-offline", true};
  // Outside on-demand mode, the online-only a.txt goes to the offline callback instead.
  r = run(Excludes(), false, ops);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files.at("a.txt").Hash, "h-offline");
  EXPECT_THAT(offlineAsked_, ElementsAre("a.txt"));
}

}  // namespace
}  // namespace tarnwell::syncer
