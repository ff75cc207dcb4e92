// The GPIO adapter ("gpio_adapter"): pin-level access to the computer's own
// GPIO lines. The adapter does no pin work itself; its model ("sysfs" or
// "chardev") installs the backend that does. A linked device gets the adapter
// itself as its GPIOController.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"
#include "qx_sdk/components/gpio/backend.h"
#include "qx_sdk/components/gpio/chardev_backend.h"
#include "qx_sdk/components/gpio/errors.h"
#include "qx_sdk/components/gpio/sysfs_backend.h"
#include "qx_sdk/core/link/controller/controller.h"
#include "qx_sdk/core/link/protocol/protocol.h"

namespace qx_sdk::components::gpio {

using core::link::controller::GPIOController;
using core::link::linkable::GPIOLinkableDevice;

// The adapter as the API sees it, whatever its level.
class IGPIOAdapter : public virtual base::IBasicComponent, public core::link::protocol::GPIO {
 public:
  virtual std::shared_ptr<IGPIOBackend> Backend() = 0;
  // Installs the backend; the lines held through the one it replaces are released.
  virtual void SetBackend(std::shared_ptr<IGPIOBackend> backend) = 0;
};

class GPIOAdapter : public base::Level<base::Connector>, public IGPIOAdapter, public GPIOController {
 public:
  using Level::Level;

  std::shared_ptr<IGPIOBackend> Backend() override;
  void SetBackend(std::shared_ptr<IGPIOBackend> backend) override;
  std::pair<std::shared_ptr<GPIOController>, platform::Error> LinkToController(
      const std::shared_ptr<GPIOLinkableDevice>& device) override;

  platform::Error Init(int64_t pin, std::string_view direction) override;
  platform::Error WritePin(int64_t pin, int64_t value) override;
  std::pair<int64_t, platform::Error> ReadPin(int64_t pin) override;

  // Releases the backend's pins.
  platform::Error Destructor() override;

 private:
  std::mutex mu;
  std::shared_ptr<IGPIOBackend> backend;
};

// A model: answers every operation through its adapter.
class gpioModel : public base::Level<GPIOAdapter>, public IGPIOAdapter, public GPIOController {
 public:
  using Level::Level;

  std::shared_ptr<IGPIOBackend> Backend() override { return upper_->Backend(); }
  void SetBackend(std::shared_ptr<IGPIOBackend> backend) override { upper_->SetBackend(std::move(backend)); }
  std::pair<std::shared_ptr<GPIOController>, platform::Error> LinkToController(
      const std::shared_ptr<GPIOLinkableDevice>& device) override {
    return upper_->LinkToController(device);
  }
  platform::Error Init(int64_t pin, std::string_view direction) override { return upper_->Init(pin, direction); }
  platform::Error WritePin(int64_t pin, int64_t value) override { return upper_->WritePin(pin, value); }
  std::pair<int64_t, platform::Error> ReadPin(int64_t pin) override { return upper_->ReadPin(pin); }
};

// "sysfs".
class SysfsGPIO final : public gpioModel {
 public:
  using gpioModel::gpioModel;
};

// "chardev".
class ChardevGPIO final : public gpioModel {
 public:
  using gpioModel::gpioModel;
  // A new character-device backend for the chip, with no lines held.
  void SetChipPath(std::string chipPath);
};

// One-step builds (connector factory): a new adapter over a new base with the
// model's backend.
std::shared_ptr<SysfsGPIO> NewSysfsGPIO(base::Descriptor d);
std::shared_ptr<ChardevGPIO> NewChardevGPIO(base::Descriptor d, std::string chipPath = std::string(kDefaultChipPath));

// Stepwise build: gives the device-level adapter the backend of `modelName`
// ("sysfs"; "chardev" on `chipPath`, used unchanged) and wraps it in the
// model. Any other name: 213002.
std::pair<std::shared_ptr<IGPIOAdapter>, platform::Error> ExtendToModel(const std::shared_ptr<GPIOAdapter>& adapter,
                                                                        std::string_view modelName,
                                                                        std::string_view chipPath);

}  // namespace qx_sdk::components::gpio
