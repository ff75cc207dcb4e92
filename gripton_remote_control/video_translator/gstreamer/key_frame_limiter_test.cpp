#include "gripton_remote_control/video_translator/gstreamer/key_frame_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "gripton_remote_control/video_translator/gstreamer/pipeline.h"

namespace gripton_remote_control::video_translator::gstreamer {
namespace {

using std::chrono::milliseconds;

// Runs the limiter on a simulated clock: requests at the given times, the
// deferred request's timer firing at the time the limiter asked for (a
// timer set later replaces the earlier one). The times, in ms, at which a
// key frame was asked for.
std::vector<int> ForcedKeyFrames(const std::vector<int>& requests, milliseconds interval = kKeyFrameInterval) {
  KeyFrameLimiter limiter(interval);
  std::optional<int> timer;
  std::vector<int> sent;
  size_t next = 0;
  for (int guard = 0; guard < 10000 && (next < requests.size() || timer); ++guard) {
    // A timer due at the same time as a request runs first.
    if (timer && (next == requests.size() || *timer <= requests[next])) {
      const int now = *timer;
      timer.reset();
      if (limiter.Due(milliseconds(now))) sent.push_back(now);
      continue;
    }
    const int now = requests[next++];
    const auto d = limiter.Request(milliseconds(now));
    if (d.sendNow) sent.push_back(now);
    if (d.dueAt) timer = int(std::chrono::duration_cast<milliseconds>(*d.dueAt).count());
  }
  return sent;
}

TEST(KeyFrameLimiter, EveryRequestIsAnsweredByTheEndOfItsInterval) {
  const struct {
    const char* what;
    std::vector<int> requests;
    std::vector<int> forced;
  } cases[] = {
      {"one request", {1000}, {1000}},
      {"requests an interval apart", {0, 300, 700}, {0, 300, 700}},
      {"one inside the interval waits for its end", {0, 120}, {0, 300}},
      {"several inside share the key frame at its end", {0, 10, 50, 299}, {0, 300}},
      {"a request inside the deferred one's interval waits for the next end", {0, 100, 350}, {0, 300, 600}},
      {"after a quiet interval the next one goes at once", {0, 100, 900, 950}, {0, 300, 900, 1200}},
      {"each deferred key frame opens the next interval", {0, 250, 310, 620}, {0, 300, 600, 900}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ForcedKeyFrames(c.requests), c.forced) << c.what;
  }
}

// A viewer that asks every 20 ms for two seconds: one key frame per interval,
// and none of its requests waits longer than the interval.
TEST(KeyFrameLimiter, AFloodIsAnsweredOncePerInterval) {
  std::vector<int> requests;
  for (int t = 0; t < 2000; t += 20) requests.push_back(t);
  const auto forced = ForcedKeyFrames(requests);
  EXPECT_EQ(forced, (std::vector<int>{0, 300, 600, 900, 1200, 1500, 1800, 2100}));
  for (int r : requests) {
    auto answer = std::lower_bound(forced.begin(), forced.end(), r);
    ASSERT_NE(answer, forced.end()) << r;
    EXPECT_LE(*answer - r, 300) << r;
  }
}

TEST(KeyFrameLimiter, ALateTimerFindsTheRequestAnsweredAlready) {
  KeyFrameLimiter limiter(kKeyFrameInterval);
  EXPECT_TRUE(limiter.Request(milliseconds(0)).sendNow);
  auto deferred = limiter.Request(milliseconds(100));
  EXPECT_FALSE(deferred.sendNow);
  ASSERT_TRUE(deferred.dueAt);
  EXPECT_EQ(*deferred.dueAt, milliseconds(300));
  // A request after the interval, before the timer ran, is sent at once and
  // answers the deferred one.
  EXPECT_TRUE(limiter.Request(milliseconds(320)).sendNow);
  EXPECT_FALSE(limiter.Due(milliseconds(330)));
  // A second request inside the deferral asks for no further timer.
  auto again = limiter.Request(milliseconds(400));
  ASSERT_TRUE(again.dueAt);
  EXPECT_EQ(*again.dueAt, milliseconds(620));
  EXPECT_FALSE(limiter.Request(milliseconds(500)).dueAt);
  EXPECT_TRUE(limiter.Due(milliseconds(620)));
  EXPECT_FALSE(limiter.Due(milliseconds(621)));
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::gstreamer
