// For mechanical calibration: puts all sixteen servo outputs of the PCA9685 at
// 0x40 into the middle of their working range and releases them again, with
// SDK components of its own, independent of the servo drivers. One manager per
// process, made on first use.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace gripton_remote_control::servo_position_manager {

struct SPMDescriptors {
  int64_t i2c = -1;
  int64_t pwm = -1;
  std::vector<int64_t> servos;  // output 0 first
};

class ServoPositionManager {
 public:
  explicit ServoPositionManager(std::string model) : model_(std::move(model)) {}

  // Every output to the middle of its working range; stops at the first
  // failure (later outputs are not moved).
  platform::Error UseCalibrateValues();
  // Every output's servo stopped and its output switched off; stops at the
  // first failure.
  platform::Error ClearPosition();

  const std::string& Model() const { return model_; }
  const SPMDescriptors& Descriptors() const { return *descriptors_; }

 private:
  friend std::expected<ServoPositionManager*, platform::Error> GetServoPositionManager();
  // Makes the components; those made before a failure stay in the SDK.
  platform::Error init();

  std::string model_;
  std::unique_ptr<SPMDescriptors> descriptors_;
};

// The manager, made (with the configured servo model) on the first call that
// succeeds. It lives for the rest of the process.
std::expected<ServoPositionManager*, platform::Error> GetServoPositionManager();

// The fixed address of the PCA9685 the manager drives.
inline constexpr uint8_t kPwmAddress = 0x40;
inline constexpr int kOutputs = 16;

}  // namespace gripton_remote_control::servo_position_manager
