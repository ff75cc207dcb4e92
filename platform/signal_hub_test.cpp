#include "platform/signal_hub.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = 10s;

// Blocks SIGUSR1/SIGUSR2 in the test's thread (no other thread of the test
// process takes them: the library's own threads block every signal), and
// restores the mask afterwards.
class SignalHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pthread_sigmask(SIG_SETMASK, nullptr, &old_mask_);
    ASSERT_FALSE(BlockSignals({SIGUSR1, SIGUSR2}));
    ASSERT_FALSE(hub_.Start());
  }
  void TearDown() override {
    hub_.Stop();
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  static void Raise(int sig) { ASSERT_EQ(::kill(::getpid(), sig), 0); }

  sigset_t old_mask_;
  SignalHub hub_{{SIGUSR1, SIGUSR2}};
};

TEST_F(SignalHubTest, DeliversToEverySubscriberUntilUnsubscribed) {
  Chan<int> a(4), b(4), usr2(4);
  auto sub_a = hub_.Subscribe({SIGUSR1}, a);
  auto sub_b = hub_.Subscribe({SIGUSR1}, [&](int s) { b.TrySend(s); });
  auto sub_usr2 = hub_.Subscribe({SIGUSR2}, usr2);
  ASSERT_TRUE(sub_a && sub_b && sub_usr2);

  Raise(SIGUSR1);
  EXPECT_EQ(*a.RecvFor(kLong), SIGUSR1);
  EXPECT_EQ(*b.RecvFor(kLong), SIGUSR1);

  hub_.Unsubscribe(*sub_a);
  Raise(SIGUSR1);
  EXPECT_EQ(*b.RecvFor(kLong), SIGUSR1);
  // Signals are handed out one at a time: once SIGUSR2 has arrived, the
  // SIGUSR1 before it has been handed to everyone it will ever reach.
  Raise(SIGUSR2);
  EXPECT_EQ(*usr2.RecvFor(kLong), SIGUSR2);
  EXPECT_EQ(a.TryRecv().status, ChanStatus::kWouldBlock);
  EXPECT_EQ(b.TryRecv().status, ChanStatus::kWouldBlock) << "SIGUSR2 went to a SIGUSR1 subscriber";
}

TEST_F(SignalHubTest, UnsubscribeFromItsOwnHandler) {
  Chan<int> got(4);
  Chan<SignalHub::SubscriptionId> id_ch(1);
  auto sub = hub_.Subscribe({SIGUSR1}, [&](int s) {
    auto mine = id_ch.TryRecv();
    if (mine) hub_.Unsubscribe(*mine);
    got.TrySend(s);
  });
  ASSERT_TRUE(sub);
  ASSERT_EQ(id_ch.TrySend(*sub), ChanStatus::kOk);
  Raise(SIGUSR1);
  EXPECT_EQ(*got.RecvFor(kLong), SIGUSR1);
  Chan<int> witness(4);
  ASSERT_TRUE(hub_.Subscribe({SIGUSR1}, witness));
  Raise(SIGUSR1);
  EXPECT_EQ(*witness.RecvFor(kLong), SIGUSR1);
  EXPECT_EQ(got.TryRecv().status, ChanStatus::kWouldBlock);
}

TEST_F(SignalHubTest, RejectsSignalsItDoesNotTake) {
  auto sub = hub_.Subscribe({SIGUSR1, SIGTERM}, [](int) {});
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Message(), "signal hub: signal 15 is not handled");
}

TEST_F(SignalHubTest, StopEndsDeliveryAndIsIdempotent) {
  Chan<int> got(4);
  ASSERT_TRUE(hub_.Subscribe({SIGUSR2}, got));
  hub_.Stop();
  hub_.Stop();
  Raise(SIGUSR2);
  EXPECT_EQ(got.TryRecv().status, ChanStatus::kWouldBlock);
  // The signal stays pending, blocked; take it so restoring the mask is safe.
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  const timespec wait{10, 0};
  EXPECT_EQ(sigtimedwait(&usr2, nullptr, &wait), SIGUSR2);
}

}  // namespace
}  // namespace platform
