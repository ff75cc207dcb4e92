/*
 * Chooses the LED driver by exact comparison of the device type. Only the hardware driver uses the
 * PWM configuration.
 */
#include "gripton_remote_control/models/rcm/device/led_factory/led_factory.h"

#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::models::rcm::device::led_factory {

namespace ct = app_context::context_types;

std::expected<std::shared_ptr<drivers::led::LED>, platform::Error> NewLED(const ct::LEDConfig& config,
                                                                          const ct::PWMConfig& pwmConfig,
                                                                          const ct::DeviceType& deviceType) {
  if (deviceType == ct::DeviceTypeVirtual) return drivers::led::NewVirtualLED(config);
  if (deviceType == ct::DeviceTypeHardware) return drivers::led::NewHardwareLED(config, pwmConfig);
  // An unknown type is an error that names it; there is no fallback to the virtual LED, so callers
  // must check the result.
  return std::unexpected(lmf_lib::log::Errorf("NewLED не найден тип светодиода: '%s'", deviceType));
}

}  // namespace gripton_remote_control::models::rcm::device::led_factory
