// The voltage and current sensor ("voltage_sensor") and its one model, the
// INA219 power monitor ("ina219"), read over its I2C connection: the bus
// voltage and the voltage across a shunt resistor, from which current and
// power are computed. The sensor writes no configuration or calibration: the
// chip runs with its power-on settings and every value is read raw and scaled
// here. Everything runs in the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"
#include "qx_sdk/core/link/controller/controller.h"
#include "qx_sdk/core/link/linkable/linkable.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::sensor::voltage {

using core::link::controller::I2CController;
using qxsdk_error::ErrorCode;

// Raised only for an unknown model name on extension ("Sensor model %s does not exist").
inline constexpr ErrorCode ErrCodeWriteBytesToI2CFailed = 231001;
inline constexpr ErrorCode ErrCodeReadBytesFromI2CFailed = 231002;
inline constexpr ErrorCode ErrCodeNoConnectionControllerSpecified = 231003;

using Volt = float;
using Amper = float;
using Watt = float;
using Om = float;

struct SensorReadings {
  Amper Current = 0;
  Watt Power = 0;
  Volt Shunt = 0;
  Volt Voltage = 0;
};

// Readings above this many volts or amperes are out of range and read 0.
inline constexpr double readingLimit = 6.552;

// The INA219's registers and scaling.
inline constexpr uint8_t regVoltageShunt = 1;
inline constexpr uint8_t regVoltageBus = 2;
inline constexpr double ina219LsbBus = 0.004;
inline constexpr double ina219LsbShunt = 0.00001;
inline constexpr double ina219ShuntResist = 0.1;

// The sensor as the API sees it, whatever its level.
class ISensor : public virtual base::IBasicComponent {
 public:
  virtual std::pair<Amper, platform::Error> Current() = 0;
  virtual std::pair<Watt, platform::Error> Power() = 0;
  // The register's bytes, as a debugging aid: prints what goes out and comes back.
  virtual std::pair<int64_t, platform::Error> ReadRegBytes(uint8_t reg, std::span<uint8_t> buffer) = 0;
  virtual std::pair<SensorReadings, platform::Error> Sense() = 0;
  // Scaling of a custom device; always (0, success).
  virtual std::pair<int64_t, platform::Error> SetProperties(double lsbBus, double lsbShunt, double shuntResist,
                                                            uint8_t regShunt, uint8_t regBus) = 0;
  virtual std::pair<Volt, platform::Error> Voltage() = 0;
  virtual std::pair<Volt, platform::Error> VoltageShunt() = 0;
  // The register number followed by the bytes, in one write; gives the bytes
  // written after the register number.
  virtual std::pair<int64_t, platform::Error> WriteRegBytes(uint8_t reg, std::span<const uint8_t> buffer) = 0;
};

// The scaling of one sensor.
struct Properties {
  double LsbBus = 0;    // volts per bus count (after the division by 8)
  double LsbShunt = 0;  // volts per shunt count
  uint8_t regVoltageShunt = 0;
  uint8_t regVoltageBus = 0;
  Om ShuntResist = 0;
};

class VoltageSensor : public base::Level<base::Sensor>,
                      public ISensor,
                      public core::link::linkable::I2CLinkableDevice {
 public:
  using Level::Level;

  std::pair<Amper, platform::Error> Current() override;
  std::pair<Watt, platform::Error> Power() override;
  std::pair<int64_t, platform::Error> ReadRegBytes(uint8_t reg, std::span<uint8_t> buffer) override;
  std::pair<SensorReadings, platform::Error> Sense() override;
  std::pair<int64_t, platform::Error> SetProperties(double lsbBus, double lsbShunt, double shuntResist,
                                                    uint8_t regShunt, uint8_t regBus) override;
  std::pair<Volt, platform::Error> Voltage() override;
  std::pair<Volt, platform::Error> VoltageShunt() override;
  std::pair<int64_t, platform::Error> WriteRegBytes(uint8_t reg, std::span<const uint8_t> buffer) override;

  // Stored only: transfers go to the linked connection's address.
  uint8_t Addr() override;
  int64_t Freq() override { return 0; }
  void SetAddr(uint8_t addr) override;
  // Stores the connection; always succeeds.
  platform::Error SetController(std::shared_ptr<I2CController> c) override;

  Properties GetProperties();

 private:
  struct snapshot {
    std::shared_ptr<I2CController> controller;
    Properties p;
  };
  snapshot take();
  // The register's 16 bits, most significant byte first.
  static std::pair<uint16_t, platform::Error> readRegister(I2CController& c, uint8_t reg);
  static std::pair<Volt, platform::Error> voltage(const snapshot& s);
  static std::pair<Volt, platform::Error> voltageShunt(const snapshot& s);
  static std::pair<Amper, platform::Error> current(const snapshot& s);
  static std::pair<Watt, platform::Error> power(const snapshot& s);

  std::mutex mu;  // guards the fields below
  std::shared_ptr<I2CController> controller;
  uint8_t addr = 0;
  Properties props;
};

class INA219 final : public base::Level<VoltageSensor>,
                     public ISensor,
                     public core::link::linkable::I2CLinkableDevice {
 public:
  using Level::Level;

  std::pair<Amper, platform::Error> Current() override { return upper_->Current(); }
  std::pair<Watt, platform::Error> Power() override { return upper_->Power(); }
  std::pair<int64_t, platform::Error> ReadRegBytes(uint8_t reg, std::span<uint8_t> buffer) override {
    return upper_->ReadRegBytes(reg, buffer);
  }
  std::pair<SensorReadings, platform::Error> Sense() override { return upper_->Sense(); }
  std::pair<int64_t, platform::Error> SetProperties(double lsbBus, double lsbShunt, double shuntResist,
                                                    uint8_t regShunt, uint8_t regBus) override {
    return upper_->SetProperties(lsbBus, lsbShunt, shuntResist, regShunt, regBus);
  }
  std::pair<Volt, platform::Error> Voltage() override { return upper_->Voltage(); }
  std::pair<Volt, platform::Error> VoltageShunt() override { return upper_->VoltageShunt(); }
  std::pair<int64_t, platform::Error> WriteRegBytes(uint8_t reg, std::span<const uint8_t> buffer) override {
    return upper_->WriteRegBytes(reg, buffer);
  }
  uint8_t Addr() override { return upper_->Addr(); }
  int64_t Freq() override { return upper_->Freq(); }
  void SetAddr(uint8_t a) override { upper_->SetAddr(a); }
  platform::Error SetController(std::shared_ptr<I2CController> c) override { return upper_->SetController(std::move(c)); }
};

// One-step build (sensor factory): a new sensor with the INA219 scaling inside the model.
std::shared_ptr<INA219> NewINA219(base::Descriptor d);
// Stepwise build: "ina219" gives the sensor the INA219 scaling and hands back
// the sensor itself; any other name: 231001.
std::pair<std::shared_ptr<ISensor>, platform::Error> ExtendToModel(const std::shared_ptr<VoltageSensor>& sensor,
                                                                   std::string_view modelName);

}  // namespace qx_sdk::components::sensor::voltage
