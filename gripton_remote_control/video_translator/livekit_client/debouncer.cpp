/*
 * Keeps one pending action and one deadline under a mutex. Call replaces both and wakes the timer
 * thread, which sleeps until the deadline passes and then runs the action. Stop empties the slot
 * and makes the thread return.
 */
#include "gripton_remote_control/video_translator/livekit_client/debouncer.h"
#include "platform/join_thread.h"

namespace gripton_remote_control::video_translator::livekit_client {

Debouncer::Debouncer(std::chrono::milliseconds delay) : delay_(delay), timer_([this] { Run(); }) {}

Debouncer::~Debouncer() {
  Stop();
  platform::JoinUnlessSelf(timer_);  // the last action may destroy its own debouncer
}

void Debouncer::Call(std::function<void()> action) {
  std::lock_guard g(mu_);
  if (stopped_) return;
  action_ = std::move(action);
  due_ = std::chrono::steady_clock::now() + delay_;
  cv_.notify_all();
}

void Debouncer::Stop() {
  std::lock_guard g(mu_);
  stopped_ = true;
  action_ = nullptr;
  cv_.notify_all();
}

void Debouncer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopped_ || action_; });
    if (stopped_) return;
    // With a 100 ms delay, calls at 0 and 60 ms give one run at about 160 ms.
    if (cv_.wait_until(lock, due_, [this] { return stopped_ || std::chrono::steady_clock::now() >= due_; })) {
      if (stopped_) return;
      auto action = std::move(action_);
      action_ = nullptr;
      // Runs unlocked, so the action may use Call or Stop itself without deadlocking on mu_.
      lock.unlock();
      action();
      lock.lock();
    }
  }
}

}  // namespace gripton_remote_control::video_translator::livekit_client
