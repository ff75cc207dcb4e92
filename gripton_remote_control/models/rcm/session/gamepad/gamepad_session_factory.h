// The "GAMEPAD" session factory: the lifelong session through which the
// gamepad drives the arm. One queue of gamepad changes per servo and one for
// the speed buttons, a table routing each control alias to one of them, a
// gamepad listener and an interpreter per servo, the system listener, and the
// watcher that feeds them all. No sockets, no feedback writers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "gripton_remote_control/models/rcm/session/gamepad/gamepad_listeners.h"
#include "gripton_remote_control/models/rcm/session/gamepad/gamepad_watcher.h"
#include "gripton_remote_control/models/rcm/session/manager/session_manager.h"

namespace gripton_remote_control::models::rcm::session::gamepad {

using ChangeChan = platform::Chan<GamepadButtonChangeStateEvent>;

// The session's queues of changes (nil until made) and the routing table
// from control alias to one of them.
struct GamepadChannelsConfig {
  ChangeChan BaseSD = ChangeChan::Nil();
  ChangeChan ArrowA = ChangeChan::Nil();
  ChangeChan ArrowB = ChangeChan::Nil();
  ChangeChan Claw = ChangeChan::Nil();
  ChangeChan ClawRotate = ChangeChan::Nil();
  ChangeChan ClawUpDown = ChangeChan::Nil();
  ChangeChan SystemComponent = ChangeChan::Nil();
  ListenerPool ListerPool;
};

// The seven queues and the routing table of an arm of `servoCount` servos:
// "lt"/"rt" route only on 5 and 6, "start"/"setting" only on 6.
GamepadChannelsConfig NewGamepadChannelsConfig(int64_t servoCount);

// A listener's queue and buttons by its component's name ("body", "arrow",
// "handle", "claw", "claw_rotate", "claw_up_down", "system_component");
// "неизвестное имя сервопривода" for any other.
std::expected<ChangeChan, platform::Error> ChannelByName(const GamepadChannelsConfig& channels, std::string_view name);
std::expected<GamepadButtonAlias, platform::Error> IncreaseButtonByName(std::string_view name);
std::expected<GamepadButtonAlias, platform::Error> DecreaseButtonByName(std::string_view name);

// What the session's workers reach outside the wiring; tests replace it.
struct GamepadSessionEnv {
  GamepadWatcherEnv Watcher;
  // The configuration object of the listeners; null: the process-wide one.
  app_context::AppContext* Context = nullptr;
};

class gamepadSessionFactory final : public manager::ISessionFactory {
 public:
  // `servoCount` is the count fixed for the run, as the web sessions use it.
  explicit gamepadSessionFactory(int64_t servoCount, GamepadSessionEnv env = {});

  // Starts the workers and the watcher; on a failure, the record as far as it
  // was built with the error (workers already started keep running).
  std::expected<std::shared_ptr<manager::GriptonRCSession>, platform::Error> BuildSession(
      config::GriptonConfig& config, manager::Chan<types::ServiceMessage> sessionManager,
      const std::string& sessionToken) override;

 private:
  platform::Error buildServo(const config::ServoDriveConfig& servo, manager::SessionComponentWorkers& record);
  platform::Error buildSystemListener(const config::GriptonConfig& config, manager::SessionComponentWorkers& record);

  const int64_t servoCount_;
  const GamepadSessionEnv env_;
  GamepadChannelsConfig gamepadChannelsConfig;
  manager::Chan<types::ServiceMessage> chanSession = manager::Chan<types::ServiceMessage>::Nil();
  std::string sessionToken;
};

}  // namespace gripton_remote_control::models::rcm::session::gamepad
