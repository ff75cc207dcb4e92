// Turns the connection events of the I2C adapter into "connected" and
// "disconnected" commands for every servo, the LED and the current sensor.
#pragma once

#include <map>
#include <string>
#include <thread>

#include "gripton_remote_control/models/rcm/types/commands.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm::device::feedback {

class PwmWatcher {
 public:
  PwmWatcher() = default;
  ~PwmWatcher();
  PwmWatcher(const PwmWatcher&) = delete;
  PwmWatcher& operator=(const PwmWatcher&) = delete;

  // Servo token -> the servo's command-dispatcher queue.
  std::map<std::string, platform::Chan<types::ServodriveCommand>> ServoDrives;
  platform::Chan<types::LEDCommand> LedChan = platform::Chan<types::LEDCommand>::Nil();
  platform::Chan<types::SensorCommand> SensorChan = platform::Chan<types::SensorCommand>::Nil();
  platform::RecvChan<types::Feedback> PwmEvents;

  // Starts the watcher's task.
  platform::Error ListenFeedback();

 private:
  void run(const platform::Context& ctx);
  void sendMessageToServo(std::string_view type, const platform::Context& ctx);

  platform::Context ctx_;
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm::device::feedback
