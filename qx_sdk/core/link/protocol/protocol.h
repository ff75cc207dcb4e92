// What a carrying component offers: for a device linked to it, a controller
// through which the device reaches the hardware. The carrier reserves what it
// hands out (an I2C connection for the address, a PWM channel for the port).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/core/link/controller/controller.h"
#include "qx_sdk/core/link/linkable/linkable.h"

namespace qx_sdk::core::link::protocol {

// GPIO adapters and expanders: the carrier itself is the controller.
class GPIO {
 public:
  virtual ~GPIO() = default;
  virtual std::pair<std::shared_ptr<controller::GPIOController>, platform::Error> LinkToController(
      const std::shared_ptr<linkable::GPIOLinkableDevice>& device) = 0;
};

// I2C adapters: a connection opened for `addr`.
class I2C {
 public:
  virtual ~I2C() = default;
  virtual std::pair<std::shared_ptr<controller::I2CController>, platform::Error> LinkToController(
      const std::shared_ptr<linkable::I2CLinkableDevice>& device, uint8_t addr) = 0;
};

// PWM modulators: the channel `port`, marked as taken.
class PWMod {
 public:
  virtual ~PWMod() = default;
  virtual std::pair<std::shared_ptr<controller::PWModController>, platform::Error> LinkToController(
      const std::shared_ptr<linkable::PWModLinkableDevice>& device, int64_t port) = 0;
};

}  // namespace qx_sdk::core::link::protocol
