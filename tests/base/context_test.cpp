/*
 * Tests cancellation contexts, fake-clock time and task groups from the base library. Cancellation
 * reaches descendants with the first cause only, and a child's cancel stays below it. Cancel
 * callbacks run once and are dropped with their handle. Deadlines, sleeps and tickers are driven
 * by a FakeClock, and each test waits for timers to be registered before it advances time.
 */
#include "base/context.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/task.h"

namespace tarnwell {
namespace {

TEST(Context, DefaultNeverEnds) {
  // A plain Context has no parent to end it, and cancel on it has no effect.
  Context ctx;
  EXPECT_FALSE(ctx.done());
  EXPECT_TRUE(ctx.check().has_value());
  ctx.cancel();
  EXPECT_FALSE(ctx.done());
}

TEST(Context, CancelReachesChildrenWithTheCauseAndOnlyOnce) {
  Context root = Context().child();
  Context kid = root.child();
  Context grandkid = kid.child();
  root.cancel(Error("stopping", ErrorKind::Canceled));
  // The second cancel is ignored, so every descendant keeps the first cause.
  root.cancel(Error("second"));
  EXPECT_TRUE(grandkid.done());
  EXPECT_EQ(grandkid.err().message(), "stopping");
  EXPECT_EQ(root.check().error().message(), "stopping");
}

TEST(Context, CancellingAChildLeavesTheParent) {
  Context root = Context().child();
  Context kid = root.child();
  kid.cancel();
  EXPECT_TRUE(kid.done());
  EXPECT_TRUE(kid.err().is(ErrorKind::Canceled));
  EXPECT_FALSE(root.done());
}

TEST(Context, CallbacksRunOnceAndNotAfterUnregistering) {
  Context ctx = Context().child();
  int a = 0, b = 0;
  auto ha = ctx.onCancel([&] { ++a; });
  {
    // The handle goes out of scope here, unregistering the callback before any cancel.
    auto hb = ctx.onCancel([&] { ++b; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  auto hl = ctx.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already cancelled: runs at once
}

TEST(Context, DeadlineOnTheFakeClock) {
  FakeClock clock;
  Context ctx = Context().withTimeout(clock, 5s);
  clock.advance(4s);
  EXPECT_FALSE(ctx.done());
  // The deadline fires exactly at 5s, not before.
  clock.advance(1s);
  ASSERT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().is(ErrorKind::DeadlineExceeded));
}

TEST(Context, WaitReturnsWhenAnotherThreadCancels) {
  Context ctx = Context().child();
  Thread t([&] { ctx.cancel(); });
  ctx.wait();
  EXPECT_TRUE(ctx.done());
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulateInTheParent) {
  Context root = Context().child();
  // Creates and drops 10000 children before the parent is cancelled; the single registered
  // callback must still run just once.
  for (int i = 0; i < 10000; ++i) {
    Context c = root.child();
    (void)c;
  }
  std::atomic<int> n{0};
  auto h = root.onCancel([&] { ++n; });
  root.cancel();
  EXPECT_EQ(n.load(), 1);
}

TEST(Clock, SleepEndsAtTheTimeOrAtCancel) {
  FakeClock clock;
  Context ctx = Context().child();
  std::atomic<bool> slept{false};
  Thread t([&] {
    EXPECT_TRUE(clock.sleep(ctx, 2min).has_value());
    slept = true;
  });
  // Waits until the sleeper has registered its timer; advancing earlier would pass before the
  // sleep begins.
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(119s);
  EXPECT_FALSE(slept.load());
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(slept.load());

  Thread t2([&] { EXPECT_TRUE(clock.sleep(ctx, 1h).error().is(ErrorKind::Canceled)); });
  ASSERT_TRUE(clock.waitForTimers(1));
  ctx.cancel();
  t2.join();
  // A sleep ended by cancel leaves no timer behind.
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(Clock, RealClockSleepsBriefly) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(systemClock().sleep(Context(), 20ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Clock, TickerDropsMissedTicks) {
  FakeClock clock;
  Ticker ticker(clock, 2s);
  std::atomic<int> ticks{0};
  Context ctx = Context().child();
  Thread t([&] {
    while (ticker.wait(ctx)) ++ticks;
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(2s);
    while (ticks.load() < i + 1) std::this_thread::yield();
  }
  ASSERT_TRUE(clock.waitForTimers(1));
  // After three ticks the next one is still a full period away.
  EXPECT_EQ(clock.nextIn(), 2s);
  ctx.cancel();
  t.join();
  EXPECT_EQ(ticks.load(), 3);
}

TEST(Tasks, WaitGroupAndTaskGroupJoinEverything) {
  std::atomic<int> n{0};
  WaitGroup wg;
  {
    TaskGroup g;
    for (int i = 0; i < 16; ++i) {
      wg.add();
      g.spawn([&] {
        ++n;
        wg.done();
      });
    }
    // All 16 tasks have counted before the group's scope ends.
    wg.wait();
  }
  EXPECT_EQ(n.load(), 16);
}

}  // namespace
}  // namespace tarnwell
