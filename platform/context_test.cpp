#include "platform/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

bool IsDone(const Context& ctx) { return ctx.Done().TryRecv().status == ChanStatus::kClosed; }

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.Done().IsNil());
  bg.Cancel();
  EXPECT_FALSE(bg.Err());
  EXPECT_EQ(bg.Done().RecvFor(1ms).status, ChanStatus::kTimedOut);
}

TEST(ContextTest, CauseTexts) {
  EXPECT_EQ(ErrCanceled().Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().Message(), "context deadline exceeded");
  EXPECT_FALSE(ErrCanceled().Is(ErrDeadlineExceeded()));
  // Callers wrap the cause and can still recognise it.
  EXPECT_TRUE(Error::Wrap("run: context canceled", ErrCanceled()).Is(ErrCanceled()));
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  Context root = WithCancel(Context());
  Context child = WithCancel(root);
  Context grandchild = WithTimeout(child, 1h);
  Context sibling = WithCancel(root);

  child.Cancel();
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_TRUE(IsDone(grandchild));
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(sibling.Err());
  EXPECT_FALSE(IsDone(root));

  root.Cancel();
  EXPECT_TRUE(sibling.Err().Is(ErrCanceled()));
  // A context made from a done parent is born done.
  Context late = WithCancel(root);
  EXPECT_TRUE(late.Err().Is(ErrCanceled()));
  EXPECT_TRUE(IsDone(late));
}

TEST(ContextTest, DeadlineFiresAndIsInherited) {
  const auto t0 = Clock::now();
  Context parent = WithDeadline(Context(), t0 + 50ms);
  Context later = WithDeadline(parent, t0 + 1h);  // the parent's earlier deadline wins
  Context earlier = WithDeadline(parent, t0 + 5ms);
  ASSERT_TRUE(parent.Deadline());
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_LT(*earlier.Deadline(), *parent.Deadline());

  // Done closes by itself, with no one calling Err().
  EXPECT_EQ(earlier.Done().RecvFor(10s).status, ChanStatus::kClosed);
  EXPECT_TRUE(earlier.Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(later.Done().RecvFor(10s).status, ChanStatus::kClosed);
  EXPECT_GE(Clock::now(), *parent.Deadline());
  EXPECT_TRUE(parent.Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(later.Err().Is(ErrDeadlineExceeded()));

  // The first cause stays.
  Context canceled = WithTimeout(Context(), 200ms);
  canceled.Cancel();
  std::this_thread::sleep_until(*canceled.Deadline());
  EXPECT_TRUE(canceled.Err().Is(ErrCanceled()));
  Context expired = WithDeadline(Context(), Clock::now() - 1s);
  EXPECT_TRUE(expired.Err().Is(ErrDeadlineExceeded()));
  expired.Cancel();
  EXPECT_TRUE(expired.Err().Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, WakesSelectWaitingOnDone) {
  Context ctx = WithCancel(Context());
  Chan<int> never;
  SelectResult r;
  std::thread waiter([&] { r = SelectFor(10s, RecvCase(never), RecvCase(ctx.Done())); });
  ctx.Cancel();
  waiter.join();
  EXPECT_EQ(r.index, 1);
}

TEST(ContextTest, ConcurrentCancelCreateAndDestroy) {
  // Children come and go while the parent is cancelled and while deadlines
  // fire; nothing may be lost, leaked or touched after destruction.
  for (int round = 0; round < 20; ++round) {
    Context root = WithCancel(Context());
    std::vector<std::thread> threads;
    std::vector<Context> kept[4];
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          Context c = (i % 3 == 0) ? WithTimeout(root, std::chrono::microseconds(i)) : WithCancel(root);
          if (i % 2) kept[t].push_back(WithCancel(c));
        }
      });
    }
    root.Cancel();
    for (auto& t : threads) t.join();
    for (auto& list : kept) {
      for (auto& c : list) {
        EXPECT_TRUE(IsDone(c));
        EXPECT_TRUE(c.Err());
      }
    }
  }
}

TEST(ContextTest, CancelWhileTheTimerWaitsForThatDeadline) {
  // The timer thread waits for the earliest deadline; cancelling that context
  // takes its entry out of the timer's queue while the thread waits for it,
  // and the next deadline armed wakes the thread. Bounded in count and time.
  const auto stop = Clock::now() + 3s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000 && Clock::now() < stop; ++i) {
        Context c = WithTimeout(Context(), std::chrono::microseconds(50 + 100 * ((i + t) % 4)));
        if (i % 5 == 0) {
          // Now and then let one fire, so waits end by time-out too.
          EXPECT_EQ(c.Done().RecvFor(10s).status, ChanStatus::kClosed);
        }
        c.Cancel();
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace platform
