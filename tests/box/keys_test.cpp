// Device keys, the box's authorized keys, the normalising of box addresses, and linking.
#include "box/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "box/path.h"
#include "support/sshd.h"
#include "support/tempdir.h"

namespace tarnwell::box {
namespace {

using testing::Sshd;

std::string readLocal(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Keys, GeneratedKeysAreOpenSSHKeysWithTheirCommentInside) {
  auto k = GenerateKey("tarnwell-dev1");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_TRUE(k->privateKey.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(k->privateKey.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  size_t start = 0;
  for (size_t nl; (nl = k->privateKey.find('\n', start)) != std::string::npos; start = nl + 1) {
    EXPECT_LE(nl - start, 70u);
  }
  EXPECT_TRUE(k->publicLine.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
  EXPECT_TRUE(k->publicLine.ends_with(" tarnwell-dev1"));
  EXPECT_EQ(keyComment(k->publicLine), "tarnwell-dev1");
  auto again = PublicLine(k->privateKey, "tarnwell-other");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, k->publicLine.substr(0, k->publicLine.rfind(' ')) + " tarnwell-other");
  auto other = GenerateKey("tarnwell-dev1");
  ASSERT_TRUE(other);
  EXPECT_NE(other->privateKey, k->privateKey);

  // OpenSSH reads the key back, with its comment.
  if (access("/usr/bin/ssh-keygen", X_OK) == 0) {
    TempDir dir;
    std::string path = dir.path() + "/id";
    std::ofstream(path) << k->privateKey;
    chmod(path.c_str(), 0600);
    std::string cmd = "/usr/bin/ssh-keygen -y -f " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::string out;
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 0) << out;
    EXPECT_EQ(out, k->publicLine + "\n");
  }

  for (const char* bad :
       {"", "not a key", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----"}) {
    EXPECT_FALSE(PublicLine(bad, "c")) << bad;
  }
}

TEST(Keys, KeyCommentFindsOnlyThisSystemsComment) {
  for (auto [line, want] : std::vector<std::pair<std::string, std::string>>{
           {"ssh-ed25519 AAAA tarnwell-abc", "tarnwell-abc"},
           {"  ssh-ed25519\tAAAA   tarnwell-abc  ", "tarnwell-abc"},
           {"from=\"x\" ssh-ed25519 AAAA tarnwell-1", "tarnwell-1"},
           {"ssh-ed25519 AAAA user@laptop", ""},
           {"ssh-ed25519 tarnwell-abc", ""},
           {"ssh-ed25519 AAAA tarnwell", ""},
           {"ssh-ed25519 AAAA tarnwell-", "tarnwell-"},
           {"", ""},
       }) {
    EXPECT_EQ(keyComment(line), want) << line;
  }
}

TEST(Keys, NormalizeStorageBox) {
  struct Case {
    const char* server;
    const char* user;
    const char* host;  // "" when an error is expected
    const char* userOrError;
  };
  const char* badServer = "the server should look like u12345.your-storagebox.de";
  const char* badUser = "the username should look like u12345 or u12345-sub1";
  for (const Case& c : {
           Case{"  SFTP://U12345.Your-StorageBox.de:23/ ", "U12345", "u12345.your-storagebox.de", "u12345"},
           Case{"ssh://u1.your-storagebox.de", "", "u1.your-storagebox.de", "u1"},
           Case{"u12345.your-storagebox.de/", "", "u12345.your-storagebox.de", "u12345"},
           Case{"", "u12345", "u12345.your-storagebox.de", "u12345"},
           Case{"u7-sub2.your-backup.de", "", "u7-sub2.your-backup.de", "u7-sub2"},
           Case{"u12345.your-storagebox.de", "u12345-sub2", "u12345.your-storagebox.de", "u12345-sub2"},
           Case{"u12345.your-storagebox.de", "u12345-sub", "", badUser},
           Case{"u12345.your-storagebox.de", "root", "", badUser},
           Case{"", "", "", badServer},
           Case{"example.com", "u1", "", badServer},
           Case{"x.u1.your-storagebox.de", "", "", badServer},
           Case{"u1.your-storagebox.de.evil.com", "", "", badServer},
           Case{"u1-sub.your-storagebox.de", "", "", badServer},
           Case{"", "someone", "", badServer},
       }) {
    auto r = NormalizeStorageBox(c.server, c.user);
    if (std::string(c.host).empty()) {
      ASSERT_FALSE(r) << c.server << " / " << c.user;
      EXPECT_EQ(r.error().message(), c.userOrError);
    } else {
      ASSERT_TRUE(r) << c.server << " / " << c.user << ": " << r.error().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->user, c.userOrError);
    }
  }
}

class AuthorizedKeysTest : public testing::SshdConnTest {
 protected:
  std::string file() const { return readLocal(sshd->home() + "/.ssh/authorized_keys"); }
  void put(const std::string& data) const {
    std::string dir = sshd->home() + "/.ssh";
    mkdir(dir.c_str(), 0700);
    [[maybe_unused]] int rc = chown(dir.c_str(), sshd->uid(), sshd->gid());
    std::ofstream(dir + "/authorized_keys") << data;
    rc = chown((dir + "/authorized_keys").c_str(), sshd->uid(), sshd->gid());
  }
};

TEST_F(AuthorizedKeysTest, InstallingTwiceLeavesOneLineAtTheEndAndForeignLinesStay) {
  put("ssh-ed25519 AAAAuser user@laptop\n\n  ssh-rsa AAAAother tarnwell-other  \nssh-ed25519 AAAAold "
      "tarnwell-me\n");
  ASSERT_TRUE(InstallKey(ctx, *conn, "ssh-ed25519 AAAAnew tarnwell-me"));
  ASSERT_TRUE(InstallKey(ctx, *conn, " ssh-ed25519 AAAAnew tarnwell-me "));
  EXPECT_EQ(file(),
            "ssh-ed25519 AAAAuser user@laptop\n"
            "ssh-rsa AAAAother tarnwell-other\n"
            "ssh-ed25519 AAAAnew tarnwell-me\n");
  struct stat st;
  ASSERT_EQ(stat((sshd->home() + "/.ssh/authorized_keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((sshd->home() + "/.ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto bad = InstallKey(ctx, *conn, "ssh-ed25519 AAAAnew user@laptop");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "key line has no comment");
  EXPECT_EQ(file(),
            "ssh-ed25519 AAAAuser user@laptop\n"
            "ssh-rsa AAAAother tarnwell-other\n"
            "ssh-ed25519 AAAAnew tarnwell-me\n");
}

TEST_F(AuthorizedKeysTest, InstallingIntoABoxWithoutTheFileCreatesIt) {
  ASSERT_TRUE(InstallKey(ctx, *conn, "ssh-ed25519 AAAAnew tarnwell-me"));
  EXPECT_EQ(file(), "ssh-ed25519 AAAAnew tarnwell-me\n");
}

TEST_F(AuthorizedKeysTest, RemovingDropsOnlyThatCommentAndAnAbsentOneWritesNothing) {
  const std::string start =
      "ssh-ed25519 AAAAuser user@laptop\nssh-ed25519 AAAAa tarnwell-a\nssh-ed25519 AAAAb tarnwell-b\n";
  put(start);
  std::string path = sshd->home() + "/.ssh/authorized_keys";
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  auto none = RemoveKey(ctx, *conn, "tarnwell-zzz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was rewritten";
  EXPECT_EQ(file(), start);

  auto removed = RemoveKey(ctx, *conn, "tarnwell-a");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(file(), "ssh-ed25519 AAAAuser user@laptop\nssh-ed25519 AAAAb tarnwell-b\n");
  ASSERT_TRUE(RemoveKey(ctx, *conn, "tarnwell-b"));
  EXPECT_EQ(file(), "ssh-ed25519 AAAAuser user@laptop\n");
}

TEST_F(AuthorizedKeysTest, ReadingAndWritingTheWholeFile) {
  auto none = readAuthorized(ctx, *conn);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(writeAuthorized(ctx, *conn, {}));
  EXPECT_EQ(file(), "\n");
  auto empty = readAuthorized(ctx, *conn);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  put("a\r\n\n   b  \n" + std::string((1 << 20) + 1, 'x') + "\nc\n");
  auto tooLong = readAuthorized(ctx, *conn);
  ASSERT_FALSE(tooLong);
  // A failed read changes nothing: installing refuses to go on.
  std::string before = file();
  EXPECT_FALSE(InstallKey(ctx, *conn, "ssh-ed25519 AAAA tarnwell-x"));
  EXPECT_EQ(file(), before);

  put("a\r\n\n   b  \n");
  auto lines = readAuthorized(ctx, *conn);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"a", "b"}));
}

TEST_F(AuthorizedKeysTest, LinkInstallsTheKeyMakesTheFolderAndReturnsTheHostKey) {
  auto key = GenerateKey("tarnwell-laptop");
  ASSERT_TRUE(key);
  auto cfg = sshd->config();

  auto noPassword = Link(ctx, cfg.Host, cfg.User, "", key->publicLine, "tarnwell", cfg.Port);
  ASSERT_FALSE(noPassword);
  EXPECT_EQ(noPassword.error().message(), "enter the Storage Box password");

  auto wrong = Link(ctx, cfg.Host, cfg.User, "wrong", key->publicLine, "tarnwell", cfg.Port);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("wrong username or password")) << wrong.error().message();

  auto noComment = Link(ctx, cfg.Host, cfg.User, cfg.Password, "ssh-ed25519 AAAA", "tarnwell", cfg.Port);
  ASSERT_FALSE(noComment);
  EXPECT_EQ(noComment.error().message(), "install key: key line has no comment");

  auto hostKey = Link(ctx, cfg.Host, cfg.User, cfg.Password, key->publicLine, "tarnwell", cfg.Port);
  ASSERT_TRUE(hostKey) << hostKey.error().message();
  EXPECT_TRUE(sameKey(*hostKey, sshd->hostKey()));
  EXPECT_TRUE(std::filesystem::is_directory(sshd->home() + "/tarnwell"));
  EXPECT_EQ(file(), key->publicLine + "\n");

  // From now on the computer connects with its key and the pinned host key only.
  SFTPConfig byKey = cfg;
  byKey.Password = "";
  byKey.Key = key->privateKey;
  byKey.HostKey = *hostKey;
  auto c = DialSFTP(ctx, byKey);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)->Stat(ctx, "tarnwell"));
  (void)(*c)->Close();
}

}  // namespace
}  // namespace tarnwell::box
