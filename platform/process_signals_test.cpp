#include "platform/process_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace platform {
namespace {

// Each case runs in a process of its own (one CTest test per case), so the
// hub a case starts is not seen by the others.

TEST(ProcessSignalHub, RefusedWhileTheSignalsAreNotBlocked) {
  sigset_t none;
  sigemptyset(&none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);
  auto hub = ProcessSignalHub();
  ASSERT_FALSE(hub);
  EXPECT_NE(hub.error().Message().find("not blocked"), std::string::npos) << hub.error().Message();
}

TEST(ProcessSignalHub, OneHubDeliversTheTerminationSignals) {
  ASSERT_FALSE(BlockTerminationSignals());
  auto hub = ProcessSignalHub();
  ASSERT_TRUE(hub) << hub.error().Message();
  auto again = ProcessSignalHub();
  ASSERT_TRUE(again);
  EXPECT_EQ(*hub, *again);

  Chan<int> got(4);
  auto id = (*hub)->Subscribe(TerminationSignals(), got);
  ASSERT_TRUE(id);
  for (int s : {SIGHUP, SIGTERM}) {
    ASSERT_EQ(::kill(::getpid(), s), 0);
    auto r = got.RecvFor(std::chrono::seconds(10));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, s);
  }
  (*hub)->Unsubscribe(*id);
}

}  // namespace
}  // namespace platform
