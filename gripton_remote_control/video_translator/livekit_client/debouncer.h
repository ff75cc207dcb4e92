// Runs the last action of a burst a fixed time after the last request, on a
// timer task the debouncer owns. Each request cancels the action still
// waiting and schedules its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace gripton_remote_control::video_translator::livekit_client {

class Debouncer {
 public:
  explicit Debouncer(std::chrono::milliseconds delay);
  // Stops the timer task; a waiting action is dropped, a running one finishes.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void Call(std::function<void()> action);
  // Drops the waiting action and ends the timer task; later calls do nothing.
  void Stop();

 private:
  void Run();

  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> action_;  // guarded by mu_
  std::chrono::steady_clock::time_point due_;
  bool stopped_ = false;
  std::thread timer_;
};

}  // namespace gripton_remote_control::video_translator::livekit_client
