#include "cloudfiles/states.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/tempdir.h"

namespace tarnwell::cloudfiles {
namespace {

namespace fs = std::filesystem;

// A sparse file of `size` bytes with no allocated blocks, as the cloud-files layer makes
// placeholders.
std::string sparseFile(const TempDir& dir, const std::string& name, off_t size) {
  std::string p = dir.path() + "/" + name;
  dir.write(name, "");
  EXPECT_EQ(::truncate(p.c_str(), size), 0);
  return p;
}

void setWord(const std::string& path, const std::string& text) {
  ASSERT_EQ(::setxattr(path.c_str(), kAttrsAttribute, text.data(), text.size(), 0), 0) << path;
}

TEST(StatesTest, StateOfReadsTheAttributeWord) {
  struct Case {
    std::optional<uint32_t> word;
    State want;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {0, {}},
      {FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS, {true, true, false, false}},
      {FILE_ATTRIBUTE_RECALL_ON_OPEN, {false, true, false, false}},
      {FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_PINNED, {true, false, true, false}},
      {FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_UNPINNED | FILE_ATTRIBUTE_RECALL_ON_OPEN,
       {true, true, false, true}},
  };
  for (const auto& c : cases) {
    FileInfo info;
    info.attrs = c.word;
    EXPECT_EQ(StateOf(info), c.want) << (c.word ? *c.word : -1);
    EXPECT_EQ(OnlineOnly(info), c.want.OnlineOnly);
  }
}

TEST(StatesTest, LstatReadsTheWordOnlyWhereItCanMatter) {
  TempDir dir;
  // A plain, fully local file: all false.
  dir.write("plain.txt", "hello");
  auto plain = Lstat(dir.path() + "/plain.txt", true);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(StateOf(*plain), State{});
  EXPECT_EQ(plain->size, 5);

  // A placeholder never opened: sparse, with the word. Read even when not asked for.
  std::string ph = sparseFile(dir, "ph.bin", 1 << 20);
  setWord(ph, std::to_string(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS));
  auto placeholder = Lstat(ph, false);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->blocks, 0);
  EXPECT_EQ(placeholder->size, 1 << 20);
  EXPECT_EQ(StateOf(*placeholder), (State{true, true, false, false}));

  // A file whose content is on the disk: the word is read only when asked for.
  setWord(dir.path() + "/plain.txt", std::to_string(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_PINNED));
  EXPECT_FALSE(Lstat(dir.path() + "/plain.txt", false)->attrs.has_value());
  EXPECT_EQ(StateOf(*Lstat(dir.path() + "/plain.txt", true)), (State{true, false, true, false}));

  // A word that is not a number reads as no word; a missing file is NotExist.
  setWord(ph, "junk");
  EXPECT_EQ(StateOf(*Lstat(ph, true)), State{});
  auto missing = Lstat(dir.path() + "/missing", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist));
}

TEST(StatesTest, FileLikeAcceptsFilesAndOtherProvidersPlaceholders) {
  TempDir dir;
  dir.write("file.txt", "x");
  fs::create_directory(dir.path() + "/folder");
  fs::create_symlink(dir.path() + "/file.txt", dir.path() + "/link");
  ASSERT_EQ(::mkfifo((dir.path() + "/pipe").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir.path() + "/sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  struct Case {
    const char* name;
    bool want;
  };
  for (auto c : {Case{"file.txt", true}, Case{"folder", false}, Case{"link", false}, Case{"pipe", false},
                 Case{"sock", false}}) {
    auto info = Lstat(dir.path() + "/" + c.name, true);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(FileLike(*info), c.want) << c.name;
  }
  auto null = Lstat("/dev/null", false);
  ASSERT_TRUE(null);
  EXPECT_FALSE(FileLike(*null));

  // Irregular entries (another provider's reparse points) count only as files.
  FileInfo other{.type = FileType::Irregular, .attrs = FILE_ATTRIBUTE_REPARSE_POINT};
  EXPECT_TRUE(FileLike(other));
  other.attrs = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  EXPECT_FALSE(FileLike(other));
  other.attrs.reset();
  EXPECT_FALSE(FileLike(other));
}

TEST(StatesTest, FreeUpUnpinsAndKeepsTheOtherBits) {
  TempDir dir;
  std::string pinned = sparseFile(dir, "pinned.bin", 10);
  setWord(pinned, std::to_string(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_PINNED));
  ASSERT_TRUE(FreeUp(pinned));
  auto word = ReadAttrs(pinned);
  ASSERT_TRUE(word && word->has_value());
  EXPECT_EQ(**word, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_UNPINNED);
  auto st = StateOf(*Lstat(pinned, true));
  EXPECT_TRUE(st.Unpinned);
  EXPECT_FALSE(st.Pinned);

  // A plain file gets the request too.
  dir.write("plain.txt", "abc");
  ASSERT_TRUE(FreeUp(dir.path() + "/plain.txt"));
  EXPECT_EQ(**ReadAttrs(dir.path() + "/plain.txt"), FILE_ATTRIBUTE_UNPINNED);

  // Errors: a missing file, and a word that is not a number (left as it was).
  auto missing = FreeUp(dir.path() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist));
  setWord(pinned, "12x");
  auto bad = FreeUp(pinned);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("\"12x\" is not a number"), std::string::npos)
      << bad.error().message();
  char buf[16];
  EXPECT_EQ(std::string(buf, ::getxattr(pinned.c_str(), kAttrsAttribute, buf, sizeof buf)), "12x");
}

TEST(StatesTest, DiskFreeReportsTheUsersFreeBytes) {
  TempDir dir;
  auto free = DiskFree(dir.path());
  ASSERT_TRUE(free) << free.error().message();
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(*free % vfs.f_frsize, 0u);

  auto missing = DiskFree(dir.path() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist));
}

// Sets the OneDrive variables for one test and restores them after it.
class OneDriveEnv {
 public:
  OneDriveEnv() {
    for (int i = 0; i < 3; ++i) {
      const char* v = std::getenv(kNames[i]);
      if (v != nullptr) saved_[i] = v;
    }
  }
  ~OneDriveEnv() {
    for (int i = 0; i < 3; ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  void set(const std::string& oneDrive, const std::string& consumer, const std::string& commercial) {
    ::setenv(kNames[0], oneDrive.c_str(), 1);
    ::setenv(kNames[1], consumer.c_str(), 1);
    ::setenv(kNames[2], commercial.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[3] = {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"};
  std::optional<std::string> saved_[3];
};

TEST(StatesTest, OneDriveFoldersAreCleanedExistingAndDistinct) {
  TempDir dir;
  OneDriveEnv env;
  fs::create_directories(dir.path() + "/OneDrive - Société");
  fs::create_directories(dir.path() + "/onedrive - SOCIÉTÉ");  // another folder here, the same on Windows
  fs::create_directories(dir.path() + "/Personal");
  dir.write("file.txt", "not a folder");
  struct Case {
    const char* name;
    std::string oneDrive, consumer, commercial;
    std::vector<std::string> want;
  };
  const std::string d = dir.path();
  const Case cases[] = {
      {"none", "", "", "", {}},
      {"cleaned", d + "//Personal/./", "", "", {d + "/Personal"}},
      {"same folder twice", d + "/Personal", d + "/x/../Personal", "", {d + "/Personal"}},
      {"case ignored", d + "/OneDrive - Société", d + "/onedrive - SOCIÉTÉ", "", {d + "/OneDrive - Société"}},
      {"order kept, missing and non-folders left out",
       d + "/missing",
       d + "/Personal/",
       d + "/OneDrive - Société",
       {d + "/Personal", d + "/OneDrive - Société"}},
      {"a file is not a folder", d + "/file.txt", "", "", {}},
  };
  for (const auto& c : cases) {
    env.set(c.oneDrive, c.consumer, c.commercial);
    EXPECT_EQ(OneDriveFolders(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnwell::cloudfiles
