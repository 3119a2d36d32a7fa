#include "box/path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "box/dirstore.h"
#include "support/tempdir.h"

namespace tarnwell::box {
namespace {

TEST(CleanTest, Rules) {
  struct Case {
    std::string in;
    std::string want;  // "!" for ErrInvalidName
  };
  std::vector<Case> cases = {
      {"", ""},
      {"/", ""},
      {".", ""},
      {"./", ""},
      {"a", "a"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"\\a\\b\\", "a/b"},
      {"//a//b///", "a/b"},
      {"./a/./b/.", "a/b"},
      {"/objects/ab/cd/abcd", "objects/ab/cd/abcd"},
      {"a/..b/c..", "a/..b/c.."},
      {"...", "..."},
      {"..", "!"},
      {"../a", "!"},
      {"a/..", "!"},
      {"a/b/../c", "!"},
      {"a\\..\\b", "!"},
      {"/../", "!"},
  };
  for (const auto& c : cases) {
    auto got = Clean(c.in);
    if (c.want == "!") {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().is(ErrorKind::InvalidName)) << c.in;
      EXPECT_EQ(got.error().message(), "box: invalid name: " + quote(c.in));
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(CleanTest, InvalidNameMessageQuotesSpecialCharacters) {
  auto got = Clean("x/../\"q\"\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "box: invalid name: \"x/../\\\"q\\\"\\n\"");
}

class SubTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Store> base = std::make_shared<DirStore>(dir.path());
  Context ctx;
};

TEST_F(SubTest, EmptyFolderIsTheStoreItself) {
  for (auto d : {"", "/", ".", "./", "..", "a/../b"}) EXPECT_EQ(Sub(base, d), base) << d;
  EXPECT_NE(Sub(base, "tarnwell"), base);
}

TEST_F(SubTest, PathsLandBelowTheFolder) {
  auto sub = Sub(base, "/tarnwell/");
  ASSERT_TRUE(WriteFile(ctx, *sub, "meta/devices/d1.json", "{}"));
  EXPECT_EQ(dir.read("tarnwell/meta/devices/d1.json"), "{}");
  ASSERT_TRUE(sub->Rename(ctx, "meta/devices/d1.json", "\\meta\\d2.json"));
  EXPECT_EQ(dir.read("tarnwell/meta/d2.json"), "{}");
  auto info = sub->Stat(ctx, "");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "tarnwell");
  auto list = sub->List(ctx, "/");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "meta");

  auto nested = Sub(sub, "meta");
  auto got = ReadFile(ctx, *nested, "d2.json");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{}");
}

TEST_F(SubTest, DotDotCannotClimbOutOfTheFolder) {
  dir.write("secret", "outside the product folder");
  auto sub = Sub(base, "tarnwell");
  // Joining would clean "../secret" into "secret", one level above the folder: refused first.
  auto got = ReadFile(ctx, *sub, "../secret");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::InvalidName));
  EXPECT_FALSE(sub->Remove(ctx, "x/../../secret"));
  EXPECT_FALSE(sub->Rename(ctx, "../secret", "taken"));
  EXPECT_FALSE(sub->Rename(ctx, "taken", "../secret"));
  EXPECT_EQ(dir.read("secret"), "outside the product folder");
}

TEST_F(SubTest, ClosingTheSubClosesTheStore) {
  dir.write("f", "x");
  auto sub = Sub(base, "tarnwell");
  ASSERT_TRUE(sub->Close());
  EXPECT_FALSE(base->Stat(ctx, "f"));
}

TEST(WriteFileTest, ReplacesAnExistingFile) {
  TempDir dir;
  DirStore store(dir.path());
  dir.write("settings.json", "old and much longer content");
  ASSERT_TRUE(WriteFile(Context(), store, "settings.json", "new"));
  EXPECT_EQ(dir.read("settings.json"), "new");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST(WriteFileTest, ACancelledWriteLeavesTheOldFile) {
  TempDir dir;
  DirStore store(dir.path());
  dir.write("f", "old");
  Context ctx = Context().child();
  ctx.cancel();
  auto r = WriteFile(ctx, store, "f", "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  EXPECT_EQ(dir.read("f"), "old");
}

}  // namespace
}  // namespace tarnwell::box
