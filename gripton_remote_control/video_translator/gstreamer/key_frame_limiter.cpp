#include "gripton_remote_control/video_translator/gstreamer/key_frame_limiter.h"

namespace gripton_remote_control::video_translator::gstreamer {

KeyFrameLimiter::Decision KeyFrameLimiter::Request(Time now) {
  if (!lastSent_ || now >= *lastSent_ + interval_) {
    // Also answers a deferred request whose timer has not run yet.
    lastSent_ = now;
    deferred_ = false;
    return {.sendNow = true};
  }
  if (deferred_) return {};  // the key frame at the interval's end answers this one too
  deferred_ = true;
  return {.dueAt = *lastSent_ + interval_};
}

bool KeyFrameLimiter::Due(Time now) {
  if (!deferred_) return false;
  deferred_ = false;
  lastSent_ = now;
  return true;
}

}  // namespace gripton_remote_control::video_translator::gstreamer
