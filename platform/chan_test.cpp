#include "platform/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/async_chan.h"
#include "platform/context.h"
#include "platform/work_pool.h"

namespace platform {

void PrintTo(ChanStatus s, std::ostream* os) { *os << ToString(s); }

namespace {

using namespace std::chrono_literals;

// Generous bound for waits that must succeed; a lost wake-up shows up as a
// time-out instead of a hung test.
constexpr auto kLong = 10s;

// Waits (bounded) until `pred` holds; for tests that need another thread to be
// parked in a queue before acting.
template <class Pred>
bool Eventually(Pred pred) {
  const auto end = Clock::now() + kLong;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  return pred();
}

// True when an operation is parked on the queue (senders or receivers).
template <class T>
bool Parked(const RecvChan<T>& ch, bool senders) {
  auto* core = ch.core();
  std::lock_guard lk(core->mu_);
  return !(senders ? core->sendq_ : core->recvq_).empty();
}

TEST(ChanTest, PingPongLosesNoWakeUp) {
  // Two threads bounce a counter through two unbuffered queues; every hand-off
  // parks one side, so a lost wake-up ends in a time-out.
  constexpr int kRounds = 20000;
  Chan<int> ping, pong;
  std::thread echo([&] {
    for (;;) {
      auto r = ping.RecvFor(kLong);
      if (!r) return;
      if (pong.SendFor(*r + 1, kLong) != ChanStatus::kOk) return;
    }
  });
  int v = 0;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(ping.SendFor(v, kLong), ChanStatus::kOk) << "round " << i;
    auto r = pong.RecvFor(kLong);
    ASSERT_TRUE(r.ok()) << "round " << i << ": " << ToString(r.status);
    v = *r;
  }
  EXPECT_EQ(v, kRounds);
  ping.Close();
  echo.join();
}

TEST(ChanTest, UnbufferedTryOpsNeedAWaitingPartner) {
  Chan<int> ch;
  EXPECT_EQ(ch.TryRecv().status, ChanStatus::kWouldBlock);
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kWouldBlock);

  // A sender that gave up must not be taken from afterwards.
  EXPECT_EQ(ch.SendFor(2, 1ms), ChanStatus::kTimedOut);
  EXPECT_EQ(ch.TryRecv().status, ChanStatus::kWouldBlock);
  // Nor a receiver that gave up be handed a value.
  EXPECT_EQ(ch.RecvFor(1ms).status, ChanStatus::kTimedOut);
  EXPECT_EQ(ch.TrySend(3), ChanStatus::kWouldBlock);

  // With a sender parked, TryRecv takes its value.
  std::thread sender([&] { EXPECT_EQ(ch.Send(42), ChanStatus::kOk); });
  ASSERT_TRUE(Eventually([&] { return Parked(ch, true); }));
  auto got = ch.TryRecv();
  ASSERT_TRUE(got.ok());
  sender.join();
  EXPECT_EQ(*got, 42);

  // With a receiver parked, TrySend hands the value over.
  std::optional<int> received;
  std::thread receiver([&] { received = ch.Recv().value; });
  ASSERT_TRUE(Eventually([&] { return Parked(ch, false); }));
  EXPECT_EQ(ch.TrySend(7), ChanStatus::kOk);
  receiver.join();
  EXPECT_EQ(received, 7);
}

TEST(ChanTest, MovesValuesWithoutCopying) {
  Chan<std::unique_ptr<std::string>> ch(1);
  ASSERT_EQ(ch.Send(std::make_unique<std::string>("x")), ChanStatus::kOk);
  auto r = ch.Recv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, "x");
}

TEST(ChanTest, BufferedKeepsOrderAndCapacity) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.TrySend(i), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(3), ChanStatus::kWouldBlock);
  EXPECT_EQ(ch.Len(), 3u);

  // A sender blocked on the full buffer moves in behind the taken value.
  std::thread sender([&] { EXPECT_EQ(ch.Send(3), ChanStatus::kOk); });
  EXPECT_EQ(*ch.Recv(), 0);
  sender.join();
  for (int want = 1; want <= 3; ++want) EXPECT_EQ(*ch.Recv(), want);
  EXPECT_EQ(ch.TryRecv().status, ChanStatus::kWouldBlock);
}

TEST(ChanTest, CloseWakesWaitersAndDrainsBuffer) {
  struct Case {
    const char* name;
    std::size_t cap;
    bool block_sender;  // park a sender (on a full buffer) instead of a receiver
  };
  const Case cases[] = {{"unbuffered receiver", 0, false},
                        {"buffered receiver", 2, false},
                        {"unbuffered sender", 0, true},
                        {"full buffer sender", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(c.cap);
    if (c.block_sender && c.cap > 0) {
      for (std::size_t i = 0; i < c.cap; ++i) ASSERT_EQ(ch.TrySend(100), ChanStatus::kOk);
    }
    ChanStatus status = ChanStatus::kOk;
    std::thread t([&] { status = c.block_sender ? ch.Send(1) : ch.Recv().status; });
    ASSERT_TRUE(Eventually([&] { return Parked(ch, c.block_sender); }));
    EXPECT_TRUE(ch.Close());
    t.join();
    EXPECT_EQ(status, ChanStatus::kClosed);
    EXPECT_FALSE(ch.Close());
    EXPECT_EQ(ch.Send(2), ChanStatus::kClosed);
    EXPECT_EQ(ch.TrySend(2), ChanStatus::kClosed);
    EXPECT_EQ(StatusError(ch.Send(2)).Message(), "send on closed channel");
    // What was buffered is still delivered, then receivers see kClosed.
    if (c.block_sender) {
      for (std::size_t i = 0; i < c.cap; ++i) EXPECT_EQ(*ch.Recv(), 100);
    }
    EXPECT_EQ(ch.Recv().status, ChanStatus::kClosed);
    EXPECT_EQ(ch.TryRecv().status, ChanStatus::kClosed);
  }
}

TEST(ChanTest, TimeoutAndCancelWakeBlockedOperations) {
  Chan<int> ch;
  EXPECT_EQ(ch.RecvFor(5ms).status, ChanStatus::kTimedOut);
  EXPECT_EQ(ch.SendFor(1, 5ms), ChanStatus::kTimedOut);
  EXPECT_EQ(ch.RecvUntil(Clock::now() - 1s).status, ChanStatus::kTimedOut);

  // Cancelling from another thread wakes a parked receiver and sender.
  for (bool send : {false, true}) {
    SCOPED_TRACE(send ? "send" : "recv");
    Context ctx = WithCancel(Context());
    ChanStatus status = ChanStatus::kOk;
    std::thread t([&] { status = send ? ch.Send(1, ctx) : ch.Recv(ctx).status; });
    ASSERT_TRUE(Eventually([&] { return Parked(ch, send); }));
    ctx.Cancel();
    t.join();
    EXPECT_EQ(status, ChanStatus::kCanceled);
    EXPECT_TRUE(StatusError(status, &ctx).Is(ErrCanceled()));
    // The abandoned operation left nothing behind.
    EXPECT_EQ(ch.TryRecv().status, ChanStatus::kWouldBlock);
    EXPECT_EQ(ch.TrySend(1), ChanStatus::kWouldBlock);
  }

  // A context deadline wakes them too, and a done context wins over a ready queue.
  Context timed = WithTimeout(Context(), 5ms);
  EXPECT_EQ(ch.Recv(timed).status, ChanStatus::kCanceled);
  EXPECT_TRUE(StatusError(ChanStatus::kCanceled, &timed).Is(ErrDeadlineExceeded()));
  Chan<int> ready(1);
  ASSERT_EQ(ready.TrySend(1), ChanStatus::kOk);
  EXPECT_EQ(ready.Recv(timed).status, ChanStatus::kCanceled);
  EXPECT_EQ(ready.Send(2, timed), ChanStatus::kCanceled);
  EXPECT_EQ(ready.Len(), 1u);
}

TEST(ChanTest, NilQueueIsNeverReady) {
  auto nil = Chan<int>::Nil();
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.TryRecv().status, ChanStatus::kWouldBlock);
  EXPECT_EQ(nil.RecvFor(1ms).status, ChanStatus::kTimedOut);
  EXPECT_EQ(nil.SendFor(1, 1ms), ChanStatus::kTimedOut);
  EXPECT_FALSE(nil.Close());

  Chan<int> ready(1);
  ASSERT_EQ(ready.TrySend(5), ChanStatus::kOk);
  std::optional<int> v;
  auto r = Select(RecvCase(nil), RecvCase(ready, &v));
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(v, 5);
}

// A handler takes every value at once, in order: what was buffered and the
// sender already waiting first, then each send, select and try-send; once it
// is cleared senders wait for a receiver again.
TEST(ChanTest, HandlerTakesEverySendAtOnce) {
  Chan<int> ch(2);
  ASSERT_EQ(ch.TrySend(1), ChanStatus::kOk);
  ASSERT_EQ(ch.TrySend(2), ChanStatus::kOk);
  std::thread waiting([&] { EXPECT_EQ(ch.SendFor(3, kLong), ChanStatus::kOk); });
  ASSERT_TRUE(Eventually([&] { return Parked(ch, true); }));
  std::vector<int> got;  // touched only under the queue's lock, or after the thread's join
  ch.Handle([&](int v) { got.push_back(v); });
  waiting.join();
  EXPECT_EQ(ch.TrySend(4), ChanStatus::kOk);
  EXPECT_EQ(ch.Send(5), ChanStatus::kOk);
  Chan<int> other;
  EXPECT_EQ(Select(SendCase(ch, 6), RecvCase(other)).index, 0);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ch.Len(), 0u);

  ch.Handle({});
  EXPECT_EQ(ch.TrySend(7), ChanStatus::kOk);  // into the buffer again
  EXPECT_EQ(ch.TrySend(8), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(9), ChanStatus::kWouldBlock);
  EXPECT_EQ(got.size(), 6u);
  ch.Close();
  ch.Handle([&](int v) { got.push_back(v); });  // the buffer still drains to it
  EXPECT_EQ(ch.TrySend(10), ChanStatus::kClosed);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Senders parked on the queue (for tests that line several up in order).
template <class T>
std::size_t ParkedSenders(const RecvChan<T>& ch) {
  auto* core = ch.core();
  std::lock_guard lk(core->mu_);
  return core->sendq_.size();
}

// An urgent sender waits ahead of the ordinary senders that came before it,
// behind earlier urgent ones; one that gives up leaves the rest in order, and
// a buffered value is not overtaken.
TEST(ChanTest, UrgentSendsGoAheadOfWaitingSenders) {
  Chan<int> ch(1);
  ASSERT_EQ(ch.TrySend(0), ChanStatus::kOk);  // buffered before everyone
  std::vector<std::thread> senders;
  auto park = [&](auto send) {
    const std::size_t before = ParkedSenders(ch);
    senders.emplace_back(send);
    ASSERT_TRUE(Eventually([&] { return ParkedSenders(ch) == before + 1; }));
  };
  const Context bg = Context::Background();
  park([&] { EXPECT_EQ(ch.SendFor(1, kLong), ChanStatus::kOk); });
  park([&] { EXPECT_EQ(ch.SendFor(2, kLong), ChanStatus::kOk); });
  park([&] { EXPECT_EQ(ch.SendUrgent(10, bg), ChanStatus::kOk); });
  park([&] { EXPECT_EQ(ch.SendFor(3, kLong), ChanStatus::kOk); });
  // The last urgent one gives up: the next urgent one takes its place.
  Context gaveUp = WithCancel(bg);
  park([&] { EXPECT_EQ(ch.SendUrgent(99, gaveUp), ChanStatus::kCanceled); });
  gaveUp.Cancel();
  ASSERT_TRUE(Eventually([&] { return ParkedSenders(ch) == 4; }));
  park([&] {
    SendCase urgent(ch, 11, true);
    Chan<int> never;
    EXPECT_EQ(SelectFor(kLong, urgent, RecvCase(never)).index, 0);
  });
  // An urgent select without a thread behind it queues the same way.
  WorkPool pool(1);
  AsyncGroup group(pool);
  int twelve = 12;
  Chan<bool> sent(1);
  const std::size_t before = ParkedSenders(ch);
  ASSERT_FALSE(group.Select({SelectCase{ch.core(), true, &twelve, true}},
                            [&](SelectResult r) { (void)sent.TrySend(r.status == ChanStatus::kOk); }));
  ASSERT_TRUE(Eventually([&] { return ParkedSenders(ch) == before + 1; }));
  std::vector<int> got;
  for (int i = 0; i < 7; ++i) {
    auto r = ch.RecvFor(kLong);
    ASSERT_TRUE(r) << i;
    got.push_back(*r);
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(got, (std::vector<int>{0, 10, 11, 12, 1, 2, 3}));
  auto ok = sent.RecvFor(kLong);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  group.Stop();
}

TEST(SelectTest, DefaultTimeoutAndReadyCases) {
  Chan<int> a, b;
  EXPECT_EQ(TrySelect(RecvCase(a), RecvCase(b)).status, ChanStatus::kWouldBlock);
  auto r = SelectFor(5ms, RecvCase(a), SendCase(b, 1));
  EXPECT_EQ(r.index, -1);
  EXPECT_EQ(r.status, ChanStatus::kTimedOut);

  // A send case fires when a receiver is parked; the value arrives intact.
  std::optional<int> got;
  std::thread receiver([&] { got = b.Recv().value; });
  ASSERT_TRUE(Eventually([&] { return Parked(b, false); }));
  auto sr = TrySelect(RecvCase(a), SendCase(b, 99));
  receiver.join();
  EXPECT_EQ(sr.index, 1);
  EXPECT_EQ(sr.status, ChanStatus::kOk);
  EXPECT_EQ(got, 99);

  // A closed queue makes its case fire with kClosed.
  Chan<std::string> c;
  c.Close();
  std::optional<std::string> s;
  r = Select(RecvCase(a), RecvCase(c, &s));
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(r.status, ChanStatus::kClosed);
  EXPECT_FALSE(s.has_value());
  r = Select(SendCase(c, std::string("x")));
  EXPECT_EQ(r.status, ChanStatus::kClosed);

  // A context's Done is an ordinary receive case.
  Context ctx = WithCancel(Context());
  ctx.Cancel();
  r = Select(RecvCase(a), RecvCase(ctx.Done()));
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(r.status, ChanStatus::kClosed);
}

TEST(SelectTest, TakesOnlyOneOfSeveralReadyValues) {
  // Two senders parked on two queues: a select takes exactly one value and
  // leaves the other sender waiting.
  for (int round = 0; round < 50; ++round) {
    Chan<int> a, b;
    std::atomic<int> sent{0};
    std::thread sa([&] {
      if (a.SendFor(1, kLong) == ChanStatus::kOk) ++sent;
    });
    std::thread sb([&] {
      if (b.SendFor(2, kLong) == ChanStatus::kOk) ++sent;
    });
    std::optional<int> va, vb;
    // Wait for both senders to park, without taking from either.
    ASSERT_TRUE(Eventually([&] { return Parked(a, true) && Parked(b, true); }));
    auto r = Select(RecvCase(a, &va), RecvCase(b, &vb));
    ASSERT_EQ(r.status, ChanStatus::kOk);
    EXPECT_NE(va.has_value(), vb.has_value());
    // The other sender is still there for the taking.
    auto rest = r.index == 0 ? b.RecvFor(kLong) : a.RecvFor(kLong);
    ASSERT_TRUE(rest.ok());
    sa.join();
    sb.join();
    EXPECT_EQ(sent.load(), 2);
  }
}

TEST(SelectTest, SendAndReceiveOnTheSameQueue) {
  Chan<int> ch;
  std::optional<int> got;
  std::thread partner([&] { EXPECT_EQ(ch.Send(5), ChanStatus::kOk); });
  auto r = SelectFor(kLong, RecvCase(ch, &got), SendCase(ch, 6));
  partner.join();
  ASSERT_EQ(r.index, 0);
  EXPECT_EQ(got, 5);
}

// Many selectors against many senders: every value sent is received exactly
// once, including when selects and sends keep timing out and retrying, which
// races the time-out against a hand-off.
class SelectStress : public ::testing::TestWithParam<bool> {};

TEST_P(SelectStress, EveryValueExactlyOnce) {
  const bool with_timeouts = GetParam();
  constexpr int kQueues = 4, kSenders = 4, kSelectors = 4, kPerSender = 3000;
  constexpr int kTotal = kSenders * kPerSender;
  std::vector<Chan<int>> queues;
  for (int i = 0; i < kQueues; ++i) queues.emplace_back(i % 2 ? 0 : 1);  // mixed unbuffered and one-slot
  Chan<int> out;  // selectors also offer received values here, via a send case
  std::vector<std::atomic<int>> seen(kTotal);
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};

  auto selector = [&] {
    int pending = -1;  // a value waiting to be offered on `out`
    while (!stop) {
      std::optional<int> v[kQueues];
      std::vector<RecvCase<int>> recvs;
      for (int i = 0; i < kQueues; ++i) recvs.emplace_back(queues[i], &v[i]);
      std::vector<SelectCase> cases(recvs.begin(), recvs.end());
      SendCase<int> offer(pending >= 0 ? out : Chan<int>::Nil(), pending);
      cases.push_back(offer);
      const auto deadline = Clock::now() + (with_timeouts ? 50us : 50ms);
      auto r = Select(cases, deadline);
      if (r.index < 0) continue;
      ASSERT_EQ(r.status, ChanStatus::kOk);
      if (r.index == kQueues) {
        pending = -1;
        continue;
      }
      int got = 0;
      for (int i = 0; i < kQueues; ++i) {
        if (v[i]) {
          ++got;
          // Odd values go round once more through `out`.
          if (*v[i] % 2 && pending < 0) {
            pending = *v[i];
          } else {
            seen[*v[i]]++;
            received++;
          }
        }
      }
      ASSERT_EQ(got, 1) << "one select took " << got << " values";
    }
    if (pending >= 0) {
      seen[pending]++;
      received++;
    }
  };
  auto out_reader = [&] {
    while (!stop) {
      auto r = out.RecvFor(with_timeouts ? 50us : 50ms);
      if (r) {
        seen[*r]++;
        received++;
      }
    }
  };
  auto sender = [&](int id) {
    for (int k = 0; k < kPerSender; ++k) {
      const int value = id * kPerSender + k;
      Chan<int>& q = queues[value % kQueues];
      if (with_timeouts) {
        while (q.SendFor(value, 20us) != ChanStatus::kOk) {
        }
      } else {
        ASSERT_EQ(q.SendFor(value, kLong), ChanStatus::kOk);
      }
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kSelectors; ++i) threads.emplace_back(selector);
  threads.emplace_back(out_reader);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) senders.emplace_back(sender, i);
  for (auto& t : senders) t.join();
  ASSERT_TRUE(Eventually([&] { return received.load() == kTotal; })) << received.load() << " of " << kTotal;
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(received.load(), kTotal);
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, SelectStress, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithTimeouts" : "Blocking"; });

}  // namespace
}  // namespace platform
