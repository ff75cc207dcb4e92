// The rate limit on key frames that receivers force: at most one forced key
// frame per interval. A request inside the interval is not dropped but
// deferred to the interval's end, where one key frame answers every request
// that came meanwhile; so no request waits longer than one interval. Times
// are readings of one monotonic clock; the caller owns the timer.
#pragma once

#include <chrono>
#include <optional>

namespace gripton_remote_control::video_translator::gstreamer {

class KeyFrameLimiter {
 public:
  using Time = std::chrono::nanoseconds;  // a reading of the caller's monotonic clock

  explicit KeyFrameLimiter(Time interval) : interval_(interval) {}

  struct Decision {
    bool sendNow = false;  // ask the encoder for a key frame now
    // Set when the request was deferred and no timer runs for it yet: call
    // Due at this time (a timer set earlier is obsolete).
    std::optional<Time> dueAt;
  };
  Decision Request(Time now);
  // The deferred request's timer fired: true when the encoder is to be asked
  // now; false when nothing is deferred any more (a later request came
  // after the interval and was sent at once).
  bool Due(Time now);

 private:
  const Time interval_;
  std::optional<Time> lastSent_;
  bool deferred_ = false;
};

}  // namespace gripton_remote_control::video_translator::gstreamer
