// The settings updates and the local Python runs: thin delegations to the
// remote-control operations, with the manager's queues and runner.
#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/models/rcm/manager/manager.h"
#include "gripton_remote_control/models/scm/scm.h"
#include "gripton_remote_control/remote_control/settings_updates.h"

namespace gripton_remote_control::models::rcm {
namespace {

namespace ct = app_context::context_types;

// A queue that nobody reads (no device workers, no gamepad watcher) stays
// nil, and a send on it would hold the request until shutdown: a closed
// queue takes its place, so the announcement is dropped at once.
template <class T>
platform::Chan<T> OrClosed(platform::Chan<T> queue) {
  if (!queue.IsNil()) return queue;
  platform::Chan<T> closed;
  closed.Close();
  return closed;
}

// The queues are set by InitDevice, which start-up runs before the routes
// serve; they are read without the manager lock.
remote_control::SettingsUpdates Updates(const platform::Context& ctx, platform::Chan<types::Feedback> events,
                                               platform::Chan<types::ServiceMessage> gamepad) {
  remote_control::SettingsLinks links;
  links.Ctx = ctx;
  links.SystemEvents = OrClosed(std::move(events));
  links.GamepadServiceMessage = OrClosed(std::move(gamepad));
  // The next "PROGRAMMING_ENABLE" carries the new time-out.
  links.UpdateProgrammingTimeout = [](std::string executeTimeout) {
    return scm::GetSCM().Update(scm::PROGRAMMING, scm::ProgrammingContext{std::move(executeTimeout)});
  };
  return remote_control::SettingsUpdates(app_context::GetContext(), std::move(links));
}

}  // namespace

platform::Error remoteControlManager::UpdateGTDeviceConfig(const ct::GTDeviceConfig& config) {
  return Updates(ctx_, systemEvents_, gamepadServiceMessage_).UpdateGTDeviceConfig(config);
}

platform::Error remoteControlManager::UpdateUserSettings(const ct::UserSettings& settings) {
  return Updates(ctx_, systemEvents_, gamepadServiceMessage_).UpdateUserSettings(settings);
}

platform::Error remoteControlManager::UpdateGamepadSettings(const ct::GamePadConfig& config) {
  return Updates(ctx_, systemEvents_, gamepadServiceMessage_).UpdateGamepadSettings(config);
}

std::expected<program_handler::ProgramResultMessageFromDevice, platform::Error>
remoteControlManager::HandleProgramPython(std::string_view body) {
  return remote_control::HandleProgramPython(ctx_, *pythonInterpreter_, body);
}

platform::Error remoteControlManager::StopPythonProgram() {
  return remote_control::StopPythonProgram(*pythonInterpreter_);
}

}  // namespace gripton_remote_control::models::rcm
