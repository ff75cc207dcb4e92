// Test support: the over-current watcher's waits on a clock that moves only
// when the test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <variant>
#include <vector>

#include "gripton_remote_control/models/rcm/device/feedback/watcher_clock.h"
#include "platform/chan.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::device::feedback::testing {

// Time that moves only when the test says so.
class ManualClock final : public WatcherClock {
 public:
  bool Wait(const platform::Context& ctx, std::chrono::nanoseconds d) override {
    platform::Chan<std::monostate> fired(1);
    {
      std::lock_guard lk(mu_);
      waiters_.push_back({now_ + d, fired});
      cv_.notify_all();
    }
    platform::RecvCase done(ctx.Done());
    platform::RecvCase wake(fired);
    const bool ok = platform::Select(done, wake).index == 1;
    std::lock_guard lk(mu_);
    std::erase_if(waiters_, [&](const W& w) { return w.fired == fired; });
    cv_.notify_all();
    return ok;
  }
  // Waits until `n` waits are in progress.
  bool AwaitWaiters(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return waiters_.size() == n; });
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
    for (auto& w : waiters_) {
      if (w.deadline <= now_) w.fired.TrySend({});
    }
  }

 private:
  struct W {
    std::chrono::nanoseconds deadline;
    platform::Chan<std::monostate> fired;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds now_{0};
  std::vector<W> waiters_;
};

}  // namespace gripton_remote_control::models::rcm::device::feedback::testing
