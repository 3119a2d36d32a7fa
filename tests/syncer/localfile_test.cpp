/*
 * Tests the local-file helpers the syncer uses. These cover Windows long-path prefixing, joining a
 * folder and a relative path without leaving the folder, splitting a path into directory and name,
 * and the size and time check for an unchanged file. They also cover reading and hashing with
 * NotExist and Canceled errors, sorting errors into in-use and blocked cases, and reading a
 * placeholder's hash from its identity attribute.
 */
#include "syncer/localfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>

#include "base/sha256.h"
#include "cloudfiles/states.h"
#include "support/as_nobody.h"
#include "support/tempdir.h"

namespace tarnwell::syncer {
namespace {

namespace fs = std::filesystem;

// "C:\" followed by `n` - 3 characters of folders, so that the whole path is n characters long.
std::string drivePath(size_t n) {
  // Each index ending in 9 holds a backslash and the rest are letters. The last character is
  // forced to z so the path never ends in a separator; for n = 250 it replaces the backslash at
  // index 249.
  std::string p = "C:\\";
  while (p.size() < n) p += (p.size() % 10 == 9) ? '\\' : 'a';
  p.back() = 'z';
  return p;
}

TEST(LocalFileTest, LongPathRules) {
  std::string p247 = drivePath(247), p248 = drivePath(248);
  std::string net = "\\\\server\\share\\" + drivePath(300).substr(3);
  net.resize(300);
  std::string longRel = drivePath(300).substr(3);
  std::string posix = "/" + drivePath(300).substr(3);
  // Over the limit only in its messy form; cleaned, it is shorter, and still gets the prefix.
  std::string messy = "C:/" + std::string(120, 'd') + "//./x/../" + std::string(120, 'e') + "\\";
  // 6 ASCII characters plus 122 four-byte characters make 494 bytes but 6 + 122 × 2 = 250 UTF-16
  // units, so the prefix is added.
  std::string wide = "C:\\" + std::string(3, 'f');  // 4-byte characters count as two UTF-16 units
  for (int i = 0; i < 122; ++i) wide += "\xF0\x9F\x98\x80";
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"247 characters stay", p247, p247},
      {"248 characters get the prefix", p248, "\\\\?\\" + p248},
      {"a network path gets the UNC prefix", net, "\\\\?\\UNC\\" + net.substr(2)},
      {"already prefixed", "\\\\?\\" + p248, "\\\\?\\" + p248},
      {"relative", longRel, longRel},
      {"rooted without a drive is not absolute", posix, posix},
      {"cleaned before prefixing", messy,
       "\\\\?\\C:\\" + std::string(120, 'd') + "\\" + std::string(120, 'e')},
      {"short", "C:\\a\\b.txt", "C:\\a\\b.txt"},
      {"counted in UTF-16 units", wide, "\\\\?\\" + wide},
  };
  ASSERT_EQ(p247.size(), 247u);
  ASSERT_EQ(p248.size(), 248u);
  ASSERT_EQ(messy.size(), 253u);
  for (const auto& c : cases) EXPECT_EQ(longPath(c.in), c.want) << c.name;
}

// The relative path is cleaned before joining. Doubled slashes and dots collapse, and .. cannot
// climb above the folder, so ../../etc/passwd lands inside it. A leading slash is read as
// relative, and an empty path or trailing slash gives the folder or subfolder with no separator at
// the end.
TEST(LocalFileTest, LocalPathStaysInsideTheFolder) {
  struct Case {
    const char* dir;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/home/u/Documents", "a/b.txt", "/home/u/Documents/a/b.txt"},
      {"/home/u/Documents/", "a//b/./c.txt", "/home/u/Documents/a/b/c.txt"},
      {"/home/u/Documents", "a/../b.txt", "/home/u/Documents/b.txt"},
      {"/home/u/Documents", "../../etc/passwd", "/home/u/Documents/etc/passwd"},
      {"/home/u/Documents", "/abs.txt", "/home/u/Documents/abs.txt"},
      {"/home/u/Documents", "", "/home/u/Documents"},
      {"/home/u/Documents", "sub/", "/home/u/Documents/sub"},
  };
  for (const auto& c : cases) EXPECT_EQ(localPath("Documents", c.dir, c.path), c.want) << c.path;
}

// The split comes after the last slash, which stays on the directory part. With no slash the
// directory is empty.
TEST(LocalFileTest, FilepathSplit) {
  struct Case {
    const char* in;
    const char* dir;
    const char* name;
  };
  const Case cases[] = {{"a/b/c.txt", "a/b/", "c.txt"},
                        {"c.txt", "", "c.txt"},
                        {"a/", "a/", ""},
                        {"", "", ""},
                        {"/x", "/", "x"}};
  for (const auto& c : cases) {
    EXPECT_EQ(filepathSplit(c.in), (std::pair<std::string, std::string>{c.dir, c.name})) << c.in;
  }
}

// Only size and modification time from lstat count, and the hash argument plays no part here. A
// difference of one in either, or a missing file, means changed.
TEST(LocalFileTest, UnchangedComparesSizeAndTime) {
  TempDir dir;
  dir.write("f.txt", "hello");
  std::string f = dir.path() + "/f.txt";
  auto info = cloudfiles::Lstat(f, false);
  ASSERT_TRUE(info);
  EXPECT_TRUE(unchanged(f, 5, info->mtime, "whatever hash"));
  EXPECT_FALSE(unchanged(f, 6, info->mtime, ""));
  EXPECT_FALSE(unchanged(f, 5, info->mtime + 1, ""));
  EXPECT_FALSE(unchanged(dir.path() + "/missing", 5, info->mtime, ""));
}

TEST(LocalFileTest, ReadingAndHashing) {
  TempDir dir;
  // 3 MiB plus 17 bytes of a byte pattern, so the size is not a whole number of mebibytes.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  dir.write("big.bin", big);
  dir.write("abc.txt", "abc");
  dir.write("empty", "");
  struct Case {
    const char* name;
    std::string content;
  };
  for (const auto& c : {Case{"abc.txt", "abc"}, Case{"empty", ""}, Case{"big.bin", big}}) {
    std::string p = dir.path() + "/" + c.name;
    auto h = hashFile(Context(), p);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->hash, sha256Hex(c.content)) << c.name;
    EXPECT_EQ(h->bytes, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(readShared(p).value(), c.content);
  }
  // The fixed digest checks hashFile against a known value rather than only against sha256Hex.
  EXPECT_EQ(hashFile(Context(), dir.path() + "/abc.txt")->hash,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string missing = dir.path() + "/missing";
  // All three calls must report a missing file as NotExist, with a message starting "open <path>:
  // ".
  for (const auto& err :
       {openShared(missing).error(), readShared(missing).error(), hashFile(Context(), missing).error()}) {
    EXPECT_TRUE(err.is(ErrorKind::NotExist));
    EXPECT_TRUE(err.message().starts_with("open " + missing + ": ")) << err.message();
  }

  // A context canceled before the call makes hashFile fail with Canceled.
  Context ctx = Context().child();
  ctx.cancel();
  auto canceled = hashFile(ctx, dir.path() + "/big.bin");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().is(ErrorKind::Canceled));
}

TEST(LocalFileTest, ErrorClasses) {
  struct Case {
    const char* name;
    Error err;
    bool inUse, blocked;
  };
  TempDir dir;
  // The folder is opened to group and others so that the open is refused only by the file's mode
  // 0, inside the AsNobody block, giving EACCES.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  dir.write("locked.txt", "secret");
  std::string locked = dir.path() + "/locked.txt";
  ::chmod(locked.c_str(), 0);
  Error refused;
  {
    AsNobody nobody;
    refused = hashFile(Context(), locked).error();
  }
  ASSERT_EQ(refused.code(), EACCES) << refused.message();

  // inUse is true for EBUSY and ETXTBSY even when wrapped, but not for EPIPE. blocked is true for
  // codes 225, 226 and 383 at any wrapping depth, and for the EACCES from opening for reading. It
  // is not true for EACCES from a rename, and ENOENT or an error with no code is neither.
  const Case cases[] = {
      {"busy", errnoError("open x", EBUSY), true, false},
      {"text busy, wrapped", Error::wrap("upload a", errnoError("open x", ETXTBSY)), true, false},
      {"EPIPE is not a sharing violation here", errnoError("write", EPIPE), false, false},
      {"virus", Error::wrap("open x", Error("virus found", ErrorKind::None, 225)), false, true},
      {"removed as infected", Error("infected", ErrorKind::None, 226), false, true},
      {"383", Error::wrap("upload", Error::wrap("open x", Error("refused", ErrorKind::None, 383))), false,
       true},
      {"refused open for reading", refused, false, true},
      {"refused open, wrapped", Error::wrap("upload a", refused), false, true},
      {"EACCES elsewhere", errnoError("rename x", EACCES), false, false},
      {"missing", errnoError("open x", ENOENT), false, false},
      {"no code", Error("plain"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inUse(c.err), c.inUse) << c.name;
    EXPECT_EQ(blocked(c.err), c.blocked) << c.name;
  }
  // inUseCode accepts 32 and 33, blockedCode accepts 225, 226 and 383, and the two sets do not
  // overlap; 5 is in neither.
  for (int code : {32, 33}) EXPECT_TRUE(inUseCode(code)) << code;
  for (int code : {5, 225, 226, 383}) EXPECT_FALSE(inUseCode(code)) << code;
  for (int code : {225, 226, 383}) EXPECT_TRUE(blockedCode(code)) << code;
  for (int code : {5, 32, 33, 224}) EXPECT_FALSE(blockedCode(code)) << code;
}

// The identity attribute is returned only when it is exactly 64 hex characters, in the case it was
// stored. A wrong length, a non-hex character, other text, a missing attribute or a missing file
// all give an empty string.
TEST(LocalFileTest, PlaceholderHashNeedsSixtyFourHexCharacters) {
  TempDir dir;
  const std::string hash = sha256Hex("content");
  struct Case {
    const char* name;
    std::optional<std::string> identity;
    std::string want;
  };
  const Case cases[] = {
      {"a hash", hash, hash},
      {"upper-case hex", "ABCDEF" + hash.substr(6), "ABCDEF" + hash.substr(6)},
      {"too short", hash.substr(1), ""},
      {"too long", hash + "0", ""},
      {"not hex", "g" + hash.substr(1), ""},
      {"a root name", "Documents", ""},
      {"no identity", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Each case writes its own empty file named after the case, so one case's attribute cannot
    // affect another.
    dir.write(c.name, "");
    std::string p = dir.path() + "/" + c.name;
    if (c.identity) {
      ASSERT_EQ(
          ::setxattr(p.c_str(), cloudfiles::kIdentityAttribute, c.identity->data(), c.identity->size(), 0),
          0);
    }
    EXPECT_EQ(placeholderHash(p), c.want) << c.name;
  }
  EXPECT_EQ(placeholderHash(dir.path() + "/missing"), "");
}

}  // namespace
}  // namespace tarnwell::syncer
