/*
 * Runs AsyncGroup selects against real queues and a small WorkPool, checking hand-over order,
 * which case wins, what Stop waits for and how many threads the waiting costs. Callbacks report
 * through queues or an atomic, and kWait bounds the queue waits so that a missing hand-over shows
 * as a failed check.
 */
#include "platform/async_chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "platform/context.h"

namespace platform {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

// A receiver that takes `count` values one after another, each callback
// queueing the next receive, as a task made of callbacks does.
struct Receiver : std::enable_shared_from_this<Receiver> {
  Receiver(WorkPool& pool, Chan<int> in, Chan<int> out) : group(pool), in(std::move(in)), out(std::move(out)) {}
  // Fails only once the group is stopping.
  Error Next() {
    // The callback shares ownership of the receiver, so a pending select keeps the receiver, its
    // slot and its group alive; group.Stop() is what ends that cycle.
    auto self = shared_from_this();
    return group.Select({RecvCase(in, &slot)}, [self](SelectResult r) {
      // A closed queue delivers no value, so the chain ends here and no further receive is queued.
      if (r.status != ChanStatus::kOk) return;
      (void)self->out.TrySend(*self->slot);
      // Emptied before Next() queues a receive into the same slot.
      self->slot.reset();
      (void)self->Next();
    });
  }
  AsyncGroup group;
  Chan<int> in;
  Chan<int> out;
  std::optional<int> slot;
};

TEST(AsyncGroup, AnUnbufferedSendReturnsOnceTheCallbackReceiverTookTheValueInOrder) {
  WorkPool pool(2);
  Chan<int> in;
  Chan<int> out(100);
  auto r = std::make_shared<Receiver>(pool, in, out);
  ASSERT_FALSE(r->Next());
  // The queue has no buffer, so each send succeeds only by handing its value to a queued receive;
  // the next one waits until the callback has queued again.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(in.SendFor(i, kWait), ChanStatus::kOk);
  for (int i = 0; i < 50; ++i) {
    auto v = out.RecvFor(kWait);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, i);
  }
  r->group.Stop();
  // Withdrawn: nobody takes a value any more, and no thread is left waiting.
  EXPECT_EQ(in.SendFor(99, std::chrono::milliseconds(20)), ChanStatus::kTimedOut);
  EXPECT_LE(pool.Threads(), 2u);
}

TEST(AsyncGroup, SelectCompletesOneCaseOfSendReceiveCloseAndContext) {
  WorkPool pool(1);
  struct Case {
    const char* name;
    int want;  // the case expected to fire
    ChanStatus status;
  };
  for (const Case& c : {Case{"value", 0, ChanStatus::kOk}, Case{"send taken", 1, ChanStatus::kOk},
                        Case{"closed", 0, ChanStatus::kClosed}, Case{"context done", 2, ChanStatus::kClosed}}) {
    SCOPED_TRACE(c.name);
    AsyncGroup group(pool);
    Chan<int> in;
    Chan<int> sink;
    const Context ctx = WithCancel(Context::Background());
    std::optional<int> got;
    SendCase<int> send(sink, 7);
    Chan<SelectResult> done(1);
    // Case 0 receives, case 1 sends 7 and case 2 waits on the context. None is ready yet, so the
    // select is queued and one of the steps below completes it.
    ASSERT_FALSE(group.Select({RecvCase(in, &got), send, RecvCase(ctx.Done())},
                              [done](SelectResult r) { (void)done.TrySend(r); }));
    if (c.want == 0 && c.status == ChanStatus::kOk) ASSERT_EQ(in.SendFor(5, kWait), ChanStatus::kOk);
    if (c.want == 1) {
      auto v = sink.RecvFor(kWait);
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, 7);
    }
    if (c.status == ChanStatus::kClosed && c.want == 0) in.Close();
    if (c.want == 2) ctx.Cancel();
    auto r = done.RecvFor(kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->index, c.want);
    EXPECT_EQ(r->status, c.status);
    if (c.want == 0 && c.status == ChanStatus::kOk) EXPECT_EQ(got, 5);
    // Only one case completed: the others were withdrawn.
    EXPECT_EQ(in.TrySend(1),
              c.want == 0 && c.status == ChanStatus::kClosed ? ChanStatus::kClosed : ChanStatus::kWouldBlock);
    // The remaining entries leave their queues before the callback runs, so once done has
    // delivered, a leftover send of 7 would be found here.
    EXPECT_FALSE(sink.TryRecv().ok());
  }
}

TEST(AsyncGroup, AReadyCaseCompletesAtOnceAndStopWaitsForARunningCallback) {
  WorkPool pool(1);
  AsyncGroup group(pool);
  Chan<int> in(1);
  ASSERT_EQ(in.TrySend(3), ChanStatus::kOk);
  std::optional<int> got;
  Chan<int> entered(1);
  Chan<int> release;
  std::atomic<bool> finished{false};
  // The value is already buffered, so the receive completes inside this call and only the callback
  // goes to the pool.
  ASSERT_FALSE(group.Select({RecvCase(in, &got)}, [&](SelectResult) {
    (void)entered.TrySend(1);
    (void)release.RecvFor(kWait);
    finished = true;
  }));
  // Makes sure the callback is running before Stop() is called.
  ASSERT_TRUE(entered.RecvFor(kWait));
  EXPECT_EQ(got, 3);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)release.SendFor(1, kWait);
  });
  // The select has fired and can't be withdrawn, so Stop() blocks until releaser lets the callback
  // finish, about 20 ms later.
  group.Stop();
  EXPECT_TRUE(finished.load());
  releaser.join();
  // Stopped: nothing new is taken on.
  EXPECT_TRUE(group.Select({RecvCase(in, &got)}, [](SelectResult) {}));
  EXPECT_TRUE(group.Post([] {}));
  EXPECT_FALSE(group.Hold());
}

TEST(AsyncGroup, StopFromInsideItsOwnCallbackDoesNotWaitForItself) {
  WorkPool pool(1);
  auto group = std::make_shared<AsyncGroup>(pool);
  Chan<int> done(1);
  ASSERT_FALSE(group->Post([group, done] {
    // The group is marked as running on this thread, so Stop() waits for the outstanding count to
    // fall to 1, this callback itself, and not to 0.
    group->Stop();
    (void)done.TrySend(1);
  }));
  EXPECT_TRUE(done.RecvFor(kWait));
  // Called from outside, this waits for the count to reach 0, which means the callback has ended
  // too.
  group->Stop();
}

TEST(AsyncGroup, ManyGroupsWaitingCostNoThreadEach) {
  WorkPool pool(2);
  std::vector<std::unique_ptr<AsyncGroup>> groups;
  Chan<int> in;
  std::atomic<int> ran{0};
  std::vector<std::optional<int>> slots(200);
  for (int i = 0; i < 200; ++i) {
    groups.push_back(std::make_unique<AsyncGroup>(pool));
    ASSERT_FALSE(groups.back()->Select({RecvCase(in, &slots[static_cast<size_t>(i)])}, [&](SelectResult) { ++ran; }));
  }
  for (int i = 0; i < 100; ++i) ASSERT_EQ(in.SendFor(i, kWait), ChanStatus::kOk);
  groups.clear();  // the hundred still waiting are withdrawn
  // Destroying a group waits for its callback if that has fired, so the count is final: 100 sends
  // ran 100 of the 200 callbacks.
  EXPECT_EQ(ran.load(), 100);
  EXPECT_LE(pool.Threads(), 2u);
  EXPECT_EQ(in.TrySend(1), ChanStatus::kWouldBlock);
}

}  // namespace
}  // namespace platform
