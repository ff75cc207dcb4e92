/*
 * Adapts the device layer's drivers and workers to the types the manager works with. The manager
 * takes the driver makers first, while it parses the configuration, and the workers factory later,
 * in InitDevice. The factory wraps the workers in an adapter that asks their executors anew on
 * every call, so its answers are current and nothing is cached. Workers or executors may be
 * absent, and each question then has a fixed answer.
 */
#include "gripton_remote_control/models/rcm/manager/device_layer.h"

#include "gripton_remote_control/drivers/sensor/sensor.h"
#include "gripton_remote_control/models/rcm/device/executor/connection_checker/connection_checker.h"
#include "gripton_remote_control/models/rcm/device/executor/led/led_executor.h"
#include "gripton_remote_control/models/rcm/device/executor/sensor/sensor_executor.h"
#include "gripton_remote_control/models/rcm/device/led_factory/led_factory.h"
#include "gripton_remote_control/models/rcm/device/servodrive_factory/servodrive_factory.h"
#include "gripton_remote_control/models/rcm/device/workers/device_workers.h"
#include "gripton_remote_control/program_handler/outputs/user_programs.h"

namespace gripton_remote_control::models::rcm {
namespace {

namespace ct = app_context::context_types;

std::shared_ptr<drivers::sensor::Sensor> makeSensor(const ct::SensorConfig& config) {
  return drivers::sensor::NewSensor(config);
}

// Unfolds the factory's expected value into the pair DriverMakers asks for: a null driver with the
// error, or the driver with an empty error.
std::pair<std::shared_ptr<drivers::led::LED>, platform::Error> makeLED(const ct::LEDConfig& config,
                                                                       const ct::PWMConfig& pwm,
                                                                       const ct::DeviceType& deviceType) {
  auto led = device::led_factory::NewLED(config, pwm, deviceType);
  if (!led) return {nullptr, led.error()};
  return {*led, {}};
}

std::pair<std::shared_ptr<drivers::servodrive::ServoDrive>, platform::Error> makeServo(
    ct::GTServo servo, const ct::PWMConfig& pwm, const ct::DeviceType& deviceType, const std::string& model) {
  // The driver reads its section of the process-wide configuration, where
  // its calibration goes.
  return device::servodrive_factory::NewServoDrive(drivers::servodrive::ConfigOf(servo), pwm, deviceType, model);
}

// The wrapped pointer may be null, since the factory below wraps whatever the build returned, even
// with an error. Every method therefore tests the chain of pointers before using it.
class GriptonDevice final : public IGriptonDevice {
 public:
  explicit GriptonDevice(std::unique_ptr<device::workers::GriptonDevice> d) : d_(std::move(d)) {}
  std::string GetI2CModel() override { return d_ ? d_->GetI2CModel() : std::string(); }
  bool WaitForCheck(const platform::Context& stop, platform::Clock::duration period) override {
    // Without a checker there is nothing to tell of changes, so the interface's plain wait of one
    // period applies.
    if (!d_ || !d_->Connector || !d_->Connector->Executor) return IGriptonDevice::WaitForCheck(stop, period);
    return d_->Connector->Executor->WaitForCheck(stop, period);
  }

  bool DeviceIsConnected() override {
    if (!d_ || !d_->Connector || !d_->Connector->Executor) return false;
    return d_->Connector->Executor->GetState() == device::executor::connection_checker::Connected;
  }
  bool SensorIsConnected() override {
    auto* e = sensorExecutor();
    // Every state but DISCONNECTED counts as connected; a missing executor does not.
    return e && e->GetState() != device::executor::sensor::SensorState::DISCONNECTED;
  }
  bool PowerUnitIsConnected() override {
    auto* e = sensorExecutor();
    // The opposite default to the sensor's: with no executor to ask, the power unit is reported as
    // connected, as the interface's own default does.
    return e == nullptr || e->GetPowerUnitState().value;
  }
  types::LedCommand LedExecutableCommand() override {
    if (!d_ || !d_->Led) return {};
    // The cast gives null when the worker runs another kind of executor, and the answer is then an
    // empty command.
    auto* e = dynamic_cast<device::executor::led::LEDCommandExecutor*>(d_->Led->Executor.get());
    return e ? e->GetExucutableCommand() : types::LedCommand{};
  }

 private:
  // The pointer is borrowed from d_, so it must not be kept beyond this object.
  device::executor::sensor::SensorCommandExecutor* sensorExecutor() {
    if (!d_ || !d_->CurrentSensor) return nullptr;
    return dynamic_cast<device::executor::sensor::SensorCommandExecutor*>(d_->CurrentSensor->Executor.get());
  }

  // Owns every device task: they stop when the manager lets go of it.
  std::unique_ptr<device::workers::GriptonDevice> d_;
};

class WorkersFactory final : public IDeviceWorkersFactory {
 public:
  std::pair<std::shared_ptr<IGriptonDevice>, platform::Error> BuildDeviceWorkers(config::GriptonConfig& config) override {
    device::workers::DeviceWorkersOptions options;
    // The only option set here; the rest keep their defaults, whereas the simulation test supplies
    // its own clock, blocks and limiter.
    options.EndUserPrograms = program_handler::outputs::EndUserProgramsSoon;
    auto [device, err] = device::workers::DeviceWorkersFactory(std::move(options)).BuildDeviceWorkers(config);
    // Wrapped even after an error, so the manager never receives a null device, only one that may
    // have nothing inside.
    return {std::make_shared<GriptonDevice>(std::move(device)), err};
  }
};

}  // namespace

// Shares its name with the class device::workers::DeviceWorkersFactory, which is why the class is
// written with its namespace above.
std::shared_ptr<IDeviceWorkersFactory> DeviceWorkersFactory() { return std::make_shared<WorkersFactory>(); }

// Filled by position, so the order must follow the fields of DriverMakers: sensor, LED, servo.
DriverMakers DeviceDrivers() { return {&makeSensor, &makeLED, &makeServo}; }

}  // namespace gripton_remote_control::models::rcm
