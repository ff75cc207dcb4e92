// The gamepad watcher: polls the gamepad every 50 ms, finds and opens it (and
// notices when it is unplugged; once its absence is reported it waits for its
// device directory to change instead of looking every 50 ms), chooses the alias table that names its
// controls, turns raw values into button states and three-level axis states,
// and hands every change, named by its alias, to the gamepad session's
// listener for that alias. Connection and alias changes go out as feedback on
// the system-events queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/drivers/joystick/joystick.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "gripton_remote_control/models/rcm/types/service_message.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm::session::gamepad {

using app_context::context_types::GamepadButtonAlias;

// "button" or "axis".
using GamepadButtonType = std::string;
inline constexpr std::string_view ButtonType = "button";
inline constexpr std::string_view AxisType = "axis";

// One change of one control.
struct GamepadButtonChangeStateEvent {
  GamepadButtonAlias Button;
  int64_t ValueButton = 0;  // the new button state, 0 or 1
  double ValueAxis = 0;     // the new axis state, -1, 0 or 1
  GamepadButtonType Type;

  friend bool operator==(const GamepadButtonChangeStateEvent&, const GamepadButtonChangeStateEvent&) = default;
};

// The session's listeners by the alias they take changes of.
using ListenerPool = std::map<GamepadButtonAlias, platform::Chan<GamepadButtonChangeStateEvent>>;

// The pause of each poll cycle.
inline constexpr std::chrono::milliseconds poolingTimeout{50};

// The gamepad's device number: only "/dev/input/js0" is looked at.
inline constexpr int kGamepadDevice = 0;

// Where the gamepad's node appears.
inline constexpr std::string_view kGamepadDeviceDir = "/dev/input";

// While no gamepad is there and its directory is watched, the longest wait
// before looking again anyway (a change the watch missed is found then).
inline constexpr std::chrono::seconds kAbsentGamepadRecheck{1};

// The two pads that autodetection recognises by name.
inline constexpr std::string_view kXboxOneSPad = "Microsoft_X_Box_One_S_pad";
inline constexpr std::string_view kSonyWirelessController = "Sony_Interactive_Entertainment_Wireless_Controller";

// The name as autodetection compares it: every character outside
// [A-Za-z0-9] becomes "_", so the kernel's "Microsoft X-Box One S pad"
// matches the alias file's "Microsoft_X_Box_One_S_pad".
std::string ComparableGamepadName(std::string_view name);

// A raw axis value as a fraction of full deflection (-256 counts as rest).
float AxisValue(int raw);
// The three zones of an axis: 1 from 0.2 up, -1 from -0.2 down, else 0.
float RoundAxis(float value);

class IGamepadWatcher {
 public:
  virtual ~IGamepadWatcher() = default;
  // Starts the poll task and returns no error. `control` carries
  // "REBOOT_GAMEPAD"; connection and alias changes go to `systemEvents`.
  virtual platform::Error Pooling(platform::RecvChan<types::ServiceMessage> control,
                                  platform::Chan<types::Feedback> systemEvents) = 0;
};

// What the watcher reaches outside itself; tests replace the parts.
struct GamepadWatcherEnv {
  std::function<std::expected<std::unique_ptr<drivers::joystick::Joystick>, platform::Error>(int id)> Open =
      drivers::joystick::Open;
  // The configuration object; null: the process-wide one.
  app_context::AppContext* Context = nullptr;
  // The directory whose changes wake the watcher while no gamepad is there;
  // empty: it looks every poolingTimeout instead.
  std::string DeviceDir = std::string(kGamepadDeviceDir);
  // The longest of those waits.
  std::chrono::milliseconds AbsentRecheck = kAbsentGamepadRecheck;
};

class gamepadWatcher final : public IGamepadWatcher {
 public:
  gamepadWatcher(ListenerPool listenerPool, platform::Chan<types::Feedback> systemEvents, GamepadWatcherEnv env = {});
  // Stops the poll task (also a hand-off or report it waits in) and joins it;
  // the gamepad is closed.
  ~gamepadWatcher() override;
  gamepadWatcher(const gamepadWatcher&) = delete;
  gamepadWatcher& operator=(const gamepadWatcher&) = delete;

  platform::Error Pooling(platform::RecvChan<types::ServiceMessage> control,
                          platform::Chan<types::Feedback> systemEvents) override;

 private:
  struct Values {
    std::vector<int> Buttons;
    std::vector<float> Axes;
  };

  void poll(platform::RecvChan<types::ServiceMessage> control);
  // Acts on one message of the control queue.
  void control(const types::ServiceMessage& msg);
  // One cycle after the pause: detect or read, compare, hand the changes on.
  void cycle();
  void detectGamepad();
  app_context::context_types::GamepadButtonAliases chooseAliases(const std::string& joystickName);
  Values readValues();
  // Rounds the axes and takes each one's rest as its release.
  void relativeToRest(std::vector<float>& axes) const;
  // Hands a release of every control the previous state holds to its
  // listener under the current aliases, and records everything as released.
  void releaseAll();
  // Hands each change to its listener, all at once, and waits for every one.
  void handOff(const std::vector<GamepadButtonChangeStateEvent>& changes);
  void report(types::Feedback f);
  app_context::AppContext& context() const;

  const GamepadWatcherEnv env_;
  // The poll task's own, from Pooling on.
  bool errLogged_ = false;
  std::unique_ptr<drivers::joystick::Joystick> gamepad_;
  std::map<int64_t, GamepadButtonAlias> buttonsSet_;
  std::map<int64_t, GamepadButtonAlias> axisSet_;
  const ListenerPool listenerPool_;
  std::vector<int> prevStateButtons_;
  // Axis states relative to the rest (see restAxis_).
  std::vector<float> prevStateAxis_;
  // The rest of each axis: -1 for one that was fully out at the negative
  // end when the pad was opened (a trigger), else 0. An axis back at its
  // rest is released.
  std::vector<float> restAxis_;
  platform::Chan<types::Feedback> systemEvents_;

  platform::Context ctx_ = platform::WithCancel(platform::Context::Background());
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm::session::gamepad
