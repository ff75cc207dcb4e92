// The current sensor's executor: reads current and voltage on every
// "READ_CURRENT", follows the sensor's and the power unit's state and reports
// each reading on the sensor's feedback queue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "gripton_remote_control/drivers/servodrive/measuring/measuring.h"
#include "gripton_remote_control/drivers/sensor/sensor_measuring/sensor_measuring.h"
#include "gripton_remote_control/models/rcm/device/executor/contract.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::device::executor::sensor {

using drivers::sensor::sensor_measuring::Ampere;
using drivers::sensor::sensor_measuring::Volt;

enum class SensorState : int64_t { NORMAL = 0, POSSIBLE_EXCESS = 1, CRITICAL_EXCESS = 2, DISCONNECTED = 3, ZERO = 4 };

struct SensorContext {
  Ampere Current;
  Ampere PossibleCurrent;
  int64_t ExcessCounter = 0;
  int64_t PossibleExcessCounter = 0;
  SensorState State = SensorState::DISCONNECTED;
};

// What the executor asks of the sensor driver.
class SensorPort {
 public:
  virtual ~SensorPort() = default;
  virtual std::pair<Ampere, platform::Error> Current() = 0;
  virtual std::pair<Volt, platform::Error> Voltage() = 0;
  virtual platform::Error Connect() = 0;
  virtual platform::Error Disconnect() = 0;
  virtual int64_t GetDescriptor() const = 0;
};

// The port over the wiring's sensor driver (library grc_sensor_executor_driver).
std::unique_ptr<SensorPort> DriverPort(std::shared_ptr<drivers::sensor::Sensor> driver);

class SensorCommandExecutor final : public ControlCommandExecutor {
 public:
  // `port`: the sensor to read (DriverPort of the wiring's driver; none reads
  // nothing); `deviceType`: instead of the [Settings] device type (tests).
  explicit SensorCommandExecutor(std::unique_ptr<SensorPort> port = nullptr,
                                 std::optional<std::string> deviceType = std::nullopt);
  ~SensorCommandExecutor() override;
  SensorCommandExecutor(const SensorCommandExecutor&) = delete;
  SensorCommandExecutor& operator=(const SensorCommandExecutor&) = delete;

  // Needs InCommandsSensor and Feedback; reads SensorContext's PossibleCurrent.
  platform::Error ExecuteCommands(const ControlCommandExecutorConfig& cfg) override;

  SensorState GetState();
  // On unless the sensor is connected and reads below 0.001 A.
  drivers::servodrive::measuring::State GetPowerUnitState();

 private:
  void run(const platform::Context& ctx);
  platform::Error ReadCurrent(const platform::Context& ctx);
  bool IsConnected(const platform::Context& ctx);
  void send(types::Feedback f, const platform::Context& ctx);
  types::Feedback record(std::string_view event);

  std::unique_ptr<SensorPort> port_;
  std::optional<std::string> deviceType_;
  platform::RecvChan<types::SensorCommand> in_;
  platform::Chan<types::Feedback> feedback_ = platform::Chan<types::Feedback>::Nil();

  std::mutex mu_;
  SensorContext context_;        // guarded by mu_
  bool prevServoState_ = false;  // guarded by mu_: the power unit was last seen on

  platform::Context ctx_;
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm::device::executor::sensor
