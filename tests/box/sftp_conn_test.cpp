// The request multiplexer against servers that misbehave: short reads, error statuses, a
// server that hangs up in the middle of a request, and one that never answers. The misbehaving
// server is this test program itself, run by sshd as the "sftp" subsystem with the argument
// --fake-sftp-server.
#include "box/sftp_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/task.h"
#include "box/path.h"
#include "box/pool.h"
#include "box/sftp_store.h"
#include "box/sftp_wire.h"
#include "support/sshd.h"

namespace tarnwell::box {
namespace {

using namespace sftp;

constexpr size_t kShortFile = 100000;

char patternAt(uint64_t off) { return char(off * 13 + off / 1000); }

void writeAllOut(const std::string& b) {
  for (size_t off = 0; off < b.size();) {
    ssize_t n = ::write(1, b.data() + off, b.size() - off);
    if (n <= 0) _exit(1);
    off += size_t(n);
  }
}

void status(uint32_t id, uint32_t code, std::string_view msg) {
  writeAllOut(encodePacket(kStatus, id, Fields().u32(code).str(msg).str("en").bytes()));
}

// The misbehaving server. Files: "short" (100,000 bytes, at most 1,000 per read), "stall"
// (reads are never answered), "missing", "denied". A stat of "hangup" ends the server.
[[noreturn]] void fakeServer() {
  Framer f;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) _exit(0);
    f.feed(std::string_view(buf, size_t(n)));
    for (;;) {
      auto p = f.next();
      if (!p) _exit(2);
      if (!*p) break;
      Framer::Packet& pkt = **p;
      Parser in(pkt.body);
      switch (pkt.type) {
        case kInit:
          writeAllOut(std::string("\x00\x00\x00\x05\x02\x00\x00\x00\x03", 9));
          break;
        case kOpen: {
          std::string path(in.str());
          if (path == "missing") {
            status(pkt.id, kNoSuchFile, "No such file");
          } else if (path == "denied") {
            status(pkt.id, kPermissionDenied, "Permission denied");
          } else {
            writeAllOut(encodePacket(kHandle, pkt.id, Fields().str(path).bytes()));
          }
          break;
        }
        case kRead: {
          std::string handle(in.str());
          uint64_t off = in.u64();
          uint32_t len = in.u32();
          if (handle == "stall") break;
          if (off >= kShortFile) {
            status(pkt.id, kEOF, "End of file");
            break;
          }
          size_t k = std::min<uint64_t>({len, 1000, kShortFile - off});
          std::string data(k, '\0');
          for (size_t i = 0; i < k; i++) data[i] = patternAt(off + i);
          writeAllOut(encodePacket(kData, pkt.id, Fields().str(data).bytes()));
          break;
        }
        case kStat: {
          if (in.str() == "hangup") _exit(0);
          status(pkt.id, kOpUnsupported, "");
          break;
        }
        case kClose:
          status(pkt.id, kOK, "");
          break;
        default:
          status(pkt.id, kOpUnsupported, "");
      }
    }
  }
}

// Runs the fake server when this program was started as one, before the tests' main.
const bool kFakeServer = [] {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string cmd((std::istreambuf_iterator<char>(f)), {});
  if (cmd.find("--fake-sftp-server") != std::string::npos) fakeServer();
  return false;
}();

class SFTPConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A copy of this program that the test account may run.
    exe = new std::string("/tmp/tw-fake-sftp-" + std::to_string(getpid()));
    std::filesystem::copy_file("/proc/self/exe", *exe, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(*exe, std::filesystem::perms(0755));
    server = testing::Sshd::start(testing::Sshd::Kind::Plain, *exe + " --fake-sftp-server", &why).release();
  }
  static void TearDownTestSuite() {
    delete server;
    std::filesystem::remove(*exe);
    delete exe;
  }
  void SetUp() override {
    (void)kFakeServer;
    if (server == nullptr) {
      if (testing::mustRun()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    auto c = DialSFTP(ctx, server->config());
    ASSERT_TRUE(c) << c.error().message();
    conn = *c;
  }

  static inline std::string* exe = nullptr;
  static inline testing::Sshd* server = nullptr;
  static inline std::string why;
  Context ctx;
  std::shared_ptr<SFTP> conn;
};

TEST_F(SFTPConnTest, ShortReadsAreJoinedIntoTheWholeFile) {
  for (int64_t offset : {int64_t(0), int64_t(12345)}) {
    auto r = conn->Open(ctx, "short", offset);
    ASSERT_TRUE(r) << r.error().message();
    std::string got;
    char buf[7000];
    for (;;) {
      auto n = (*r)->read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE((*r)->close());
    ASSERT_EQ(got.size(), kShortFile - size_t(offset));
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_EQ(got[i], patternAt(uint64_t(offset) + i)) << "at " << i;
    }
  }
}

TEST_F(SFTPConnTest, ErrorStatusesKeepTheServersTextAndMissingFilesAreRecognised) {
  struct Case {
    const char* path;
    bool notExist;
    const char* message;
  };
  for (const Case& c :
       {Case{"missing", true, "file does not exist: sftp: \"No such file\" (SSH_FX_NO_SUCH_FILE)"},
        Case{"denied", false, "sftp: \"Permission denied\" (SSH_FX_PERMISSION_DENIED)"}}) {
    auto r = conn->Open(ctx, c.path, 0);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(IsNotExist(r.error()), c.notExist) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A reply to an operation the server does not know is an error, not a success.
  auto rm = conn->Remove(ctx, "x");
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().message(), "sftp: (SSH_FX_OP_UNSUPPORTED)");
}

TEST_F(SFTPConnTest, AWriteRefusedByTheServerIsReportedAtTheLatestByClose) {
  // The fake server refuses every write; pipelined writes report it when they are settled.
  auto w = conn->Write(ctx, "refused", 0);
  ASSERT_TRUE(w) << w.error().message();
  std::string big(3 << 20, 'w');
  Result<void> wrote;
  for (int i = 0; i < 4 && wrote; i++) wrote = (*w)->write(big);
  auto closed = (*w)->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "sftp: (SSH_FX_OP_UNSUPPORTED)");
  if (!wrote) {
    EXPECT_EQ(wrote.error().message(), closed.error().message());
  }
  EXPECT_FALSE((*w)->close()) << "a second close repeats the error";
}

TEST_F(SFTPConnTest, AServerThatHangsUpFailsTheRequestsInFlightAsALostConnection) {
  auto stalled = conn->Open(ctx, "stall", 0);
  ASSERT_TRUE(stalled);
  Result<size_t> readResult = size_t(0);
  Thread reader([&] {
    char buf[10];
    readResult = (*stalled)->read(buf, sizeof buf);
  });
  auto st = conn->Stat(ctx, "hangup");
  ASSERT_FALSE(st);
  EXPECT_TRUE(connLost(st.error())) << st.error().message();
  reader.join();
  ASSERT_FALSE(readResult);
  EXPECT_TRUE(connLost(readResult.error())) << readResult.error().message();
  // Later requests fail at once with the same kind of error.
  auto again = conn->Open(ctx, "short", 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(connLost(again.error())) << again.error().message();
  ASSERT_TRUE(conn->lost());
}

TEST_F(SFTPConnTest, CancellingEndsAReadThatTheServerNeverAnswers) {
  Context op = ctx.child();
  auto r = conn->Open(op, "stall", 0);
  ASSERT_TRUE(r);
  Result<size_t> got = size_t(0);
  Thread reader([&] {
    char buf[10];
    got = (*r)->read(buf, sizeof buf);
  });
  op.cancel();
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Canceled));
  // The connection still serves other requests.
  auto other = ReadFile(ctx, *conn, "short");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->size(), kShortFile);
}

TEST(SFTPDial, CancellingADialToAServerThatNeverAnswersEndsIt) {
  // A listening socket whose connections are never served: the SSH handshake waits forever.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  SFTPConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = ntohs(a.sin_port);
  cfg.User = "u";
  cfg.Password = "p";

  Context ctx = Context().child();
  Result<std::shared_ptr<SFTP>> r = fail("not run");
  Thread dial([&] { r = DialSFTP(ctx, cfg); });
  ctx.cancel();
  dial.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled)) << r.error().message();

  // The time-out ends it too.
  cfg.Timeout = std::chrono::milliseconds(50);
  auto t = DialSFTP(Context(), cfg);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("timed out"), std::string::npos) << t.error().message();
  close(fd);
}

}  // namespace
}  // namespace tarnwell::box
