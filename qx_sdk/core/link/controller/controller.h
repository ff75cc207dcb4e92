// What a linked device talks through: the controller a carrying component
// hands out when a device is linked to it (core/link). Controllers are shared:
// the carrier keeps its own reference (an I2C adapter its connection table, a
// PWM modulator its port table) and the device keeps one for as long as it
// drives the hardware.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace qx_sdk::core::link::controller {

// Pin access of a GPIO adapter or expander; the carrier itself is the
// controller. Pins are line numbers, values 0 or 1, directions "in" or "out".
class GPIOController {
 public:
  virtual ~GPIOController() = default;
  virtual platform::Error Init(int64_t pin, std::string_view direction) = 0;
  virtual std::pair<int64_t, platform::Error> ReadPin(int64_t pin) = 0;
  virtual platform::Error WritePin(int64_t pin, int64_t value) = 0;
};

// One open address of an I2C adapter (I2CConnection).
class I2CController {
 public:
  virtual ~I2CController() = default;
  virtual platform::Error Close() = 0;
  virtual std::pair<uint8_t, platform::Error> ReadByte() = 0;
  // Reads up to buffer.size() bytes; gives the count read.
  virtual std::pair<int64_t, platform::Error> ReadBytes(std::span<uint8_t> buffer) = 0;
  virtual platform::Error WriteByte(uint8_t b) = 0;
  // Writes all bytes in one transfer; gives the count written.
  virtual std::pair<int64_t, platform::Error> WriteBytes(std::span<const uint8_t> bytes) = 0;
};

// One taken channel of a PWM modulator (PWMPort).
class PWModController {
 public:
  virtual ~PWModController() = default;
  virtual int64_t Freq() = 0;
  virtual int64_t Port() = 0;
  virtual platform::Error Reset() = 0;
  virtual int64_t Resolution() = 0;
  virtual platform::Error SetDutyCycle(int64_t duty) = 0;
  virtual platform::Error SetFraction(float fraction) = 0;
  virtual void SetMaxPulse(float pulse) = 0;
  virtual void SetMinPulse(float pulse) = 0;
};

}  // namespace qx_sdk::core::link::controller
