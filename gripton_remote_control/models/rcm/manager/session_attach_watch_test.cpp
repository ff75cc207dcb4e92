#include "gripton_remote_control/models/rcm/manager/session_attach_watch.h"

#include <gtest/gtest.h>

namespace gripton_remote_control::models::rcm {
namespace {

TEST(SessionAttachWatch, ReportsOnlySessionsThatNoSocketReached) {
  platform::Chan<types::ServiceMessage> reaper;
  SessionAttachWatch watch(reaper, std::chrono::milliseconds(20));
  watch.Opened("idle");
  watch.Opened("used");
  watch.Attached("used");
  auto m = reaper.RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body.Signal, "ERR_WS_UNAVAILABLE");
  EXPECT_EQ(m->Body.SessionToken, "idle");
  // Reported once; the attached one never.
  EXPECT_EQ(reaper.RecvFor(std::chrono::milliseconds(100)).status, platform::ChanStatus::kTimedOut);
}

TEST(SessionAttachWatch, DestructionEndsAPendingReport) {
  platform::Chan<types::ServiceMessage> reaper;  // nobody reads it
  auto watch = std::make_unique<SessionAttachWatch>(reaper, std::chrono::milliseconds(1));
  watch->Opened("idle");
  watch.reset();
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm
