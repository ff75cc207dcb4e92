// The remote-control manager's settings updates and local Python runs: the
// settings updates store new settings in "conf.ini" and tell the system
// feedback clients (and, for the gamepad, the gamepad watcher) about them;
// the Python runs run and stop a program from the web page with the
// manager's one native runner.
//
// None of them takes the manager's lock.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "gripton_remote_control/models/rcm/types/service_message.h"
#include "gripton_remote_control/program_handler/python/native_python.h"
#include "gripton_remote_control/program_handler/types/program_types.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::remote_control {

namespace ct = app_context::context_types;
namespace rcm_types = models::rcm::types;

inline constexpr std::string_view EventGTDeviceConfigUpdate = "GT_DEVICE_CONFIG_UPDATE";
inline constexpr std::string_view EventSettingUpdate = "SETTING_UPDATE";
inline constexpr std::string_view EventGamepadChangeAlias = "GAMEPAD_CHANGE_ALIAS";

// The manager's parts the updates talk to.
struct SettingsLinks {
  // The manager's context: its end (shutdown) ends a wait for a hand-off.
  platform::Context Ctx;
  // The system-events queue; each event waits until the fan-out takes it.
  platform::Chan<rcm_types::Feedback> SystemEvents = platform::Chan<rcm_types::Feedback>::Nil();
  // The gamepad watcher's control queue; taken at its next poll.
  platform::Chan<rcm_types::ServiceMessage> GamepadServiceMessage =
      platform::Chan<rcm_types::ServiceMessage>::Nil();
  // `Update` of the mode "PROGRAMMING" with a programming context whose
  // execute time-out is the given decimal text.
  std::function<platform::Error(std::string executeTimeout)> UpdateProgrammingTimeout;
};

class SettingsUpdates {
 public:
  SettingsUpdates(app_context::AppContext& config, SettingsLinks links)
      : config_(config), links_(std::move(links)) {}

  // Each failure is logged and returned, and then nothing is sent.
  platform::Error UpdateGTDeviceConfig(const ct::GTDeviceConfig& config);
  platform::Error UpdateUserSettings(const ct::UserSettings& settings);
  platform::Error UpdateGamepadSettings(const ct::GamePadConfig& config);

 private:
  void send(rcm_types::Feedback event);

  app_context::AppContext& config_;
  SettingsLinks links_;
};

// "/handle_python": decodes the body ({"id", "code"}) and runs the code with
// `runner` under `ctx`; the result's language is "Python".
std::expected<program_handler::ProgramResultMessageFromDevice, platform::Error> HandleProgramPython(
    const platform::Context& ctx, program_handler::python::NativePython& runner, std::string_view body);

// "/python/stop": asks the runner's current run to stop.
platform::Error StopPythonProgram(program_handler::python::NativePython& runner);

}  // namespace gripton_remote_control::remote_control
