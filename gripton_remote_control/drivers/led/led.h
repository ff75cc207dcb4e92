// The main program's handle on the arm's RGB LED (package drivers/led): lights,
// flashes, flickers and stops it through the SDK's LED component on three
// outputs of a PWM driver of its own. A "virtual" LED makes no SDK call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/drivers/led/light_measurement/light_measurement.h"
#include "gripton_remote_control/drivers/pwm/pwm.h"
#include "platform/error.h"

namespace gripton_remote_control::drivers::led {

using app_context::context_types::LEDConfig;
using app_context::context_types::PWMConfig;
namespace lm = light_measurement;

// "virtual" or "hardware".
using LEDType = std::string;
inline constexpr const char* LEDTypeVirtual = "virtual";
inline constexpr const char* LEDTypeHardware = "hardware";

// Durations go to the SDK as whole milliseconds, the remainder dropped.
int64_t convertTime(std::chrono::nanoseconds d);

// No lock: the LED executor is its only user after start-up.
class LED {
 public:
  LED(const LED&) = delete;
  LED& operator=(const LED&) = delete;

  // Steady light.
  platform::Error SinglePulse(lm::Color color, std::chrono::nanoseconds duration);
  platform::Error FlashingWithPause(const lm::Flashing& flashing, lm::Pulses pulses);
  platform::Error FlashingWithFrequency(const lm::Flashing& flashing);
  platform::Error Flicker(const lm::Flicker& flicker, lm::Pulses pulses);
  platform::Error Stop();
  platform::Error Connect();
  platform::Error Disconnect();

  int64_t GetDescriptor() const { return descriptor_; }
  const LEDType& GetType() const { return ledType_; }
  const LEDConfig& GetConfig() const { return config_; }
  // "Светодиод (%s [%v])".
  std::string String() const;

 private:
  friend std::expected<std::shared_ptr<LED>, platform::Error> NewVirtualLED(const LEDConfig& config);
  friend std::expected<std::shared_ptr<LED>, platform::Error> NewHardwareLED(const LEDConfig& config,
                                                                             const PWMConfig& pwmConfig);
  LED(LEDConfig config, LEDType type, std::optional<pwm::PWM> pwm)
      : config_(std::move(config)), ledType_(std::move(type)), pwm_(std::move(pwm)) {}
  bool isVirtual() const { return ledType_ == LEDTypeVirtual; }
  std::string fields() const;

  int64_t descriptor_ = -1;
  LEDConfig config_;
  LEDType ledType_;
  std::optional<pwm::PWM> pwm_;
};

// Never fails.
std::expected<std::shared_ptr<LED>, platform::Error> NewVirtualLED(const LEDConfig& config);
std::expected<std::shared_ptr<LED>, platform::Error> NewHardwareLED(const LEDConfig& config, const PWMConfig& pwmConfig);

}  // namespace gripton_remote_control::drivers::led
