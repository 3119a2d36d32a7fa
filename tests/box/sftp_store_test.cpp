// The SFTP store against a real OpenSSH sshd serving internal-sftp on loopback.
#include "box/sftp_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/task.h"
#include "box/keys.h"
#include "box/path.h"
#include "support/sshd.h"

namespace tarnwell::box {
namespace {

using testing::Sshd;

std::string readLocal(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeLocal(const Sshd& s, const std::string& rel, const std::string& data) {
  // Every folder and the file belong to the account, as if it had written them itself.
  std::string path = s.home();
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    path += "/" + rel.substr(start, slash - start);
    mkdir(path.c_str(), 0755);
    [[maybe_unused]] int rc = chown(path.c_str(), s.uid(), s.gid());
  }
  path += "/" + rel.substr(start);
  std::ofstream(path, std::ios::binary) << data;
  [[maybe_unused]] int rc = chown(path.c_str(), s.uid(), s.gid());
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char(i * 31 + i / 65536);
  return s;
}

class SFTPStoreTest : public testing::SshdConnTest {
 protected:
};

TEST_F(SFTPStoreTest, WritesReadsAndStatsThroughOneConnection) {
  std::string big = pattern(3 << 20);
  for (auto [path, data] : std::vector<std::pair<std::string, std::string>>{
           {"small.txt", "hello"}, {"a/b/c/big.bin", big}, {"empty", ""}}) {
    SCOPED_TRACE(path);
    auto w = conn->Write(ctx, path, 0);
    ASSERT_TRUE(w) << w.error().message();
    // Written in pieces of odd sizes, so that gathering and the pipeline both run.
    for (size_t off = 0; off < data.size(); off += 100001) {
      ASSERT_TRUE((*w)->write(std::string_view(data).substr(off, 100001)));
    }
    auto closed = (*w)->close();
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_EQ(readLocal(sshd->home() + "/" + path), data);
    auto got = ReadFile(ctx, *conn, path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == data);
    auto st = conn->Stat(ctx, path);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Size, int64_t(data.size()));
    EXPECT_FALSE(st->IsDir);
  }
}

TEST_F(SFTPStoreTest, OpenReadsFromTheOffsetAndWriteAtAnOffsetDropsTheTail) {
  writeLocal(*sshd, "f", "0123456789");
  auto r = conn->Open(ctx, "f", 4);
  ASSERT_TRUE(r);
  char buf[16];
  auto n = (*r)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "456789");
  EXPECT_TRUE((*r)->close());

  auto w = conn->Write(ctx, "f", 3);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->write("ab"));
  ASSERT_TRUE((*w)->close());
  EXPECT_EQ(readLocal(sshd->home() + "/f"), "012ab");

  // A positive offset on a missing file creates it (with a hole up to the offset).
  w = conn->Write(ctx, "new/g", 2);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->write("x"));
  ASSERT_TRUE((*w)->close());
  EXPECT_EQ(readLocal(sshd->home() + "/new/g"), std::string("\0\0x", 3));

  // Offset 0 empties; Overwrite writes from the start and never shortens.
  w = conn->Write(ctx, "f", 0);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->close());
  EXPECT_EQ(readLocal(sshd->home() + "/f"), "");
  writeLocal(*sshd, "o/obj", "abcdef");
  ASSERT_TRUE(conn->Overwrite(ctx, "o/obj", "XY"));
  EXPECT_EQ(readLocal(sshd->home() + "/o/obj"), "XYcdef");
  ASSERT_TRUE(conn->Overwrite(ctx, "p/q/obj2", "fresh"));
  EXPECT_EQ(readLocal(sshd->home() + "/p/q/obj2"), "fresh");
}

TEST_F(SFTPStoreTest, MissingFilesAndFolders) {
  auto st = conn->Stat(ctx, "nope/x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNotExist(st.error()));
  EXPECT_EQ(st.error().message(), "file does not exist: sftp: \"No such file\" (SSH_FX_NO_SUCH_FILE)");
  auto op = conn->Open(ctx, "nope", 0);
  ASSERT_FALSE(op);
  EXPECT_TRUE(IsNotExist(op.error()));
  EXPECT_TRUE(conn->Remove(ctx, "nope"));
  auto list = conn->List(ctx, "no/such/folder");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
  // A name with ".." never reaches the server.
  auto bad = conn->Stat(ctx, "a/../../etc/passwd");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::InvalidName));
}

TEST_F(SFTPStoreTest, ListStatTouchAndMkdirAll) {
  ASSERT_TRUE(conn->MkdirAll(ctx, "x/y/z"));
  ASSERT_TRUE(conn->MkdirAll(ctx, "x/y/z"));
  ASSERT_TRUE(conn->MkdirAll(ctx, ""));
  writeLocal(*sshd, "x/one", "1");
  auto list = conn->List(ctx, "x");
  ASSERT_TRUE(list);
  std::sort(list->begin(), list->end(), [](const Info& a, const Info& b) { return a.Name < b.Name; });
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "one");
  EXPECT_EQ((*list)[0].Size, 1);
  EXPECT_EQ((*list)[1].Name, "y");
  EXPECT_TRUE((*list)[1].IsDir);
  auto home = conn->List(ctx, "");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->size(), 1u);
  auto root = conn->Stat(ctx, "");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->IsDir);

  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (sshd->home() + "/x/one").c_str(), old, 0), 0);
  auto before = conn->Stat(ctx, "x/one");
  ASSERT_TRUE(before);
  EXPECT_EQ(unixMillis(before->ModTime), 1000000);
  ASSERT_TRUE(conn->Touch(ctx, "x/one"));
  auto after = conn->Stat(ctx, "x/one");
  ASSERT_TRUE(after);
  EXPECT_GT(unixMillis(after->ModTime), 1000000);
  EXPECT_EQ(after->Name, "one");
}

TEST_F(SFTPStoreTest, RenameReplacesAnExistingFileWithAndWithoutTheExtension) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain protocol" : "posix-rename");
    auto c = DialSFTP(ctx, sshd->config());
    ASSERT_TRUE(c);
    if (plain) (*c)->ignoreServerExtensions();
    writeLocal(*sshd, "from", "new");
    writeLocal(*sshd, "to/target", "old");
    auto r = (*c)->Rename(ctx, "from", "to/target");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readLocal(sshd->home() + "/to/target"), "new");
    EXPECT_FALSE(std::filesystem::exists(sshd->home() + "/from"));
    // Into a folder that does not exist yet.
    ASSERT_TRUE((*c)->Rename(ctx, "to/target", "made/for/it"));
    EXPECT_EQ(readLocal(sshd->home() + "/made/for/it"), "new");
    // A missing source fails and leaves the target alone.
    auto missing = (*c)->Rename(ctx, "absent", "made/for/it");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().message();
    EXPECT_EQ(readLocal(sshd->home() + "/made/for/it"), "new");
    sshd->resetHome();
    (void)(*c)->Close();
  }
}

TEST_F(SFTPStoreTest, SixtyFourThreadsShareOneConnection) {
  constexpr int kThreads = 64;
  std::atomic<int> failures = 0;
  {
    TaskGroup g;
    for (int t = 0; t < kThreads; t++) {
      g.spawn([&, t] {
        for (int i = 0; i < 3; i++) {
          std::string path = "t" + std::to_string(t) + "/f" + std::to_string(i);
          // Sizes from a few bytes to several chunks, so replies of all kinds interleave.
          std::string data = pattern(size_t((t * 7919 + i * 104729) % (200 << 10)));
          data[0] = char(t);
          if (!WriteFile(ctx, *conn, path, data)) failures++;
          auto back = ReadFile(ctx, *conn, path);
          if (!back || *back != data) failures++;
          auto st = conn->Stat(ctx, path);
          if (!st || st->Size != int64_t(data.size())) failures++;
        }
        auto list = conn->List(ctx, "t" + std::to_string(t));
        if (!list || list->size() != 3) failures++;
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(SFTPStoreTest, CancellingEndsALargeTransferMidway) {
  // Upload: a writer fed without end stops with the context's error once it is cancelled.
  Context up = ctx.child();
  auto w = conn->Write(up, "endless", 0);
  ASSERT_TRUE(w);
  std::string chunk(1 << 20, 'u');
  Result<void> wr;
  int64_t written = 0;
  Thread writer([&] {
    for (;;) {
      wr = (*w)->write(chunk);
      if (!wr) return;
      written += int64_t(chunk.size());
      if (written == (4 << 20)) up.cancel();
    }
  });
  writer.join();
  ASSERT_FALSE(wr);
  EXPECT_TRUE(wr.error().is(ErrorKind::Canceled)) << wr.error().message();

  // Download of a large file: the next read after the cancel fails.
  std::string big = pattern(16 << 20);
  writeLocal(*sshd, "big", big);
  Context down = ctx.child();
  auto r = conn->Open(down, "big", 0);
  ASSERT_TRUE(r);
  std::vector<char> buf(1 << 20);
  auto first = (*r)->read(buf.data(), buf.size());
  ASSERT_TRUE(first);
  down.cancel();
  Result<size_t> next = size_t(0);
  do {
    next = (*r)->read(buf.data(), buf.size());
  } while (next && *next > 0);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is(ErrorKind::Canceled));
  (void)(*r)->close();
  (void)(*w)->close();
  // The connection keeps serving others.
  auto st = conn->Stat(ctx, "big");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Size, int64_t(big.size()));
}

TEST_F(SFTPStoreTest, AConnectionClosedByTheServerFailsAsLost) {
  ASSERT_TRUE(conn->MkdirAll(ctx, "d"));
  sshd->killSessions();
  auto st = conn->Stat(ctx, "d");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("connection lost"), std::string::npos) << st.error().message();
}

TEST_F(SFTPStoreTest, DialAuthenticatesWithPasswordKeyOrKeyboardInteractive) {
  auto key = GenerateKey("tarnwell-dial");
  ASSERT_TRUE(key) << key.error().message();
  writeLocal(*sshd, ".ssh/authorized_keys", key->publicLine + "\n");

  SFTPConfig withKey = sshd->config();
  withKey.Password = "";
  withKey.Key = key->privateKey;
  SFTPConfig wrong = sshd->config();
  wrong.Password = "not-the-password";
  SFTPConfig neither = sshd->config();
  neither.Password = "";
  SFTPConfig badKey = withKey;
  badKey.Key = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    SFTPConfig cfg;
    const char* errorStart;  // "" for success
  };
  for (const Case& c : {
           Case{"password", sshd->config(), ""},
           Case{"key", withKey, ""},
           Case{"wrong password", wrong,
                "wrong username or password (and check SSH support is on for the Storage Box): "},
           Case{"nothing", neither, "no key or password"},
           Case{"broken key", badKey, "parse key: "},
       }) {
    SCOPED_TRACE(c.name);
    auto d = DialSFTP(ctx, c.cfg);
    if (std::string(c.errorStart).empty()) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_TRUE((*d)->MkdirAll(ctx, "works"));
      EXPECT_TRUE(sameKey((*d)->HostKey(), sshd->hostKey()));
      (void)(*d)->Close();
    } else {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().message().starts_with(c.errorStart)) << d.error().message();
    }
  }

  std::string why;
  Sshd* pam = Sshd::shared(&why, Sshd::Kind::Pam);
  if (pam == nullptr) {
    if (testing::mustRun()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto kbd = DialSFTP(ctx, pam->config());
  ASSERT_TRUE(kbd) << "keyboard-interactive: " << kbd.error().message();
  EXPECT_TRUE((*kbd)->Stat(ctx, ""));
  (void)(*kbd)->Close();
}

TEST_F(SFTPStoreTest, TheHostKeyIsPinnedBeforeAuthentication) {
  SFTPConfig pinned = sshd->config();
  pinned.HostKey = "  " + sshd->hostKey() + " some comment ";
  auto ok = DialSFTP(ctx, pinned);
  ASSERT_TRUE(ok) << ok.error().message();
  (void)(*ok)->Close();

  auto other = GenerateKey("tarnwell-other");
  ASSERT_TRUE(other);
  SFTPConfig changed = sshd->config();
  changed.HostKey = other->publicLine;
  changed.Password = "wrong too";  // the host key is refused before the password is tried
  auto d = DialSFTP(ctx, changed);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "host key changed for 127.0.0.1 (expected " + Fingerprint(other->publicLine) + ")");
}

TEST(SFTPKeys, FingerprintSameKeyAndDialAddress) {
  // The host key of an OpenSSH test server and its fingerprint as ssh-keygen -l prints it.
  const std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICWUiXr7cCcIxkkQ5YhpgMmgNFwQBIt3XqZDWahYDvbo";
  EXPECT_EQ(Fingerprint(line), "SHA256:ZeYOQBHWGc9vKTotsV8zZMRYPEqFDl+SYWDO7YlnZuo");
  EXPECT_EQ(Fingerprint(line + " comment"), Fingerprint(line));
  for (const char* bad : {"", "ssh-ed25519", "ssh-ed25519 !!!!", "ssh-ed25519 AAAA", "x c3NoLWVkMjU1MTk="}) {
    EXPECT_EQ(Fingerprint(bad), "") << bad;
  }
  EXPECT_TRUE(sameKey("a b", " a  b  comment"));
  EXPECT_FALSE(sameKey("a b", "a c"));
  EXPECT_FALSE(sameKey("a", "a"));
  EXPECT_EQ(dialAddress("u1.your-storagebox.de", 23), "u1.your-storagebox.de:23");
  EXPECT_EQ(dialAddress("::1", 23), "[::1]:23");
  EXPECT_EQ(dialAddress("fe80::1%eth0", 2222), "[fe80::1%eth0]:2222");
}

}  // namespace
}  // namespace tarnwell::box
