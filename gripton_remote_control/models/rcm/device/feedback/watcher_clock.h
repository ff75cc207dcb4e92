// The waits of the over-current watcher (the countdown's ticks and the
// length of the emergency block), so tests can drive time by hand.
#pragma once

#include <chrono>

#include "platform/context.h"

namespace gripton_remote_control::models::rcm::device::feedback {

class WatcherClock {
 public:
  virtual ~WatcherClock() = default;
  // Waits `d`; false when `ctx` ended first.
  virtual bool Wait(const platform::Context& ctx, std::chrono::nanoseconds d) = 0;
};

// Real time.
WatcherClock& SystemWatcherClock();

}  // namespace gripton_remote_control::models::rcm::device::feedback
