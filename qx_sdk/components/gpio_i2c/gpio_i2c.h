// The GPIO expander on I2C ("gpio_i2c_adapter") and its model, the PCF8574T
// ("pcf8574t"): eight GPIO pins of a chip on the I2C bus. The expander sits
// between two links: it is linked to an I2C adapter at the chip's address and
// receives that address's connection as its I2CController; GPIO devices are
// linked to it and get the expander itself as their GPIOController, as they
// would a GPIO adapter. The pin logic lives in a backend the model installs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"
#include "qx_sdk/core/link/controller/controller.h"
#include "qx_sdk/core/link/linkable/linkable.h"
#include "qx_sdk/core/link/protocol/protocol.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::gpio_i2c {

using core::link::controller::GPIOController;
using core::link::controller::I2CController;
using core::link::linkable::GPIOLinkableDevice;
using qxsdk_error::ErrorCode;

inline constexpr ErrorCode ErrCodeGPIOI2CModelDoesNotExist = 214000;
inline constexpr ErrorCode ErrCodeI2CGPIOBackendNotSet = 214001;
inline constexpr ErrorCode ErrCodeI2CGPIOControllerNotSet = 214002;
inline constexpr ErrorCode ErrCodeI2CControllerNotSet = 214101;
inline constexpr ErrorCode ErrCodeInvalidPin = 214102;
inline constexpr ErrorCode ErrCodeInvalidDirection = 214103;
inline constexpr ErrorCode ErrCodeInvalidPinValue = 214104;
inline constexpr ErrorCode ErrCodeWritePinFailed = 214105;
inline constexpr ErrorCode ErrCodeReadPinFailed = 214106;

// The pin logic of one expander chip.
class IGPIOBridgeBackend {
 public:
  virtual ~IGPIOBridgeBackend() = default;
  virtual platform::Error Init(int64_t pin, std::string_view direction) = 0;
  virtual std::pair<int64_t, platform::Error> ReadPin(int64_t pin) = 0;
  virtual void SetI2CController(std::shared_ptr<I2CController> c) = 0;
  virtual platform::Error WritePin(int64_t pin, int64_t value) = 0;
};

class I2CGPIOAdapter : public base::Level<base::Connector>,
                       public core::link::linkable::I2CLinkableDevice,
                       public core::link::protocol::GPIO,
                       public GPIOController {
 public:
  using Level::Level;

  // Stores the backend and hands it the I2C controller when one is set, so
  // linking and extending may come in either order.
  void SetBackend(std::shared_ptr<IGPIOBridgeBackend> backend);
  std::shared_ptr<IGPIOBridgeBackend> Backend();

  // The recorded address; the link uses the address given to the link.
  void SetAddr(uint8_t addr) override;
  uint8_t Addr() override;
  int64_t Freq() override { return 0; }
  // Stores the connection and hands it to the backend when one is set; always succeeds.
  platform::Error SetController(std::shared_ptr<I2CController> c) override;

  // Needs a backend (214001) and an I2C controller (214002); the expander
  // itself is the controller.
  std::pair<std::shared_ptr<GPIOController>, platform::Error> LinkToController(
      const std::shared_ptr<GPIOLinkableDevice>& device) override;

  platform::Error Init(int64_t pin, std::string_view direction) override;
  platform::Error WritePin(int64_t pin, int64_t value) override;
  std::pair<int64_t, platform::Error> ReadPin(int64_t pin) override;

  // The connection belongs to the I2C adapter: nothing to release.
  platform::Error Destructor() override { return {}; }

 private:
  // The backend when both it and the controller are set, else the error.
  std::pair<std::shared_ptr<IGPIOBridgeBackend>, platform::Error> ready();

  std::mutex mu;  // guards the fields below
  std::shared_ptr<I2CController> i2cController;
  std::shared_ptr<IGPIOBridgeBackend> backend;
  uint8_t addr = 0;
};

// The PCF8574T's pin logic. The chip's quasi-bidirectional port is one byte,
// bit n for pin n; every change sends the whole byte. An input pin is a pin
// whose port bit is released high.
class pcf8574tBackend final : public IGPIOBridgeBackend {
 public:
  platform::Error Init(int64_t pin, std::string_view direction) override;
  std::pair<int64_t, platform::Error> ReadPin(int64_t pin) override;
  void SetI2CController(std::shared_ptr<I2CController> c) override;
  platform::Error WritePin(int64_t pin, int64_t value) override;

  uint8_t State();
  uint8_t DirectionMask();

 private:
  // The controller for a pin operation, or 214101 / 214102. With mu held.
  std::pair<I2CController*, platform::Error> validateLocked(int64_t pin);
  platform::Error writeStateLocked(I2CController* c);

  // Held across each change of the port byte and its transfer, so changes of
  // concurrent callers never interleave.
  std::mutex mu;
  std::shared_ptr<I2CController> ctrl;
  uint8_t state = 0xFF;          // the port byte last written
  uint8_t directionMask = 0xFF;  // bit set: input
};

// The model: answers every operation through its expander.
class PCF8574T final : public base::Level<I2CGPIOAdapter>,
                       public core::link::linkable::I2CLinkableDevice,
                       public core::link::protocol::GPIO,
                       public GPIOController {
 public:
  using Level::Level;

  void SetBackend(std::shared_ptr<IGPIOBridgeBackend> b) { upper_->SetBackend(std::move(b)); }
  std::shared_ptr<IGPIOBridgeBackend> Backend() { return upper_->Backend(); }
  void SetAddr(uint8_t addr) override { upper_->SetAddr(addr); }
  uint8_t Addr() override { return upper_->Addr(); }
  int64_t Freq() override { return upper_->Freq(); }
  platform::Error SetController(std::shared_ptr<I2CController> c) override { return upper_->SetController(std::move(c)); }
  std::pair<std::shared_ptr<GPIOController>, platform::Error> LinkToController(
      const std::shared_ptr<GPIOLinkableDevice>& device) override {
    return upper_->LinkToController(device);
  }
  platform::Error Init(int64_t pin, std::string_view direction) override { return upper_->Init(pin, direction); }
  platform::Error WritePin(int64_t pin, int64_t value) override { return upper_->WritePin(pin, value); }
  std::pair<int64_t, platform::Error> ReadPin(int64_t pin) override { return upper_->ReadPin(pin); }
};

// One-step build (connector factory): a new expander over a new base with a
// fresh backend and no I2C controller.
std::shared_ptr<PCF8574T> NewPCF8574T(base::Descriptor d);
// Marks the expander extended, installs a fresh backend (handed the I2C
// controller when one is set) and wraps the expander.
std::shared_ptr<PCF8574T> Extend(const std::shared_ptr<I2CGPIOAdapter>& adapter);
// Stepwise build: "pcf8574t" extends the expander and gives back the expander
// itself; any other name: 214000.
std::pair<std::shared_ptr<I2CGPIOAdapter>, platform::Error> ExtendToModel(const std::shared_ptr<I2CGPIOAdapter>& adapter,
                                                                          std::string_view modelName);

}  // namespace qx_sdk::components::gpio_i2c
