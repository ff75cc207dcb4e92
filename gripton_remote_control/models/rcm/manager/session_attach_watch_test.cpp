#include "gripton_remote_control/models/rcm/manager/session_attach_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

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
  // The session leaves the list when its report is due; the report then
  // waits for a reader that never comes.
  const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (watch->Pending() != 0 && std::chrono::steady_clock::now() < due) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(watch->Pending(), 0u) << "the report never fell due";

  // Destroyed on a thread of its own, so that a destruction that waits for
  // the report fails here instead of hanging the test.
  std::promise<void> destroyed;
  auto ended = destroyed.get_future();
  std::thread([w = std::move(watch), d = std::move(destroyed)]() mutable {
    w.reset();
    d.set_value();
  }).detach();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "destruction waited for a report nobody reads";
  // The report ended with the watch: nothing reaches the reaper later.
  EXPECT_EQ(reaper.RecvFor(std::chrono::milliseconds(100)).status, platform::ChanStatus::kTimedOut);
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm
