// The device workers factory: turns the arm's wiring into running device
// workers. It makes every device queue, stores the queues other parts of the
// program write to in the wiring, starts every long-lived device task and
// returns the workers, which own those tasks: destroying them stops and joins
// every task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/models/rcm/config/config.h"
#include "gripton_remote_control/models/rcm/device/command_dispatcher/contract.h"
#include "gripton_remote_control/models/rcm/device/executor/connection_checker/connection_checker.h"
#include "gripton_remote_control/models/rcm/device/executor/contract.h"
#include "gripton_remote_control/models/rcm/device/executor/sensor/sensor_executor.h"
#include "gripton_remote_control/models/rcm/device/feedback/contract.h"
#include "gripton_remote_control/models/rcm/device/feedback/pwm_watcher.h"
#include "gripton_remote_control/models/rcm/device/feedback/sensor_watcher.h"
#include "gripton_remote_control/models/rcm/device/feedback/servo_watcher.h"
#include "gripton_remote_control/models/rcm/device/feedback/system_event_notifier.h"
#include "gripton_remote_control/models/rcm/device/feedback/watcher_clock.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm::device::servodrive_dispatcher {
class ServodriveDispatcher;
}

namespace gripton_remote_control::models::rcm::device::workers {

// The workers of one servo, of the sensor or of the LED.
struct DeviceComponentWorkers {
  std::string ServodriveToken;  // left empty
  std::unique_ptr<command_dispatcher::ControlCommandDispatcher> Dispatcher;
  std::unique_ptr<executor::ControlCommandExecutor> Executor;
  std::unique_ptr<feedback::FeedbackDispatcher> Feedback;
};

// The workers of the connection checker.
struct CheckerComponentWorkers {
  std::string Token;  // left empty
  std::unique_ptr<command_dispatcher::ControlCommandDispatcher> Dispatcher;
  std::unique_ptr<executor::connection_checker::ConnectionCheckerCommandExecutor> Executor;
  platform::Chan<types::CheckerCommand> Commands = platform::Chan<types::CheckerCommand>::Nil();
};

// The running device layer. A servo the arm does not have stays absent.
// Members are destroyed watchers first, then the components.
struct GriptonDevice {
  std::unique_ptr<DeviceComponentWorkers> BaseSD;
  std::unique_ptr<DeviceComponentWorkers> ArrowA;
  std::unique_ptr<DeviceComponentWorkers> ArrowB;
  std::unique_ptr<DeviceComponentWorkers> Claw;
  std::unique_ptr<DeviceComponentWorkers> ClawRotate;
  std::unique_ptr<DeviceComponentWorkers> ClawUpDown;
  std::unique_ptr<feedback::SystemEventNotifier> SystemEventNotifier;
  std::unique_ptr<CheckerComponentWorkers> Connector;
  std::unique_ptr<DeviceComponentWorkers> CurrentSensor;
  std::unique_ptr<feedback::SensorWatcher> SensorWatcher;
  std::unique_ptr<DeviceComponentWorkers> Led;
  std::unique_ptr<feedback::ServoWatcher> ServoWatcher;
  std::unique_ptr<feedback::PwmWatcher> PwmWatcher;

  // The I2C adapter model the connection checker uses now ("" when none).
  std::string GetI2CModel() const;
};

// What tests put in place of the program's own pieces; every member left
// empty means the program's.
struct DeviceWorkersOptions {
  // Action blocks for the servo executors and the over-current watcher.
  app_context::context_types::BlockAction* Blocks = nullptr;
  // The over-current watcher's waits.
  feedback::WatcherClock* Clock = nullptr;
  // The rotation limiter of the servo dispatchers.
  servodrive_dispatcher::ServodriveDispatcher* Limiter = nullptr;
  // The servo count instead of the device configuration's.
  std::optional<int64_t> ServodriveCount;
  // The device type the sensor executor and the connection checker follow.
  std::optional<std::string> DeviceType;
  std::function<std::unique_ptr<executor::connection_checker::Driver>()> NewCheckerDriver;
  std::function<std::unique_ptr<executor::sensor::SensorPort>(const config::SensorConfig&)> NewSensorPort;
  // What the over-current watcher calls after an emergency stop to end the
  // user programs (none: nothing).
  std::function<void()> EndUserPrograms;
  // How long a system-feedback client may take a record.
  std::optional<std::chrono::nanoseconds> SystemClientTimeout;
};

class DeviceWorkersFactory {
 public:
  DeviceWorkersFactory() = default;
  explicit DeviceWorkersFactory(DeviceWorkersOptions options) : options_(std::move(options)) {}

  // Fills the queue fields of `config` in place. On a failure the device
  // built so far comes back with the error; its tasks keep running until it
  // is destroyed.
  std::pair<std::unique_ptr<GriptonDevice>, platform::Error> BuildDeviceWorkers(config::GriptonConfig& config);

 private:
  std::pair<std::unique_ptr<DeviceComponentWorkers>, platform::Error> servoWorkers(config::ServoDriveConfig& servo);
  std::pair<std::unique_ptr<CheckerComponentWorkers>, platform::Error> checkerWorkers(
      config::ConnectionCheckerConnectorConfig& checker, platform::Chan<types::Feedback> systemEvents);
  std::pair<std::unique_ptr<DeviceComponentWorkers>, platform::Error> sensorWorkers(
      config::SensorConfig& sensor, platform::Chan<types::Feedback> sensorEvents);
  std::pair<std::unique_ptr<DeviceComponentWorkers>, platform::Error> ledWorkers(config::LEDConfig& led);

  DeviceWorkersOptions options_;
};

}  // namespace gripton_remote_control::models::rcm::device::workers
