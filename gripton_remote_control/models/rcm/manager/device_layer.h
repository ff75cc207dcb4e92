// What the manager needs of the device layer, behind small interfaces: the
// drivers it creates at its start and the device workers it builds in
// InitDevice. device_layer.cpp connects them to the device layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/models/rcm/config/config.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm {

// The running device workers (the device workers factory's GriptonDevice).
class IGriptonDevice {
 public:
  virtual ~IGriptonDevice() = default;
  // The I2C adapter model the connection checker's executor reports now.
  virtual std::string GetI2CModel() = 0;
  // Waits until the connection checker's next check is due: `period`, or
  // longer while the checker can tell that nothing has changed. False when
  // `stop` ended the wait.
  virtual bool WaitForCheck(const platform::Context& stop, platform::Clock::duration period) {
    return stop.Done().RecvFor(period).status == platform::ChanStatus::kTimedOut;
  }

  // What "/session" reports of the device workers now. The defaults stand
  // for workers that cannot tell.
  // The connection checker's state is "Connected".
  virtual bool DeviceIsConnected() { return false; }
  // The current sensor's state is not DISCONNECTED.
  virtual bool SensorIsConnected() { return false; }
  // GetPowerUnitState of the sensor executor.
  virtual bool PowerUnitIsConnected() { return true; }
  // The LED command in force (GetExucutableCommand of the LED executor).
  virtual types::LedCommand LedExecutableCommand() { return {}; }
};

class IDeviceWorkersFactory {
 public:
  virtual ~IDeviceWorkersFactory() = default;
  // Creates every queue of the wiring and starts the device workers; the
  // device comes back even with an error.
  virtual std::pair<std::shared_ptr<IGriptonDevice>, platform::Error> BuildDeviceWorkers(
      config::GriptonConfig& config) = 0;
};

// The device workers factory of the device layer.
std::shared_ptr<IDeviceWorkersFactory> DeviceWorkersFactory();

// The drivers of the arm, made in the order the manager calls these.
struct DriverMakers {
  std::shared_ptr<drivers::sensor::Sensor> (*NewSensor)(const app_context::context_types::SensorConfig&) = nullptr;
  std::pair<std::shared_ptr<drivers::led::LED>, platform::Error> (*NewLED)(
      const app_context::context_types::LEDConfig&, const app_context::context_types::PWMConfig&,
      const app_context::context_types::DeviceType&) = nullptr;
  std::pair<std::shared_ptr<drivers::servodrive::ServoDrive>, platform::Error> (*NewServoDrive)(
      app_context::context_types::GTServo servo, const app_context::context_types::PWMConfig&,
      const app_context::context_types::DeviceType&, const std::string& model) = nullptr;
};
// The device layer's driver makers; a null maker leaves that driver absent.
DriverMakers DeviceDrivers();

}  // namespace gripton_remote_control::models::rcm
