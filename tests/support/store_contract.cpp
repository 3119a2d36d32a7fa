/*
 * Checks the behaviour every box::Store must show, as value-parameterized tests run against the
 * store that a StoreFactory builds over each test's temporary folder. Tests either seed files
 * directly with put and read them through the store, or write through the store and check the
 * folder with dir.read and local. They cover whole-file round trips through new folders, listing,
 * folder creation, reads from an offset, not-exist errors, Overwrite and Write at offsets, Remove,
 * Rename, Stat and Touch, refusal of "..", cancellation and concurrent WriteFile calls.
 */
#include "support/store_contract.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "box/path.h"

namespace tarnwell {

using box::Info;

// Lets a test binary include these tests without instantiating them, which gtest would otherwise
// report.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StoreContractTest);

::testing::internal::ParamGenerator<StoreFactory> storeContract(StoreFactory factory) {
  // A single parameter: each instantiation runs every test once with this factory.
  return ::testing::Values(std::move(factory));
}

// A new store over the test's own folder for every test.
void StoreContractTest::SetUp() { store = GetParam().make(dir.path()); }

void StoreContractTest::TearDown() {
  if (store) (void)store->Close();
}

namespace {

std::string readAll(box::Reader& r) {
  std::string out;
  char buf[4096];
  while (true) {
    // Reads until a read returns 0 bytes or fails; a failed read also fails the test.
    auto n = r.read(buf, sizeof buf);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Returns an empty string on success and the first error's message otherwise, so table cases can
// compare against "".
std::string writeThrough(box::Store& s, const Context& ctx, const std::string& path, int64_t offset,
                         const std::string& data) {
  auto w = s.Write(ctx, path, offset);
  if (!w) return w.error().message();
  if (auto r = (*w)->write(data); !r) return r.error().message();
  if (auto r = (*w)->close(); !r) return r.error().message();
  return "";
}

}  // namespace

TEST_P(StoreContractTest, WholeFilesGoAndComeBackThroughNewFolders) {
  // 3 MiB spans many 4096-byte chunks; the pattern i*7 + i/4096 differs between chunks, so a
  // misplaced chunk changes the content.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 4096);
  for (auto [path, data] : std::vector<std::pair<std::string, std::string>>{
           {"a.txt", "hello"}, {"deep/er/still/b.bin", big}, {"empty", ""}}) {
    ASSERT_TRUE(box::WriteFile(ctx, *store, path, data)) << path;
    auto got = box::ReadFile(ctx, *store, path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, data) << path;
    EXPECT_EQ(dir.read(path), data) << path;
  }
  auto list = store->List(ctx, "deep/er/still");
  ASSERT_TRUE(list);
  // Only the final file may be listed: whatever temporary file WriteFile used must be gone.
  ASSERT_EQ(list->size(), 1u) << "no temporary file remains";
  EXPECT_EQ((*list)[0].Name, "b.bin");
}

TEST_P(StoreContractTest, ListGivesNamesSizesAndFolders) {
  put("d/one", "1");
  put("d/three", "333");
  put("d/sub/x", "");
  auto list = store->List(ctx, "d");
  ASSERT_TRUE(list) << list.error().message();
  std::sort(list->begin(), list->end(), [](const Info& a, const Info& b) { return a.Name < b.Name; });
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "one");
  EXPECT_EQ((*list)[0].Size, 1);
  EXPECT_FALSE((*list)[0].IsDir);
  EXPECT_EQ((*list)[1].Name, "sub");
  EXPECT_TRUE((*list)[1].IsDir);
  EXPECT_EQ((*list)[2].Name, "three");
  EXPECT_EQ((*list)[2].Size, 3);

  // A missing folder, a path below it and a path below a file all list as empty without an error.
  for (auto missing : {"nothing", "nothing/below", "d/one/child"}) {
    auto none = store->List(ctx, missing);
    ASSERT_TRUE(none) << missing << ": " << none.error().message();
    EXPECT_TRUE(none->empty()) << missing;
  }
}

TEST_P(StoreContractTest, MkdirAllMakesEveryMissingParent) {
  ASSERT_TRUE(store->MkdirAll(ctx, "x/y/z"));
  EXPECT_TRUE(std::filesystem::is_directory(local("x/y/z")));
  ASSERT_TRUE(store->MkdirAll(ctx, "x/y/z")) << "an existing folder is no error";
  // The empty path is the store's root and is no error either.
  ASSERT_TRUE(store->MkdirAll(ctx, ""));
  auto info = store->Stat(ctx, "x/y");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->IsDir);
  EXPECT_EQ(info->Name, "y");
}

TEST_P(StoreContractTest, OpenReadsFromTheOffset) {
  put("f", "0123456789");
  struct Case {
    int64_t offset;
    std::string want;
  };
  // An offset at the end (10) or past it (25) yields no bytes and no error.
  for (auto c : std::vector<Case>{{0, "0123456789"}, {4, "456789"}, {9, "9"}, {10, ""}, {25, ""}}) {
    auto r = store->Open(ctx, "f", c.offset);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readAll(**r), c.want) << "offset " << c.offset;
    EXPECT_TRUE((*r)->close());
  }
}

TEST_P(StoreContractTest, MissingFilesAreNotExistErrors) {
  put("dir/file", "x");
  auto open = store->Open(ctx, "dir/none", 0);
  ASSERT_FALSE(open);
  EXPECT_TRUE(box::IsNotExist(open.error())) << open.error().message();
  auto openDeep = store->Open(ctx, "nodir/none", 0);
  ASSERT_FALSE(openDeep);
  EXPECT_TRUE(box::IsNotExist(openDeep.error())) << openDeep.error().message();
  auto stat = store->Stat(ctx, "dir/none");
  ASSERT_FALSE(stat);
  EXPECT_TRUE(box::IsNotExist(stat.error())) << stat.error().message();
  auto read = box::ReadFile(ctx, *store, "none");
  ASSERT_FALSE(read);
  EXPECT_TRUE(box::IsNotExist(read.error())) << read.error().message();
  // Touch and Rename of a missing file must fail, not create it.
  auto touch = store->Touch(ctx, "dir/none");
  ASSERT_FALSE(touch);
  EXPECT_TRUE(box::IsNotExist(touch.error())) << touch.error().message();
  auto rename = store->Rename(ctx, "dir/none", "dir/other");
  ASSERT_FALSE(rename);
  EXPECT_TRUE(box::IsNotExist(rename.error())) << rename.error().message();
  EXPECT_FALSE(std::filesystem::exists(local("dir/other")));
}

TEST_P(StoreContractTest, OverwriteCreatesParentsAndNeverShortens) {
  // Overwrite writes from the start without truncating: "abc" over "0123456789" gives
  // "abc3456789", and longer data extends the file.
  ASSERT_TRUE(store->Overwrite(ctx, "objects/ab/cd/abcd", "0123456789"));
  EXPECT_EQ(dir.read("objects/ab/cd/abcd"), "0123456789");
  ASSERT_TRUE(store->Overwrite(ctx, "objects/ab/cd/abcd", "abc"));
  EXPECT_EQ(dir.read("objects/ab/cd/abcd"), "abc3456789");
  ASSERT_TRUE(store->Overwrite(ctx, "objects/ab/cd/abcd", "ABCDEFGHIJKL"));
  EXPECT_EQ(dir.read("objects/ab/cd/abcd"), "ABCDEFGHIJKL");
}

TEST_P(StoreContractTest, WriteEmptiesAtZeroAndCutsAtAPositiveOffset) {
  struct Case {
    const char* name;
    std::string before;  // "-" for no file
    int64_t offset;
    std::string data;
    std::string after;
  };
  // Write truncates the file at the offset and then writes there; a gap is filled with zero bytes,
  // so "01" written with "ab" at offset 4 becomes "01\0\0ab".
  std::vector<Case> cases = {
      {"new file", "-", 0, "abc", "abc"},
      {"longer file emptied", "0123456789", 0, "ab", "ab"},
      {"longer file cut at offset", "0123456789", 4, "ab", "0123ab"},
      {"longer file cut, nothing written", "0123456789", 6, "", "012345"},
      {"shorter file grows to offset", "01", 4, "ab", std::string("01\0\0ab", 6)},
      {"missing file created at offset", "-", 3, "ab", std::string("\0\0\0ab", 5)},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = "tmp/part" + std::to_string(i++);
    if (c.before != "-") put(path, c.before);
    EXPECT_EQ(writeThrough(*store, ctx, path, c.offset, c.data), "") << c.name;
    EXPECT_EQ(dir.read(path), c.after) << c.name;
  }
}

TEST_P(StoreContractTest, RemoveOfAMissingFileIsNoError) {
  put("a/f", "x");
  ASSERT_TRUE(store->Remove(ctx, "a/f"));
  EXPECT_FALSE(std::filesystem::exists(local("a/f")));
  // Removing the same file again, or a file whose folder is missing, still succeeds.
  EXPECT_TRUE(store->Remove(ctx, "a/f"));
  EXPECT_TRUE(store->Remove(ctx, "nodir/f"));
}

TEST_P(StoreContractTest, RenameReplacesTheTargetAndMakesItsParents) {
  put("tmp/x.part", "new");
  put("objects/aa/old", "old content");
  ASSERT_TRUE(store->Rename(ctx, "tmp/x.part", "objects/aa/old"));
  EXPECT_EQ(dir.read("objects/aa/old"), "new");
  EXPECT_FALSE(std::filesystem::exists(local("tmp/x.part")));

  put("tmp/y.part", "y");
  ASSERT_TRUE(store->Rename(ctx, "tmp/y.part", "objects/bb/cc/y"));
  EXPECT_EQ(dir.read("objects/bb/cc/y"), "y");
}

TEST_P(StoreContractTest, StatAndTouch) {
  put("f", "12345");
  struct timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, local("f").c_str(), old, 0), 0);
  auto before = store->Stat(ctx, "f");
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->Name, "f");
  EXPECT_EQ(before->Size, 5);
  EXPECT_FALSE(before->IsDir);
  // The store must report the modification time to the millisecond.
  EXPECT_EQ(unixMillis(before->ModTime), 946684800000);

  TimePoint start = systemClock().now() - std::chrono::seconds(2);  // coarse server clocks
  ASSERT_TRUE(store->Touch(ctx, "f"));
  auto after = store->Stat(ctx, "f");
  ASSERT_TRUE(after);
  EXPECT_GE(after->ModTime, start);
  // Touch changes only the time, never the content.
  EXPECT_EQ(dir.read("f"), "12345");
}

TEST_P(StoreContractTest, DotDotIsRefusedByEveryOperation) {
  put("inside/f", "keep");
  const std::string bad = "inside/../f";
  std::vector<std::pair<const char*, Result<void>>> results;
  // drop turns a Result of any type into Result<void> with the same error, so every operation fits
  // one list.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  results.emplace_back("List", drop(store->List(ctx, bad)));
  results.emplace_back("MkdirAll", store->MkdirAll(ctx, bad));
  results.emplace_back("Open", drop(store->Open(ctx, bad, 0)));
  results.emplace_back("Overwrite", store->Overwrite(ctx, bad, "x"));
  results.emplace_back("Remove", store->Remove(ctx, bad));
  results.emplace_back("Rename from", store->Rename(ctx, bad, "g"));
  results.emplace_back("Rename to", store->Rename(ctx, "inside/f", bad));
  results.emplace_back("Stat", drop(store->Stat(ctx, bad)));
  results.emplace_back("Touch", store->Touch(ctx, bad));
  results.emplace_back("Write", drop(store->Write(ctx, bad, 0)));
  results.emplace_back("WriteFile", box::WriteFile(ctx, *store, bad, "x"));
  for (auto& [op, r] : results) {
    ASSERT_FALSE(r) << op;
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidName)) << op << ": " << r.error().message();
    // The message must name the rejected path after "box: invalid name:".
    EXPECT_NE(r.error().message().find("box: invalid name: \"inside/../f"), std::string::npos)
        << op << ": " << r.error().message();
  }
  EXPECT_EQ(dir.read("inside/f"), "keep");
  // Nothing reached the folder's parent: no rename or write made "f" or "g" next to "inside".
  EXPECT_FALSE(std::filesystem::exists(local("f")));
  EXPECT_FALSE(std::filesystem::exists(local("g")));
}

TEST_P(StoreContractTest, CancelledContextStopsOperations) {
  put("f", "x");
  // A cancelled child context must stop each call before it acts, so "g" must never appear.
  Context done = ctx.child();
  done.cancel();
  auto stat = store->Stat(done, "f");
  ASSERT_FALSE(stat);
  EXPECT_TRUE(stat.error().is(ErrorKind::Canceled)) << stat.error().message();
  auto w = store->Overwrite(done, "g", "data");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrorKind::Canceled)) << w.error().message();
  EXPECT_FALSE(std::filesystem::exists(local("g")));
}

TEST_P(StoreContractTest, WriteFileReplacesInOneStepUnderConcurrentWriters) {
  // Several threads replace the same file and write files of their own at the same time; the
  // shared file always holds one writer's whole content and no temporary file remains.
  const int writers = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; t++) {
    threads.emplace_back([&, t] {
      std::string mine(100000 + t, static_cast<char>('a' + t));
      for (int round = 0; round < 5; round++) {
        EXPECT_TRUE(box::WriteFile(ctx, *store, "meta/shared.json", mine));
        EXPECT_TRUE(box::WriteFile(ctx, *store, "meta/own-" + std::to_string(t), mine));
        auto got = box::ReadFile(ctx, *store, "meta/shared.json");
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_FALSE(got->empty());
        // Content from one writer is a single repeated letter of length 100000 plus the writer's
        // index ('c' means 100002 bytes); a mix of two writers breaks one of these checks.
        EXPECT_EQ(*got, std::string(got->size(), (*got)[0]));
        EXPECT_EQ(got->size(), 100000u + static_cast<size_t>((*got)[0] - 'a'));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto list = store->List(ctx, "meta");
  ASSERT_TRUE(list);
  // Eight own files plus the shared one, and no leftover name containing ".tmp-".
  EXPECT_EQ(list->size(), static_cast<size_t>(writers + 1));
  for (const auto& info : *list) EXPECT_EQ(info.Name.find(".tmp-"), std::string::npos) << info.Name;
}

TEST_P(StoreContractTest, WriteFileLeavesNoTemporaryFileWhenTheRenameFails) {
  // A folder in the way makes the final rename fail.
  put("meta/devices/x.json/keep", "kept");
  // Renaming onto a non-empty folder fails, so WriteFile must report the error.
  auto r = box::WriteFile(ctx, *store, "meta/devices/x.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(dir.read("meta/devices/x.json/keep"), "kept");
  auto list = store->List(ctx, "meta/devices");
  ASSERT_TRUE(list);
  // Only the folder in the way remains; the temporary file was removed after the failed rename.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "x.json");
}

}  // namespace tarnwell
