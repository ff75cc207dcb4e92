// What every device command dispatcher implements, and the one record all of
// them take their queues from.
#pragma once

#include <string>

#include "gripton_remote_control/models/rcm/types/commands.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "platform/chan.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm::device::command_dispatcher {

// A dispatcher uses Feedback, ServodriveToken where it needs it and its own
// pair of command queues; the rest stay nil.
struct ControlCommandDispatcherConfig {
  platform::RecvChan<types::ServodriveCommand> InCommands;
  platform::Chan<types::ServodriveCommand> OutCommands = platform::Chan<types::ServodriveCommand>::Nil();
  platform::Chan<types::Feedback> Feedback = platform::Chan<types::Feedback>::Nil();
  std::string ServodriveToken;
  platform::RecvChan<types::CheckerCommand> InCommandsChecker;
  platform::Chan<types::CheckerCommand> OutCommandsChecker = platform::Chan<types::CheckerCommand>::Nil();
  platform::RecvChan<types::SensorCommand> InCommandsSensor;
  platform::Chan<types::SensorCommand> OutCommandsSensor = platform::Chan<types::SensorCommand>::Nil();
  platform::RecvChan<types::LEDCommand> InCommandsLED;
  platform::Chan<types::LEDCommand> OutCommandsLED = platform::Chan<types::LEDCommand>::Nil();
};

class ControlCommandDispatcher {
 public:
  virtual ~ControlCommandDispatcher() = default;
  // Checks the queues it needs (an error and nothing started when one is
  // nil), otherwise starts the dispatcher's task and returns at once. The
  // object owns the task: destroying it stops and joins the task.
  virtual platform::Error DispatchCommand(const ControlCommandDispatcherConfig& cfg) = 0;
};

}  // namespace gripton_remote_control::models::rcm::device::command_dispatcher
