// The main program's handle on the INA219 current sensor of the arm's power
// unit (package drivers/sensor), linked at the configured address through an
// adapter component of its own: the CH341 first, the CP2112 when that link
// fails. For a virtual device it holds no component and every reading fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/drivers/sensor/sensor_measuring/sensor_measuring.h"
#include "platform/error.h"

namespace gripton_remote_control::drivers::sensor {

using app_context::context_types::SensorConfig;
using sensor_measuring::Ampere;
using sensor_measuring::Volt;

// No lock: the current-sensor executor is its only user after start-up.
class Sensor {
 public:
  Sensor(int64_t descriptor, int64_t i2c, int64_t address) : descriptor_(descriptor), i2c_(i2c), address_(address) {}
  Sensor(const Sensor&) = delete;
  Sensor& operator=(const Sensor&) = delete;

  std::pair<Ampere, platform::Error> Current();
  std::pair<Volt, platform::Error> Voltage();
  // Makes the components anew; a failed link is only logged.
  platform::Error Connect();
  // Destroys the components held (adapter first); always none.
  platform::Error Disconnect();

  int64_t GetDescriptor() const { return descriptor_; }
  int64_t GetI2CDescriptor() const { return i2c_; }
  // "Датчик тока (%v Адрес: [%v])".
  std::string String() const;

 private:
  friend std::shared_ptr<Sensor> NewSensor(const SensorConfig& config);
  // The INA219 component and the adapter it ends linked through (-1 when
  // neither link worked); `err` set when the component could not be made.
  struct Made {
    int64_t sensor = -1;
    int64_t adapter = -1;
    platform::Error err;
  };
  Made make();

  int64_t descriptor_ = -1;
  int64_t i2c_ = -1;
  int64_t address_ = 0;
};

// Never fails: a driver whose descriptor is -1 holds no sensor component.
std::shared_ptr<Sensor> NewSensor(const SensorConfig& config);

}  // namespace gripton_remote_control::drivers::sensor
