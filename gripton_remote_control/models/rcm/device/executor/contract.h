// What every device command executor implements, and the one record all of
// them take their queues and context from.
#pragma once

#include "gripton_remote_control/models/rcm/config/config.h"
#include "gripton_remote_control/models/rcm/types/commands.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "platform/chan.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm::device::executor {

struct ControlCommandExecutorConfig {
  platform::RecvChan<types::ServodriveCommand> InCommands;
  platform::Chan<types::Feedback> Feedback = platform::Chan<types::Feedback>::Nil();
  // A copy of the servo's wiring.
  config::ServoDriveConfig ContextCfg;
  platform::RecvChan<types::CheckerCommand> InCommandsPWM;
  platform::RecvChan<types::SensorCommand> InCommandsSensor;
  config::SensorConfig SensorContext;
  platform::RecvChan<types::LEDCommand> InCommandsLED;
  config::LEDConfig LEDContext;
};

class ControlCommandExecutor {
 public:
  virtual ~ControlCommandExecutor() = default;
  // Checks the queues it needs (an error and nothing started when one is
  // nil), otherwise starts the executor's task and returns at once. The
  // object owns the task: destroying it stops and joins the task.
  virtual platform::Error ExecuteCommands(const ControlCommandExecutorConfig& cfg) = 0;
};

}  // namespace gripton_remote_control::models::rcm::device::executor
