#include "box/dirstore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "box/path.h"
#include "support/store_contract.h"
#include "support/tempdir.h"

namespace tarnwell::box {
namespace {

INSTANTIATE_TEST_SUITE_P(
    DirStore, StoreContractTest,
    storeContract({"DirStore", [](const std::string& dir) { return std::make_shared<DirStore>(dir); }}),
    [](const auto& info) { return info.param.name; });

namespace fs = std::filesystem;

int64_t mtimeSeconds(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

TEST(DirStoreTest, SymbolicLinksNeverLeadOutOfTheFolder) {
  TempDir outside;
  outside.write("secret", "outside data");
  struct timespec old[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (outside.path() + "/secret").c_str(), old, 0), 0);
  TempDir root;
  root.write("inside/plain", "x");
  fs::create_directory_symlink(outside.path(), root.path() + "/link");
  fs::create_directory_symlink(outside.path(), root.path() + "/inside/link");
  fs::create_symlink(outside.path() + "/secret", root.path() + "/file");

  DirStore store(root.path());
  Context ctx;
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  struct Case {
    const char* op;
    Result<void> result;
  };
  std::vector<Case> refused = {
      {"Open through a link", drop(store.Open(ctx, "link/secret", 0))},
      {"Open a link", drop(store.Open(ctx, "file", 0))},
      {"Open through a nested link", drop(store.Open(ctx, "inside/link/secret", 0))},
      {"Stat through a link", drop(store.Stat(ctx, "link/secret"))},
      {"Overwrite through a link", store.Overwrite(ctx, "link/secret", "stolen")},
      {"Overwrite a link", store.Overwrite(ctx, "file", "stolen")},
      {"Write a link", drop(store.Write(ctx, "file", 0))},
      {"Write at offset through a link", drop(store.Write(ctx, "link/secret", 3))},
      {"Write a new file through a link", drop(store.Write(ctx, "link/new", 0))},
      {"MkdirAll through a link", store.MkdirAll(ctx, "link/made/here")},
      {"Rename from through a link", store.Rename(ctx, "link/secret", "taken")},
      {"Rename to through a link", store.Rename(ctx, "inside/plain", "link/planted")},
      {"Touch through a link", store.Touch(ctx, "link/secret")},
      {"ReadFile through a link", drop(ReadFile(ctx, store, "link/secret"))},
      {"WriteFile through a link", WriteFile(ctx, store, "link/secret", "stolen")},
  };
  for (const auto& c : refused) EXPECT_FALSE(c.result) << c.op;

  // What sees the link itself stays inside: listing through it is empty, removing through it
  // removes nothing, touching and renaming the link act on the link.
  auto list = store.List(ctx, "link");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(store.Remove(ctx, "link/secret"));
  EXPECT_TRUE(store.Touch(ctx, "file"));
  auto info = store.Stat(ctx, "file");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->IsDir);
  ASSERT_TRUE(store.Rename(ctx, "file", "moved"));
  EXPECT_TRUE(fs::is_symlink(root.path() + "/moved"));

  EXPECT_EQ(outside.read("secret"), "outside data");
  EXPECT_EQ(mtimeSeconds(outside.path() + "/secret"), 946684800);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"secret"});
  EXPECT_EQ(root.read("inside/plain"), "x");
}

TEST(DirStoreTest, ANulInAPathIsAnInvalidName) {
  TempDir root;
  root.write("a", "x");
  DirStore store(root.path());
  auto r = store.Stat(Context(), std::string("a\0b", 3));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::InvalidName)) << r.error().message();
}

TEST(DirStoreTest, SpecialFilesAreRefusedWithoutBlocking) {
  TempDir root;
  ASSERT_EQ(::mkfifo((root.path() + "/fifo").c_str(), 0600), 0);
  DirStore store(root.path());
  Context ctx;
  EXPECT_FALSE(store.Open(ctx, "fifo", 0));
  EXPECT_FALSE(store.Write(ctx, "fifo", 0));
  EXPECT_FALSE(store.Overwrite(ctx, "fifo", "x"));
  auto dir = store.Open(ctx, "", 0);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().is(ErrorKind::InvalidName)) << dir.error().message();
}

TEST(DirStoreTest, ErrorsNameTheOperationAndPath) {
  TempDir root;
  DirStore store(root.path());
  auto r = store.Open(Context(), "objects/ab/cd/abcd", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open objects/ab/cd/abcd: No such file or directory");
}

TEST(DirStoreTest, AClosedStoreRefusesWork) {
  TempDir root;
  root.write("f", "x");
  DirStore store(root.path());
  ASSERT_TRUE(store.Close());
  EXPECT_FALSE(store.Stat(Context(), "f"));
  EXPECT_FALSE(store.Overwrite(Context(), "g", "y"));
  EXPECT_FALSE(fs::exists(root.path() + "/g"));
}

}  // namespace
}  // namespace tarnwell::box
