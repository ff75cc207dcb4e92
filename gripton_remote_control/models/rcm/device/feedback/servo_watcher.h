// The servo watcher: turns each servo's motion events into LED commands, so
// that the LED shows what the servos do. One listener task per servo.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gripton_remote_control/models/rcm/types/commands.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "gripton_remote_control/models/rcm/types/service_message.h"
#include "platform/chan.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::device::feedback {

class ServoWatcher {
 public:
  // `sdFeedback`: each servo's token and the receiving end of its
  // servo-watcher queue; fixed from here on.
  ServoWatcher(platform::Chan<types::LEDCommand> ledChan,
               std::map<std::string, platform::RecvChan<types::Feedback>> sdFeedback);
  // Stops and joins the listeners.
  ~ServoWatcher();
  ServoWatcher(const ServoWatcher&) = delete;
  ServoWatcher& operator=(const ServoWatcher&) = delete;

  // Starts one listener per servo (once).
  void ListenFeedback();

  // Whether the servo's last motion event was "ANGLE_OUT_OF_RANGE".
  bool IsSDOverRange(const std::string& token) const;

  // Left empty: the watcher registers with no fan-out.
  types::BasicFeedbackClient BasicFeedbackClient;

 private:
  void listen(const platform::Context& ctx, const std::string& token, platform::RecvChan<types::Feedback> in,
              std::atomic<bool>& overRange);

  platform::Chan<types::LEDCommand> LedChan;
  const std::map<std::string, platform::RecvChan<types::Feedback>> SDFeedback;
  // One flag per servo, each written only by that servo's listener.
  std::map<std::string, std::unique_ptr<std::atomic<bool>>> isSDOverRange_;

  platform::Context ctx_ = platform::WithCancel(platform::Context::Background());
  std::vector<std::thread> listeners_;
};

}  // namespace gripton_remote_control::models::rcm::device::feedback
