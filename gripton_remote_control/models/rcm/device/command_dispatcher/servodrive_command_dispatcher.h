// The command dispatcher of one servo: merges the commands that every session,
// the watchers and the manager send to the servo, and passes what is left on
// through the rotation limiter to the servo's executor.
#pragma once

#include <map>
#include <string>
#include <thread>
#include <utility>

#include "gripton_remote_control/models/rcm/device/command_dispatcher/contract.h"
#include "gripton_remote_control/models/rcm/device/servodrive_dispatcher/servodrive_dispatcher.h"
#include "gripton_remote_control/models/rcm/types/commands.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "platform/chan.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::device::command_dispatcher {

class ServodriveCommandDispatcher final : public ControlCommandDispatcher {
 public:
  // `limiter`: where forwarded commands go; null means the process-wide one,
  // made on the first forward.
  explicit ServodriveCommandDispatcher(servodrive_dispatcher::ServodriveDispatcher* limiter = nullptr);
  // Stops and joins the task.
  ~ServodriveCommandDispatcher() override;
  ServodriveCommandDispatcher(const ServodriveCommandDispatcher&) = delete;
  ServodriveCommandDispatcher& operator=(const ServodriveCommandDispatcher&) = delete;

  // Needs InCommands, OutCommands and Feedback; starts the task (a running
  // one is stopped first) with an empty history.
  platform::Error DispatchCommand(const ControlCommandDispatcherConfig& cfg) override;

  // Decides one input against the history and records it: the result, which
  // becomes the previous output, and whether to forward it. Used by the task.
  std::pair<types::ServodriveCommand, bool> getOutCommand(const types::ServodriveCommand& in);

 private:
  std::pair<types::ServodriveCommand, bool> analysisStop(const types::ServodriveCommand& in);
  void run(const platform::Context& ctx);
  void sendError(const platform::Context& ctx, std::string text);
  void stop();

  servodrive_dispatcher::ServodriveDispatcher* limiter_;

  platform::RecvChan<types::ServodriveCommand> in_;
  platform::Chan<types::ServodriveCommand> out_ = platform::Chan<types::ServodriveCommand>::Nil();
  platform::Chan<types::Feedback> feedback_ = platform::Chan<types::Feedback>::Nil();

  // The task's own state.
  types::ServodriveCommand prevOutCommand_;
  // The last input of each session token, kept only while it is a "BLOCK" or
  // a "ROTATE": no other entry can change a decision, and dropping the rest
  // keeps the table as small as the sessions that hold the servo.
  std::map<std::string, types::ServodriveCommand> prevInCommand_;
  std::string servoDriveToken_;

  platform::Context ctx_;
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm::device::command_dispatcher
