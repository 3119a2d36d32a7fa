/*
 * Exercises upload, download, openObject, refreshPacks, onBox and the transfer readers against a
 * real directory store on a temporary box folder. Each test checks what a call leaves in the box's
 * tmp folder, at the object's path and on the global transferred counter. HookedStore wraps that
 * directory store so a test can cancel mid-write or make renames refuse to replace, and
 * ObjectsTest builds fresh box, local and index folders for each test. Content comes from a seeded
 * xorshift generator, so each seed gives fixed bytes whose sha256 names the object. Pack tests
 * build a pack and its JSON index by hand with writePack and read objects back through readAll.
 */
#include "syncer/objects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/sha256.h"
#include "box/dirstore.h"
#include "box/path.h"
#include "proto/records.h"
#include "support/tempdir.h"
#include "syncer/transferred.h"

namespace tarnwell::syncer {
namespace {

namespace fs = std::filesystem;

// Returns n pseudo-random bytes from a 32-bit xorshift (shifts 13, 17, 5) whose start state
// depends on seed, so the same n and seed always give the same bytes; n of 0 gives an empty
// string.
std::string content(int64_t n, int seed = 1) {
  std::string s(static_cast<size_t>(n), '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low byte of the state is kept for each character.
    c = static_cast<char>(x);
  }
  return s;
}

// A real store with two hooks: a callback that sees every write (to cancel an upload at a known
// point), and renames that refuse to replace an existing file, as SFTP servers without the
// atomic-rename extension do (EEXIST).
class HookedStore final : public box::Store {
 public:
  explicit HookedStore(std::shared_ptr<box::Store> inner) : inner_(std::move(inner)) {}

  // Called after every successful inner write with that writer's running byte total, so a test can
  // cancel its context once a given amount has gone out; when empty it is skipped.
  std::function<void(int64_t written)> onWrite;
  bool noReplace = false;

  Result<void> Close() override { return inner_->Close(); }
  Result<std::vector<box::Info>> List(const Context& ctx, std::string_view d) override {
    return inner_->List(ctx, d);
  }
  Result<void> MkdirAll(const Context& ctx, std::string_view d) override { return inner_->MkdirAll(ctx, d); }
  Result<std::unique_ptr<box::Reader>> Open(const Context& ctx, std::string_view p, int64_t off) override {
    return inner_->Open(ctx, p, off);
  }
  Result<void> Overwrite(const Context& ctx, std::string_view p, std::string_view data) override {
    return inner_->Overwrite(ctx, p, data);
  }
  Result<void> Remove(const Context& ctx, std::string_view p) override { return inner_->Remove(ctx, p); }
  Result<void> Rename(const Context& ctx, std::string_view from, std::string_view to) override {
    // If Stat finds the target, the rename fails with EEXIST before the inner store is asked; a
    // missing target falls through to the real rename.
    if (noReplace && inner_->Stat(ctx, to)) return fail(errnoError("rename", EEXIST));
    return inner_->Rename(ctx, from, to);
  }
  Result<box::Info> Stat(const Context& ctx, std::string_view p) override { return inner_->Stat(ctx, p); }
  Result<void> Touch(const Context& ctx, std::string_view p) override { return inner_->Touch(ctx, p); }
  Result<std::unique_ptr<box::Writer>> Write(const Context& ctx, std::string_view p, int64_t off) override {
    // Every writer the store hands out is wrapped, so onWrite sees the writes of all uploads; an
    // error opening the inner writer is returned before any wrapping.
    auto w = TRY(inner_->Write(ctx, p, off));
    return std::unique_ptr<box::Writer>(std::make_unique<HookedWriter>(std::move(w), this));
  }

 private:
  class HookedWriter final : public box::Writer {
   public:
    HookedWriter(std::unique_ptr<box::Writer> w, HookedStore* s) : w_(std::move(w)), s_(s) {}
    Result<void> write(std::string_view data) override {
      // The count grows only after the inner write succeeds, so a failed write neither counts nor
      // calls onWrite.
      TRY(w_->write(data));
      written_ += static_cast<int64_t>(data.size());
      if (s_->onWrite) s_->onWrite(written_);
      return {};
    }
    Result<void> close() override { return w_->close(); }

   private:
    std::unique_ptr<box::Writer> w_;
    // The hook is read from the store at each write, so changing onWrite between uploads takes
    // effect at once; the store must outlive the writer.
    HookedStore* s_;
    // Counts only bytes written through this writer, starting at 0 even when Write opened it at a
    // nonzero offset.
    int64_t written_ = 0;
  };

  std::shared_ptr<box::Store> inner_;
};

class ObjectsTest : public ::testing::Test {
 protected:
  // The index lives in its own temp folder; a failure to open it ends the test with the index
  // error's message.
  void SetUp() override {
    auto opened = OpenIndex(db.path() + "/drive.db");
    ASSERT_TRUE(opened) << opened.error().message();
    index = std::move(*opened);
  }

  // Writes a local file and returns its path.
  std::string localFile(const std::string& name, const std::string& data) {
    local.write(name, data);
    return local.path() + "/" + name;
  }
  // Reads the object from the box folder at the path proto::ObjectPath gives for the hash.
  std::string object(const std::string& hash) const { return box.read(proto::ObjectPath(hash)); }
  bool onDrive(const std::string& rel) const { return fs::exists(box.path() + "/" + rel); }
  // An absent tmp folder counts as empty, so tests need not care whether an upload ever created
  // it.
  std::vector<std::string> tmpFiles() const {
    std::vector<std::string> out;
    if (!fs::exists(box.path() + "/tmp")) return out;
    for (const auto& e : fs::directory_iterator(box.path() + "/tmp")) out.push_back(e.path().filename());
    return out;
  }
  std::vector<std::string> filesIn(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }

  // box is declared before dirStore, so its path exists when the initializer below reads it.
  TempDir box, local, db;
  std::shared_ptr<box::DirStore> dirStore = std::make_shared<box::DirStore>(box.path());
  // Every call in the tests goes through this wrapper, so hooks set on it reach every upload.
  HookedStore store{dirStore};
  std::unique_ptr<Index> index;
  Context ctx;
};

TEST_F(ObjectsTest, UploadTakesThePathItsSizeCalls) {
  // What each path leaves behind tells them apart: the small path overwrites in place (a longer
  // object stays longer), the streamed path renames a whole new file over the name; above
  // 8 MiB an object of the right size is only touched, and a part on the box is resumed.
  struct Case {
    const char* name;
    int64_t size;
    bool knownHash;
    std::string before;  // what lies at the object's name first ("" none; "long": content + tail;
                         // "same size": other bytes of the same length)
    int64_t part;        // length of a correct part left in tmp/ by an earlier attempt (-1: none)
    int64_t sent;        // bytes added to the transfer counter
    bool objectIsContent;
  };
  const int64_t MiB = 1048576;
  // In the '8 MiB + 1 resumes the part' case the part holds 3 MiB + 5 correct bytes, so only 8 MiB
  // + 1 − (3 MiB + 5) = 5 MiB − 4 bytes are sent; at exactly 8 MiB the same kind of part is
  // ignored and all 8 MiB go out.
  std::vector<Case> cases = {
      {"empty file", 0, true, "", -1, 0, true},
      {"1 MiB, small path keeps a longer object", MiB, true, "long", -1, MiB, false},
      {"1 MiB + 1, streamed path replaces it", MiB + 1, true, "long", -1, MiB + 1, true},
      {"1 MiB + 1 without hash", MiB + 1, false, "", -1, MiB + 1, true},
      {"8 MiB never looks for the object", 8 * MiB, true, "same size", -1, 8 * MiB, true},
      {"8 MiB never resumes", 8 * MiB, true, "", 3 * MiB, 8 * MiB, true},
      {"8 MiB + 1 finds the object", 8 * MiB + 1, true, "same size", -1, 0, false},
      {"8 MiB + 1 resumes the part", 8 * MiB + 1, true, "", 3 * MiB + 5, 5 * MiB - 4, true},
      {"8 MiB + 1 without hash never resumes", 8 * MiB + 1, false, "", 3 * MiB, 8 * MiB + 1, true},
  };
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a seed of its own, and the local file name carries it, so files from earlier
    // cases stay apart.
    std::string data = content(c.size, ++seed);
    std::string hash = sha256Hex(data);
    std::string path = localFile("f" + std::to_string(seed), data);
    // data + "tail" is longer than data: the small path overwrites in place and leaves "tail" at
    // the end, so the object no longer equals data, while the streamed path renames a whole new
    // file over it.
    if (c.before == "long") box.write(proto::ObjectPath(hash), data + "tail");
    // Bytes of the right length but other content: only a size check accepts them, as the '8 MiB +
    // 1 finds the object' case shows by sending 0 bytes and leaving them in place.
    if (c.before == "same size") box.write(proto::ObjectPath(hash), content(c.size, 1000 + seed));
    std::string partName = "tmp/" + hash + ".dev1.part";
    if (c.part >= 0) {
      // Without a hash the part goes under a new-<digits> name instead of the hash name; the
      // upload must not use it, and the check below expects it to remain.
      box.write(c.knownHash ? partName : "tmp/new-0000000000000000.dev1.part", data.substr(0, c.part));
    }

    int64_t before = transferred.load();
    auto got = upload(ctx, store, "dev1", path, c.size, c.knownHash ? hash : "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, hash);
    // The global counter may hold totals from earlier uploads, so only the difference is compared.
    EXPECT_EQ(transferred.load() - before, c.sent);
    EXPECT_EQ(object(hash) == data, c.objectIsContent);
    // A part of known content is used up; a random part of another upload is not ours.
    std::vector<std::string> left;
    if (c.part >= 0 && !c.knownHash) left.push_back("new-0000000000000000.dev1.part");
    EXPECT_EQ(tmpFiles(), left);
    // Clearing tmp between cases keeps a leftover part from one case out of the next case's check.
    fs::remove_all(box.path() + "/tmp");
  }
}

TEST_F(ObjectsTest, ACancelledUploadResumesFromItsPart) {
  const int64_t size = 12 * 1048576 + 333;
  std::string data = content(size);
  std::string hash = sha256Hex(data);
  std::string path = localFile("big", data);

  // A child context, so cancelling it leaves ctx usable for the resumed upload.
  Context first = ctx.child();
  store.onWrite = [&](int64_t written) {
    // Cancels once 5 MiB have been written; writes may go on until the upload notices, so the part
    // is bounded only by 5 MiB below and by size above.
    if (written >= 5 * 1048576) first.cancel();
  };
  auto cancelled = upload(first, store, "dev1", path, size, hash);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Canceled)) << cancelled.error().message();
  EXPECT_FALSE(onDrive(proto::ObjectPath(hash)));
  std::string part = box.read("tmp/" + hash + ".dev1.part");
  ASSERT_GE(part.size(), 5u * 1048576);
  ASSERT_LT(part.size(), static_cast<size_t>(size));
  // The part must be an exact prefix of the content, which is what lets the resume skip it.
  EXPECT_EQ(part, data.substr(0, part.size()));

  store.onWrite = nullptr;
  int64_t before = transferred.load();
  auto resumed = upload(ctx, store, "dev1", path, size, hash);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(*resumed, hash);
  // Only the bytes after the part are counted: size minus the part's length.
  EXPECT_EQ(transferred.load() - before, size - static_cast<int64_t>(part.size()));
  EXPECT_EQ(object(hash), data);
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(ObjectsTest, ACancelledUploadOfUnknownContentLeavesNoPart) {
  const int64_t size = 3 * 1048576;
  std::string path = localFile("f", content(size));
  Context c = ctx.child();
  // Cancels at the first write of an upload with no hash, whose part no later upload could match;
  // tmp must end empty.
  store.onWrite = [&](int64_t) { c.cancel(); };
  auto r = upload(c, store, "dev1", path, size, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(ObjectsTest, APartLongerThanTheContentIsIgnored) {
  const int64_t size = 9 * 1048576;
  std::string data = content(size);
  std::string hash = sha256Hex(data);
  // A part 10 bytes longer than the content cannot be its prefix, so the upload sends all of size
  // and removes the part.
  box.write("tmp/" + hash + ".dev1.part", content(size + 10, 7));
  int64_t before = transferred.load();
  auto r = upload(ctx, store, "dev1", localFile("f", data), size, hash);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(transferred.load() - before, size);
  EXPECT_EQ(object(hash), data);
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(ObjectsTest, APartThatTheLocalFileCannotCoverStartsAfresh) {
  // The part claims more bytes than the local file now has: the re-hash of the part fails, the
  // upload starts from zero and then sees that the file changed.
  const int64_t size = 9 * 1048576;
  std::string data = content(size);
  std::string hash = sha256Hex(data);
  box.write("tmp/" + hash + ".dev1.part", data.substr(0, 4 * 1048576));
  // The recorded 9 MiB keeps the resumable path, yet the local file holds 2 MiB, so checking the 4
  // MiB part against it fails, and the fresh upload then ends short of the recorded size.
  auto r = upload(ctx, store, "dev1", localFile("f", data.substr(0, 2 * 1048576)), size, hash);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::FileChanged)) << r.error().message();
  EXPECT_FALSE(onDrive(proto::ObjectPath(hash)));
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(ObjectsTest, AChangedFileNeverBecomesAnObject) {
  struct Case {
    const char* name;
    int64_t actual;   // bytes in the file
    int64_t scanned;  // size the scan recorded
    bool wrongHash;   // the scan recorded another hash
  };
  const int64_t MiB = 1048576;
  // Grown, shrunk and other-hash files on the small (at most 1 MiB), streamed and resumable paths;
  // the last case records 1000 bytes but finds 5 MiB.
  std::vector<Case> cases = {
      {"small, grew", 1000, 999, false},
      {"small, shrank", 999, 1000, false},
      {"small, other hash", 1000, 1000, true},
      {"streamed, grew", 2 * MiB + 1, 2 * MiB, false},
      {"streamed, shrank", 2 * MiB, 2 * MiB + 1, false},
      {"streamed, other hash", 2 * MiB, 2 * MiB, true},
      {"resumable, other hash", 9 * MiB, 9 * MiB, true},
      {"grew far beyond the small limit", 5 * MiB, 1000, false},
  };
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = content(c.actual, ++seed);
    // An empty hash means none was recorded; the wrong hash is a real sha256 of other bytes, so
    // only comparison with the content can catch it.
    std::string hash = c.wrongHash ? sha256Hex("something else") : "";
    auto r = upload(ctx, store, "dev1", localFile("f", data), c.scanned, hash);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::FileChanged)) << r.error().message();
    EXPECT_EQ(r.error().message(), "file changed during transfer");
    // Not even the objects folder may appear after a failed upload.
    EXPECT_FALSE(onDrive("objects"));
    EXPECT_TRUE(tmpFiles().empty());
  }
}

TEST_F(ObjectsTest, AMissingLocalFileIsANotExistError) {
  // With no local file the error must stay recognizable as not-exist, and no part may be created.
  auto r = upload(ctx, store, "dev1", local.path() + "/none", 5 * 1048576, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(box::IsNotExist(r.error())) << r.error().message();
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(ObjectsTest, RacingUploadsOfTheSameContentBothSucceed) {
  // Covers a streamed size and a resumable size, each with and without a known hash.
  for (int64_t size : {int64_t{3} * 1048576, int64_t{9} * 1048576}) {
    std::string data = content(size, static_cast<int>(size));
    std::string hash = sha256Hex(data);
    std::string path = localFile("same", data);
    for (bool known : {true, false}) {
      Result<std::string> a, b;
      // Both threads share ctx and the store; only the device name differs, so their parts in tmp
      // get different names.
      std::thread ta([&] { a = upload(ctx, store, "dev1", path, size, known ? hash : ""); });
      std::thread tb([&] { b = upload(ctx, store, "dev2", path, size, known ? hash : ""); });
      ta.join();
      tb.join();
      ASSERT_TRUE(a) << a.error().message();
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ(*a, hash);
      EXPECT_EQ(*b, hash);
      EXPECT_EQ(object(hash), data);
      EXPECT_TRUE(tmpFiles().empty());
    }
  }
}

TEST_F(ObjectsTest, TheLoserOfTheFinalRenameAcceptsTheWinnersObject) {
  // A server that refuses to rename over an existing file: the second upload's rename fails,
  // and the object already there with the right size counts as success.
  store.noReplace = true;
  const int64_t size = 2 * 1048576;
  std::string data = content(size);
  std::string hash = sha256Hex(data);
  std::string path = localFile("f", data);
  ASSERT_TRUE(upload(ctx, store, "dev1", path, size, hash));
  // dev2's rename hits dev1's object; its size equals size, so the EEXIST counts as success and
  // dev2's part is still cleared.
  auto second = upload(ctx, store, "dev2", path, size, hash);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, hash);
  EXPECT_TRUE(tmpFiles().empty());

  // An object of another size in the way is no success: the rename error comes back.
  box.write(proto::ObjectPath(hash), "short");
  auto third = upload(ctx, store, "dev3", path, size, hash);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code(), EEXIST) << third.error().message();
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(ObjectsTest, DownloadVerifiesTheObject) {
  const int64_t size = 2 * 1048576 + 5;
  std::string data = content(size);
  std::string hash = sha256Hex(data);
  std::string target = local.path() + "/a/b";

  box.write(proto::ObjectPath(hash), data);
  int64_t before = transferred.load();
  // download creates the a/b folders as needed and returns the path of a new file inside target.
  auto got = download(ctx, store, *index, hash, size, target);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(transferred.load() - before, size);
  EXPECT_EQ(fs::path(*got).parent_path(), target);
  std::string name = fs::path(*got).filename();
  EXPECT_EQ(name.substr(0, 10), ".tarnwell-");
  // The temp name is ".tarnwell-" (10 characters), 12 more characters and a 4-character ending, 26
  // in all.
  EXPECT_EQ(name.size(), 10u + 12 + 4);
  EXPECT_EQ(local.read("a/b/" + name), data);
  fs::remove(*got);

  struct Case {
    const char* name;
    std::string onBox;
  };
  std::string flipped = data;
  flipped[size / 2] ^= 1;
  // Changed content, a length off by one either way, or an empty object must each fail
  // verification.
  std::vector<Case> damaged = {
      {"one bit flipped", flipped},
      {"truncated", data.substr(0, size - 1)},
      {"too long", data + "x"},
      {"empty", ""},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    box.write(proto::ObjectPath(hash), c.onBox);
    auto r = download(ctx, store, *index, hash, size, target);
    ASSERT_FALSE(r);
    // The message names the object by the first 12 hex digits of its hash.
    EXPECT_EQ(r.error().message(), "object " + hash.substr(0, 12) + " is damaged on the box");
    // Each failed download must delete its temp file; filesIn also needs target to exist, since
    // directory_iterator throws on a missing folder.
    EXPECT_TRUE(filesIn(target).empty());
  }
}

TEST_F(ObjectsTest, DownloadOfAMissingOrCancelledObjectLeavesNothing) {
  std::string data = content(3 * 1048576);
  std::string hash = sha256Hex(data);
  std::string target = local.path() + "/t";
  // With no object anywhere the error is not-exist, and the target folder, which filesIn needs to
  // exist, holds nothing.
  auto missing = download(ctx, store, *index, hash, 3 * 1048576, target);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(box::IsNotExist(missing.error())) << missing.error().message();
  EXPECT_TRUE(filesIn(target).empty());

  box.write(proto::ObjectPath(hash), data);
  Context c = ctx.child();
  // Cancelled before the call, so nothing may be written even though the object is present.
  c.cancel();
  auto cancelled = download(c, store, *index, hash, 3 * 1048576, target);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Canceled));
  EXPECT_TRUE(filesIn(target).empty());
}

// A pack with the given objects one after another, and its index.
std::vector<packFile> writePack(const TempDir& box, const std::string& base,
                                const std::vector<std::string>& objects) {
  // Objects start after a 6-byte header, so for sizes 1500, 2500 and 10 the offsets are 6, 1506
  // and 4006.
  std::string pack = "header";
  std::vector<packFile> files;
  Json list = Json::array();
  for (const auto& o : objects) {
    files.push_back({sha256Hex(o), static_cast<int64_t>(pack.size()), static_cast<int64_t>(o.size())});
    list.push_back({{"hash", files.back().hash}, {"off", files.back().off}, {"size", files.back().size}});
    pack += o;
  }
  box.write(base + ".pack", pack);
  // The index lists hash, off and size for each object under "files", beside version 1.
  box.write(base + ".idx", dumpJson(Json{{"files", list}, {"version", 1}}));
  return files;
}

std::string readAll(box::Reader& r) {
  std::string out;
  char buf[1000];
  while (true) {
    // Reads up to 1000 bytes at a time until a read returns 0; a failed read is flagged by
    // EXPECT_TRUE and ends the loop with what was read so far.
    auto n = r.read(buf, sizeof buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST_F(ObjectsTest, AnObjectInAPackIsFoundByOneRefreshAndThenReadFromThePack) {
  std::vector<std::string> objects = {content(1500, 1), content(2500, 2), content(10, 3)};
  auto files = writePack(box, "packs/2026/p1", objects);
  const std::string& hash = files[1].hash;

  // The fresh index knows no pack, so openObject must refresh the pack list to find the object,
  // recording the .idx as seen and the object's pack.
  auto r = openObject(ctx, store, *index, hash, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readAll(**r), objects[1]);
  EXPECT_TRUE((*r)->close());
  EXPECT_TRUE(index->packSeen("packs/2026/p1.idx"));
  auto loc = index->packed(hash);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->pack, "packs/2026/p1.pack");

  // Later reads go straight to the pack: the index file is no longer needed.
  fs::remove(box.path() + "/packs/2026/p1.idx");
  struct Case {
    int64_t offset;
    std::string want;
  };
  // Offset 2000 of the 2500-byte object leaves its last 500 bytes; at or past the end, up to 1 <<
  // 30, the reader yields nothing rather than an error or bytes of the next object.
  for (const auto& c : std::vector<Case>{
           {0, objects[1]}, {2000, objects[1].substr(2000)}, {2500, ""}, {2501, ""}, {1 << 30, ""}}) {
    auto at = openObject(ctx, store, *index, hash, c.offset);
    ASSERT_TRUE(at) << at.error().message();
    EXPECT_EQ(readAll(**at), c.want) << "offset " << c.offset;
    EXPECT_TRUE((*at)->close());
  }
  // download also reads from the pack; objects[0] sits at offset 6, right after the header.
  auto path = download(ctx, store, *index, files[0].hash, 1500, local.path());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(local.read(fs::path(*path).filename().string()), objects[0]);

  // onBox accepts a packed object only at its listed size: 10 matches, 11 does not.
  EXPECT_TRUE(onBox(ctx, store, *index, files[2].hash, 10));
  EXPECT_FALSE(onBox(ctx, store, *index, files[2].hash, 11));
}

TEST_F(ObjectsTest, UnreadablePackIndexesAreReportedAfterTheOthersAreRead) {
  // Only packs/<folder>/<name>.idx is read: packs/top sits one level too high, packs/d/deeper/p
  // one too low, and the .txt file is no index; none of them is an error.
  auto good = writePack(box, "packs/b/good", {content(100, 1)});
  box.write("packs/a/broken.idx", "{\"files\": [");
  box.write("packs/a/wrongtype.idx", "{\"files\": [{\"hash\": 5}]}");
  box.write("packs/c/negative.idx", "{\"files\": [{\"hash\": \"ab\", \"off\": -1, \"size\": 3}]}");
  auto outside = writePack(box, "packs/top", {content(100, 2)});      // not in a sub-folder
  auto deep = writePack(box, "packs/d/deeper/p", {content(100, 3)});  // too deep
  box.write("packs/b/notes.txt", "not an index");

  auto r = refreshPacks(ctx, store, *index);
  // Three bad indexes fail the refresh; each error starts with its index path and they are joined
  // by newlines, two for three entries, while good indexes are still loaded.
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  EXPECT_NE(msg.find("packs/a/broken.idx: "), std::string::npos) << msg;
  EXPECT_NE(msg.find("packs/a/wrongtype.idx: "), std::string::npos) << msg;
  EXPECT_NE(msg.find("packs/c/negative.idx: "), std::string::npos) << msg;
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 2) << msg;
  EXPECT_TRUE(index->packed(good[0].hash));
  EXPECT_TRUE(index->packSeen("packs/b/good.idx"));
  // A broken index is not marked seen, so the next refresh tries it again.
  EXPECT_FALSE(index->packSeen("packs/a/broken.idx"));
  EXPECT_FALSE(index->packed(outside[0].hash));
  EXPECT_FALSE(index->packed(deep[0].hash));

  // An object that a good index lists is read even while another index stays broken.
  auto more = writePack(box, "packs/b/later", {content(200, 4)});
  // The new index is unseen, so openObject refreshes again; the indexes that are still broken do
  // not stop it from using the good one.
  auto o = openObject(ctx, store, *index, more[0].hash, 0);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(readAll(**o), content(200, 4));
  (void)(*o)->close();

  // A missing object names the refresh failure beside the open error.
  auto missing = openObject(ctx, store, *index, sha256Hex("nowhere"), 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(box::IsNotExist(missing.error()));
  EXPECT_NE(missing.error().message().find(" (packs: "), std::string::npos) << missing.error().message();
}

TEST_F(ObjectsTest, OnBoxChecksSizeAndRenewsTheObject) {
  std::string data = content(5000);
  std::string hash = sha256Hex(data);
  EXPECT_FALSE(onBox(ctx, store, *index, hash, 5000));
  box.write(proto::ObjectPath(hash), data);
  std::string full = box.path() + "/" + proto::ObjectPath(hash);
  // An old time set on the object so that a touch shows up as a newer mtime.
  struct timespec old[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), old, 0), 0);
  // A wrong size makes onBox false and leaves the mtime alone.
  EXPECT_FALSE(onBox(ctx, store, *index, hash, 4999));
  struct stat st;
  ASSERT_EQ(::stat(full.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
  // The right size returns true and touches the object, moving its mtime forward.
  EXPECT_TRUE(onBox(ctx, store, *index, hash, 5000));
  ASSERT_EQ(::stat(full.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 946684800);
}

TEST_F(ObjectsTest, RandHexAndTheTransferReaders) {
  // 8 random bytes give 16 hex characters; two calls that differ show the output is not fixed.
  EXPECT_EQ(randHex(8).size(), 16u);
  EXPECT_NE(randHex(8), randHex(8));

  box.write("f", content(3000));
  auto inner = store.Open(ctx, "f", 0);
  ASSERT_TRUE(inner);
  int64_t before = transferred.load();
  // countingReader adds each read's bytes to transferred; cancelReader checks the context before
  // reading, so a cancelled read counts nothing.
  countingReader counted(**inner);
  Context c = ctx.child();
  cancelReader r(c, counted);
  char buf[1000];
  // value_or(0) makes a failed read compare as 0.
  ASSERT_EQ(r.read(buf, sizeof buf).value_or(0), 1000u);
  EXPECT_EQ(transferred.load() - before, 1000);
  c.cancel();
  auto after = r.read(buf, sizeof buf);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrorKind::Canceled));
  EXPECT_EQ(transferred.load() - before, 1000);
  // Close still succeeds after cancellation.
  EXPECT_TRUE(r.close());
}

}  // namespace
}  // namespace tarnwell::syncer
