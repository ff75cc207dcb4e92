// Makes the arm's LED driver for the configured device type.
#pragma once

#include <expected>
#include <memory>

#include "gripton_remote_control/drivers/led/led.h"

namespace gripton_remote_control::models::rcm::device::led_factory {

// "virtual" gives the virtual LED, "hardware" the LED on the PWM device; any
// other type the error "NewLED не найден тип светодиода: '%s'".
std::expected<std::shared_ptr<drivers::led::LED>, platform::Error> NewLED(
    const app_context::context_types::LEDConfig& config, const app_context::context_types::PWMConfig& pwmConfig,
    const app_context::context_types::DeviceType& deviceType);

}  // namespace gripton_remote_control::models::rcm::device::led_factory
