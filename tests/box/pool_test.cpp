// The reconnecting pool over real connections to a local sshd.
#include "box/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "box/path.h"
#include "support/sshd.h"

namespace tarnwell::box {
namespace {

using testing::Sshd;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sshd = Sshd::shared(&why);
    if (sshd == nullptr) {
      if (testing::mustRun()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    sshd->resetHome();
  }

  // A dial function that counts its calls and fails while `refuse` is set.
  DialFunc counting() {
    return [this](const Context& c) -> Result<std::shared_ptr<SFTP>> {
      dials++;
      if (refuse) return fail("dial refused for the test");
      return DialSFTP(c, sshd->config());
    };
  }

  Sshd* sshd = nullptr;
  Context ctx;
  std::atomic<int> dials = 0;
  std::atomic<bool> refuse = false;
};

TEST_F(PoolTest, TheFirstOperationsOpenOneConnectionPerSlotThenShareThem) {
  auto pool = NewRedial(counting());
  for (int i = 1; i <= 4; i++) {
    ASSERT_TRUE(pool->MkdirAll(ctx, "d" + std::to_string(i)));
    EXPECT_EQ(dials.load(), i);
  }
  for (int i = 0; i < 8; i++) ASSERT_TRUE(pool->Stat(ctx, "d1"));
  EXPECT_EQ(dials.load(), 4);
  ASSERT_TRUE(pool->Close());
}

TEST_F(PoolTest, AConnectionClosedByTheServerIsRedialledWithoutAnError) {
  auto pool = NewRedialN(counting(), 1);
  ASSERT_TRUE(WriteFile(ctx, *pool, "a/file", "data"));
  sshd->killSessions();
  auto got = ReadFile(ctx, *pool, "a/file");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "data");
  EXPECT_EQ(dials.load(), 2);
}

TEST_F(PoolTest, ErrorsOtherThanALostConnectionAreNotRetried) {
  auto pool = NewRedialN(counting(), 1);
  int calls = 0;
  auto r = pool->With(ctx, [&](SFTP& c) -> Result<void> {
    calls++;
    TRY(c.Stat(ctx, "missing"));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dials.load(), 1);
  auto bad = pool->Stat(ctx, "../x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::InvalidName));
  EXPECT_EQ(dials.load(), 1);
}

TEST_F(PoolTest, ALostConnectionIsRetriedOnceAndASecondLossIsReturned) {
  auto pool = NewRedialN(counting(), 1);
  int calls = 0;
  auto r = pool->With(ctx, [&](SFTP&) -> Result<void> {
    calls++;
    return fail("sftp: connection lost: for the test");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sftp: connection lost: for the test");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(dials.load(), 2);
  // The second connection was not dropped: the next operation uses it.
  ASSERT_TRUE(pool->MkdirAll(ctx, "x"));
  EXPECT_EQ(dials.load(), 2);
}

TEST_F(PoolTest, AFailingDialFallsBackToAnotherSlotsConnection) {
  auto pool = NewRedialN(counting(), 2);
  ASSERT_TRUE(pool->MkdirAll(ctx, "first"));  // fills one slot
  refuse = true;
  ASSERT_TRUE(pool->MkdirAll(ctx, "second"));  // the other slot cannot dial
  EXPECT_EQ(dials.load(), 2);

  // With no connection anywhere the dial error is the result.
  ASSERT_TRUE(pool->Close());
  auto r = pool->Stat(ctx, "first");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial refused for the test");
}

TEST_F(PoolTest, CloseEmptiesTheSlotsAndALaterOperationDialsAgain) {
  auto pool = NewRedialN(counting(), 2);
  ASSERT_TRUE(pool->MkdirAll(ctx, "a"));
  ASSERT_TRUE(pool->MkdirAll(ctx, "b"));
  ASSERT_TRUE(pool->Close());
  ASSERT_TRUE(pool->Close());
  auto st = pool->Stat(ctx, "a");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(dials.load(), 3);
}

TEST(ConnLost, RecognisesLostConnectionsOnly) {
  struct Case {
    Error err;
    bool lost;
  };
  for (const Case& c : {
           Case{Error("sftp: connection lost: the server closed the channel"), true},
           Case{Error::wrap("read", Error("connection reset by peer")), true},
           Case{Error("write: broken pipe"), true},
           Case{Error("use of closed network connection"), true},
           Case{Error("unexpected EOF"), true},
           Case{errnoError("send", ECONNRESET), true},
           Case{errnoError("send", EPIPE), true},
           Case{Error("file does not exist: sftp: \"No such file\" (SSH_FX_NO_SUCH_FILE)",
                      ErrorKind::NotExist),
                false},
           Case{Error("sftp: \"Permission denied\" (SSH_FX_PERMISSION_DENIED)"), false},
           Case{errnoError("open", ENOENT), false},
           Case{Error("context canceled", ErrorKind::Canceled), false},
       }) {
    EXPECT_EQ(connLost(c.err), c.lost) << c.err.message();
  }
}

}  // namespace
}  // namespace tarnwell::box
