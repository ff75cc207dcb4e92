// Ending an owned thread from its owner's teardown.
#pragma once

#include <thread>

namespace platform {

// Joins `t`, unless this is `t` itself: an owner destroyed from its own
// task cannot join it, so that task is let go and ends by itself (it must hold
// nothing of the owner it still needs). Does nothing for an empty thread.
inline void JoinUnlessSelf(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace platform
