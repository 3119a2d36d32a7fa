#include "base/signal.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/task.h"

namespace tarnwell {
namespace {

TEST(Signal, ManyPutsBetweenTwoWaitsCountAsOne) {
  Signal s;
  for (int i = 0; i < 5; ++i) s.put();
  EXPECT_TRUE(s.take());
  EXPECT_FALSE(s.take());
}

TEST(Signal, WaitAnyPicksTheReadySourceInOrder) {
  FakeClock clock;
  Signal a, b;
  Context ctx = Context().child();
  b.put();
  EXPECT_EQ(waitAny(ctx, {&a, &b}, clock, 1s), 1);
  a.put();
  b.put();
  EXPECT_EQ(waitAny(ctx, {&a, &b}, clock, 1s), 0);
  EXPECT_EQ(waitAny(ctx, {&a, &b}, clock, 1s), 1);
  ctx.cancel();
  a.put();
  EXPECT_EQ(waitAny(ctx, {&a, &b}, clock, 1s), kWaitCanceled);
}

TEST(Signal, WaitAnyTimesOutOnTheClockAndWakesOnAPut) {
  FakeClock clock;
  Signal a;
  Context ctx;
  int got = 0;
  {
    Thread t([&] { got = waitAny(ctx, {&a}, clock, 30s); });
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(30s);
  }
  EXPECT_EQ(got, kWaitTimeout);
  {
    Thread t([&] { got = waitAny(ctx, {&a}, clock, 30s); });
    ASSERT_TRUE(clock.waitForTimers(1));
    a.put();
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(Signal, WaitReturnsTheContextErrorWhenCancelled) {
  Signal a;
  Context ctx = Context().child();
  Thread t([&] { ctx.cancel(); });
  EXPECT_FALSE(a.wait(ctx).has_value());
}

}  // namespace
}  // namespace tarnwell
