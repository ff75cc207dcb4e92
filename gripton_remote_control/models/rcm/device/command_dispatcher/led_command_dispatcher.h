// The LED's command dispatcher: remembers the latest wish of every sender (the
// servo watcher's listeners, the over-current and PWM watchers) and passes on
// only the wish of highest priority, and only when it changes what is shown.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gripton_remote_control/models/rcm/device/command_dispatcher/contract.h"
#include "gripton_remote_control/models/rcm/types/commands.h"
#include "platform/chan.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::device::command_dispatcher {

class LEDCommandDispatcher final : public ControlCommandDispatcher {
 public:
  LEDCommandDispatcher() { initMapPriority(); }
  // Stops and joins the task.
  ~LEDCommandDispatcher() override;
  LEDCommandDispatcher(const LEDCommandDispatcher&) = delete;
  LEDCommandDispatcher& operator=(const LEDCommandDispatcher&) = delete;

  // Needs InCommandsLED, OutCommandsLED and Feedback; starts the task.
  platform::Error DispatchCommand(const ControlCommandDispatcherConfig& cfg) override;

  // The priority decision: the wish to pass on and whether to pass it on.
  // Used by the task.
  std::pair<types::LEDCommand, bool> analysisCommand(const types::LEDCommand& in);

 private:
  void initMapPriority();
  int8_t priority(const types::LEDCommand& c) const;
  void run(const platform::Context& ctx);
  void stop();

  platform::RecvChan<types::LEDCommand> in_;
  platform::Chan<types::LEDCommand> out_ = platform::Chan<types::LEDCommand>::Nil();
  platform::Chan<types::Feedback> feedback_ = platform::Chan<types::Feedback>::Nil();

  // The task's own state. The five prioritised wishes (token empty).
  std::vector<std::pair<types::LEDCommand, int8_t>> mapPriority_;
  std::map<std::string, types::LEDCommand> mapPrevCommand_;
  types::LEDCommand executingCommand_;

  platform::Context ctx_;
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm::device::command_dispatcher
