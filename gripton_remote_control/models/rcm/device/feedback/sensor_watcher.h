// The over-current watcher: counts down while the current stays above the
// allowed level, switches every servo off when the countdown runs out and
// blocks servo commands for a while; enables and disables the servos as the
// power unit comes and goes, and tells the LED.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/models/rcm/device/feedback/watcher_clock.h"
#include "gripton_remote_control/models/rcm/types/commands.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "gripton_remote_control/models/rcm/types/service_message.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm::device::feedback {

class SensorWatcher {
 public:
  // `blocks`: the action blocks to set (the process-wide ones when null);
  // `clock`: the watcher's waits (real time when null).
  explicit SensorWatcher(app_context::context_types::BlockAction* blocks = nullptr, WatcherClock* clock = nullptr);
  // Stops the task, the countdown and the pending release of the block.
  ~SensorWatcher();
  SensorWatcher(const SensorWatcher&) = delete;
  SensorWatcher& operator=(const SensorWatcher&) = delete;

  // Only Feedback is used: the sensor's fan-out delivers its events there.
  types::BasicFeedbackClient Client;
  // Servo token -> the servo's command-dispatcher queue.
  std::map<std::string, platform::Chan<types::ServodriveCommand>> ServoDrives;
  platform::Chan<types::LEDCommand> LedChan = platform::Chan<types::LEDCommand>::Nil();
  std::chrono::seconds TimerNormalizeServodrive{0};
  std::chrono::seconds ExsessCurrentTimeout{0};
  platform::Chan<types::Feedback> SystemEvents = platform::Chan<types::Feedback>::Nil();
  // Called after every emergency stop, once the block is set: ends the user
  // programs, which drive the hardware past the servo queues. It must not
  // wait for them. None: nothing more is done.
  std::function<void()> EndUserPrograms;

  // Starts the watcher's task.
  platform::Error ListenFeedback();

 private:
  void run(const platform::Context& ctx);
  void startTimer(const platform::Context& ctx);
  void countdown(uint64_t generation, platform::Context countdownCtx, platform::Context ctx);
  // Called with mu_ held: cancels the countdown (it reports nothing more).
  void resetTimerLocked();
  void noExcess(const platform::Context& ctx);
  platform::Error stopAllServodrives(const platform::Context& ctx);
  void blockAction(const platform::Context& ctx);
  void sendToServos(std::string_view type, bool emergency, const platform::Context& ctx);
  void sendSystemEvent(std::string_view event, std::chrono::seconds timer, const platform::Context& ctx);
  void sendLedCommand(std::string_view type, const drivers::led::light_measurement::Color& color,
                      const std::string& token, const platform::Context& ctx);

  app_context::context_types::BlockAction& blocks_;
  WatcherClock& clock_;

  std::mutex mu_;
  bool isExsessCurrent_ = false;           // guarded by mu_
  int64_t timerCounter_ = 0;               // guarded by mu_
  uint64_t countdownGeneration_ = 0;       // guarded by mu_
  bool excessLeftSilently_ = false;        // guarded by mu_: the excess ended without "NO_EXCESS"
  bool runOutDone_ = false;                // guarded by mu_
  platform::Context countdownCtx_;         // guarded by mu_
  std::thread countdown_;                  // started and joined by the task
  uint64_t blockGeneration_ = 0;           // guarded by mu_
  platform::Context releaseCtx_;           // guarded by mu_
  std::thread release_;                    // guarded by mu_

  platform::Context ctx_;
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm::device::feedback
