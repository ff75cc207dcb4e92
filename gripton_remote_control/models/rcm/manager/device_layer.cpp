#include "gripton_remote_control/models/rcm/manager/device_layer.h"

#include "gripton_remote_control/drivers/sensor/sensor.h"
#include "gripton_remote_control/models/rcm/device/led_factory/led_factory.h"
#include "gripton_remote_control/models/rcm/device/servodrive_factory/servodrive_factory.h"

namespace gripton_remote_control::models::rcm {
namespace {

namespace ct = app_context::context_types;

std::shared_ptr<drivers::sensor::Sensor> makeSensor(const ct::SensorConfig& config) {
  return drivers::sensor::NewSensor(config);
}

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

}  // namespace

// The device workers factory is connected here once the device layer
// provides it; until then the manager runs without device workers.
std::shared_ptr<IDeviceWorkersFactory> DeviceWorkersFactory() { return nullptr; }

DriverMakers DeviceDrivers() { return {&makeSensor, &makeLED, &makeServo}; }

}  // namespace gripton_remote_control::models::rcm
