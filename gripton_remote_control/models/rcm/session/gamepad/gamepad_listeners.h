// The gamepad session's listeners. A gamepad listener per servo turns the
// watcher's changes of its two controls into the same control events
// ("ROTATE", "STOP") that a browser sends, for the servo's interpreter; the
// system listener turns the two speed buttons into "SPEED_CHANGE" feedback
// on the system-events queue.
#pragma once

#include <expected>
#include <string>
#include <thread>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/drivers/servodrive/measuring/measuring.h"
#include "gripton_remote_control/models/rcm/session/contract/contract.h"
#include "gripton_remote_control/models/rcm/session/gamepad/gamepad_watcher.h"
#include "gripton_remote_control/models/rcm/session/listener/web_event_listener.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::session::gamepad {

using contract::ControlDeviceEventListenerConfig;
using types::ControlDeviceEvent;

class GamepadEventListener final : public contract::ControlDeviceEventListener {
 public:
  // `watcher` is the listener's queue of changes; `context` null: the
  // process-wide configuration (the speed of every "ROTATE").
  GamepadEventListener(platform::RecvChan<GamepadButtonChangeStateEvent> watcher, GamepadButtonAlias increaseButton,
                       GamepadButtonAlias decreaseButton, app_context::AppContext* context = nullptr);
  // Stops and joins the task.
  ~GamepadEventListener() override;
  GamepadEventListener(const GamepadEventListener&) = delete;
  GamepadEventListener& operator=(const GamepadEventListener&) = delete;

  // Needs ServiceMessage, DeviceEvents, SessionManager and the change queue;
  // called once. Feedback is not used.
  platform::Error Run(const ControlDeviceEventListenerConfig& cfg) override;
  contract::Ended Done() const override { return ended_.Done(); }

  // One change as a control event; the task's own (it remembers the last
  // button direction).
  std::expected<ControlDeviceEvent, platform::Error> Convert(const GamepadButtonChangeStateEvent& change);

 private:
  void run();
  int64_t speed() const;

  const platform::RecvChan<GamepadButtonChangeStateEvent> watcher_;
  const GamepadButtonAlias increaseButton_;
  const GamepadButtonAlias decreaseButton_;
  app_context::AppContext* const context_;
  listener::BasicListener basic_;
  std::string sessionToken_;
  drivers::servodrive::measuring::AngleDirection prevDirection_{0};
  const platform::Context stop_ = platform::WithCancel(platform::Context::Background());
  const platform::Context ended_ = platform::WithCancel(stop_);
  std::thread task_;
};

class GamepadSystemEventListener final : public contract::ControlDeviceEventListener {
 public:
  GamepadSystemEventListener(platform::RecvChan<GamepadButtonChangeStateEvent> watcher,
                             GamepadButtonAlias increaseButton, GamepadButtonAlias decreaseButton);
  ~GamepadSystemEventListener() override;
  GamepadSystemEventListener(const GamepadSystemEventListener&) = delete;
  GamepadSystemEventListener& operator=(const GamepadSystemEventListener&) = delete;

  // Needs ServiceMessage, SessionManager, the change queue and Feedback (the
  // system-events queue); called once.
  platform::Error Run(const ControlDeviceEventListenerConfig& cfg) override;
  contract::Ended Done() const override { return ended_.Done(); }

  // One change as a "SPEED_CHANGE" record.
  std::expected<types::Feedback, platform::Error> Convert(const GamepadButtonChangeStateEvent& change) const;

 private:
  void run();

  const platform::RecvChan<GamepadButtonChangeStateEvent> watcher_;
  const GamepadButtonAlias increaseButton_;
  const GamepadButtonAlias decreaseButton_;
  listener::BasicListener basic_;
  std::string sessionToken_;
  const platform::Context stop_ = platform::WithCancel(platform::Context::Background());
  const platform::Context ended_ = platform::WithCancel(stop_);
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm::session::gamepad
