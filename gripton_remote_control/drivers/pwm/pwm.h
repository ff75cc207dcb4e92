// The main program's handle on one SDK PCA9685 component (package
// drivers/pwm), linked at the configured address to an adapter component of
// its own: the CH341 first, the CP2112 when that link fails.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/drivers/i2c/i2c.h"
#include "platform/error.h"

namespace gripton_remote_control::drivers::pwm {

using app_context::context_types::PWMConfig;
using i2c::I2C_Model;

// The PCA9685's mode register 1, read to test the chip.
inline constexpr uint8_t Mode1 = 0;

// Not copyable: it owns its SDK components. No lock: one user at a time.
class PWM {
 public:
  PWM(int64_t address, int64_t descriptor, int64_t i2c, I2C_Model model)
      : address_(address), descriptor_(descriptor), I2C_(i2c), i2cModel_(std::move(model)) {}
  PWM(const PWM&) = delete;
  PWM& operator=(const PWM&) = delete;
  PWM(PWM&&) = default;
  PWM& operator=(PWM&&) = default;

  // Makes the components anew; does not destroy those held before.
  platform::Error Connect();
  // Destroys the components held (adapter first); always none.
  platform::Error Disconnect();
  // Destroys both components without looking; always none.
  platform::Error Delete();
  std::pair<int64_t, platform::Error> Reboot();
  std::pair<uint8_t, platform::Error> CheckState();
  std::pair<uint8_t, platform::Error> ReadRegU8(uint8_t reg);

  int64_t GetDescriptor() const { return descriptor_; }
  int64_t GetI2CDescriptor() const { return I2C_; }
  int64_t GetAddress() const { return address_; }
  const I2C_Model& GetI2CModel() const { return i2cModel_; }
  // "ШИМ (%v Адрес: [%v])".
  std::string String() const;

 private:
  int64_t address_ = 0;
  int64_t descriptor_ = -1;
  int64_t I2C_ = -1;
  I2C_Model i2cModel_;
};

std::expected<PWM, platform::Error> NewPWM(const PWMConfig& config);

}  // namespace gripton_remote_control::drivers::pwm
