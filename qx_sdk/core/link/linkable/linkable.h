// What a device offers to be linked: it takes the controller that its carrier
// hands out (core/link).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "qx_sdk/core/link/controller/controller.h"

namespace qx_sdk::core::link::linkable {

// Driven through GPIO pins (HC-SR04).
class GPIOLinkableDevice {
 public:
  virtual ~GPIOLinkableDevice() = default;
  virtual platform::Error SetController(std::shared_ptr<controller::GPIOController> c) = 0;
};

// Driven through one PWM channel per call (servo drives, the RGB LED, which
// takes its red, green and blue channels in three calls).
class PWModLinkableDevice {
 public:
  virtual ~PWModLinkableDevice() = default;
  virtual void SetController(std::shared_ptr<controller::PWModController> c) = 0;
};

// Driven through one I2C address (PCA9685, INA219, PCF8574T).
class I2CLinkableDevice {
 public:
  virtual ~I2CLinkableDevice() = default;
  virtual uint8_t Addr() = 0;
  virtual int64_t Freq() = 0;
  virtual void SetAddr(uint8_t addr) = 0;
  virtual platform::Error SetController(std::shared_ptr<controller::I2CController> c) = 0;
};

}  // namespace qx_sdk::core::link::linkable
