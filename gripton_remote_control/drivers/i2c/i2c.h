// The main program's handle on one SDK I2C adapter component (package
// drivers/i2c): keeps its descriptor and makes, re-makes and destroys it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/error.h"

namespace gripton_remote_control::drivers::i2c {

// The adapter model: "ch341" or "cp2112".
using I2C_Model = std::string;
inline constexpr const char* ModelCH341 = "ch341";
inline constexpr const char* ModelCP2112 = "cp2112";

// True when the configured device type is "virtual": no SDK call is made by
// the operations that say so.
bool IsVirtualDevice();

// Not copyable: it owns its SDK component. No lock: one user at a time.
class I2C {
 public:
  I2C(int64_t descriptor, I2C_Model model) : descriptor_(descriptor), model_(std::move(model)) {}
  I2C(const I2C&) = delete;
  I2C& operator=(const I2C&) = delete;
  I2C(I2C&&) = default;
  I2C& operator=(I2C&&) = default;

  int64_t GetDescriptor() const { return descriptor_; }
  const I2C_Model& GetModel() const { return model_; }

  platform::Error Open(uint8_t addr);
  platform::Error Close(uint8_t addr);
  // Destroys the component and makes it anew; (-1, none) for a virtual device.
  std::pair<int64_t, platform::Error> Reboot();
  // Destroys the component (the result is ignored); always none.
  platform::Error Delete();
  // Whether the adapter is present, and the SDK's error code on a failure.
  // A run of failing checks is logged once, when it starts, and its length
  // once the check succeeds again: the checker asks ten times a second.
  std::pair<bool, int64_t> CheckConnection();

  // "{descriptor:%d model:%s}", as the log shows a driver.
  std::string Fields() const;

 private:
  int64_t descriptor_ = -1;
  I2C_Model model_;
  int64_t failedChecks_ = 0;  // the current run of failing checks
};

// Never fails: a driver whose descriptor is -1 holds no component.
I2C NewI2C(I2C_Model model);

}  // namespace gripton_remote_control::drivers::i2c
