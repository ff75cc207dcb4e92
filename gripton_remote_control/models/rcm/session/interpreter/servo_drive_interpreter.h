// The servo-drive interpreter: turns the control events of one servo of one
// session into commands on the servo's dispatcher queue, applying the
// two-button rules of manual control (the opposite direction while rotating
// holds the servo, releasing one of two held directions rotates toward the
// other, single steps and calibration while rotating are dropped). Shared by
// the web and the gamepad sessions.
#pragma once

#include <memory>

#include "gripton_remote_control/models/rcm/session/contract/contract.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::session::interpreter {

using contract::ControlDeviceEventInterpreterConfig;
using types::ControlDeviceEvent;
using types::ServodriveCommand;

// The state machine alone: what one event makes of the previous event P and
// the last command sent L.
class ServoDriveRules {
 public:
  // The command to send for `e`, or nothing when `e` is dropped; updates the
  // state accordingly. Commands carry `servoToken` and `sessionToken`.
  std::optional<ServodriveCommand> Next(const ControlDeviceEvent& e, const std::string& servoToken,
                                        const std::string& sessionToken);
  // The "STOP" that ends the servo's motion at the session's end.
  ServodriveCommand Stop(const std::string& servoToken, const std::string& sessionToken);

  const ControlDeviceEvent& prevEvent() const { return prevEvent_; }
  const ServodriveCommand& command() const { return command_; }

 private:
  ControlDeviceEvent prevEvent_;
  ServodriveCommand command_;
};

class ServoDriveInterpreter final : public contract::ControlDeviceEventInterpreter {
 public:
  ServoDriveInterpreter() = default;
  // Stops the task and waits for a callback of it that runs.
  ~ServoDriveInterpreter() override;
  ServoDriveInterpreter(const ServoDriveInterpreter&) = delete;
  ServoDriveInterpreter& operator=(const ServoDriveInterpreter&) = delete;

  // Needs Commands, DeviceEvents, Feedback, SessionManager and ServiceMessage;
  // called once.
  platform::Error ListenControlDeviceEvents(const ControlDeviceEventInterpreterConfig& cfg) override;
  contract::Ended Done() const override { return ended_.Done(); }
  platform::Error Wake() override;
  // An idle interpreter starts its task, which then takes "DESTROY" and sends
  // the servo its "STOP" (false). Only when no task can be started is it
  // retired here (true), its "STOP" sent if the dispatcher takes it at once.
  bool RetireIfIdle(platform::Clock::time_point deadline) override;

 private:
  // The task: callbacks on the shared session pool, no thread of its own.
  class Task;
  platform::Error startTask();

  ControlDeviceEventInterpreterConfig cfg_;
  ServoDriveRules rules_;  // for a retirement without a task
  const platform::Context ended_ = platform::WithCancel(platform::Context::Background());
  contract::TaskStart start_;
  bool configured_ = false;
  std::shared_ptr<Task> task_;  // set once by start_
};

std::shared_ptr<ServoDriveInterpreter> NewServoDriveInterpreter();

}  // namespace gripton_remote_control::models::rcm::session::interpreter
