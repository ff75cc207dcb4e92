/*
 * Exercises the pool through what posted work leaves behind, channel messages or a counter, to
 * check its thread limit, its draining on Stop and its survival of a throw.
 */
#include "platform/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/chan.h"

namespace platform {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

TEST(WorkPool, RunsEveryPostedWorkWithNoMoreThreadsThanItsSize) {
  WorkPool pool(3);
  Chan<int> gate;  // each piece blocks until released, so all are in flight
  Chan<int> done(100);
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(pool.Post([gate, done, i] {
      (void)gate.RecvFor(kWait);
      (void)done.Send(i);
    }));
  }
  EXPECT_LE(pool.Threads(), 3u);
  // A thread that finishes one piece takes the next, so 20 tokens release all 20 pieces.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(gate.SendFor(0, kWait), ChanStatus::kOk);
  int sum = 0;
  for (int i = 0; i < 20; ++i) {
    auto v = done.RecvFor(kWait);
    ASSERT_TRUE(v);
    sum += *v;
  }
  // 0 + 1 + ... + 19 = 190.
  EXPECT_EQ(sum, 190);
  EXPECT_LE(pool.Threads(), 3u);
}

TEST(WorkPool, StopRunsWhatIsQueuedThenRefusesWork) {
  std::atomic<int> ran{0};
  // Declared after `ran`, so the pool joins its threads before the counter they increment goes
  // away.
  WorkPool pool(1);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(pool.Post([&] { ++ran; }));
  pool.Stop();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_TRUE(pool.Post([&] { ++ran; }));
  EXPECT_EQ(ran.load(), 5);
}

TEST(WorkPool, AThrowingWorkEndsOnlyItself) {
  WorkPool pool(1);
  Chan<int> done(1);
  ASSERT_FALSE(pool.Post([] { throw std::runtime_error("x"); }));
  ASSERT_FALSE(pool.Post([done] { (void)done.Send(1); }));
  EXPECT_TRUE(done.RecvFor(kWait));
}

}  // namespace
}  // namespace platform
