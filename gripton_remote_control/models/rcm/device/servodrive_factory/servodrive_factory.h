// Makes a servo driver for the configured device type.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "gripton_remote_control/drivers/servodrive/servodrive.h"

namespace gripton_remote_control::models::rcm::device::servodrive_factory {

// "virtual" gives the virtual servo, "hardware" the hardware servo of `model`
// (which may come back with an error); any other type the error
// "не найден тип сервопривода: '%s'". `config` names the servo's section of
// the configuration, where calibration goes.
std::pair<std::shared_ptr<drivers::servodrive::ServoDrive>, platform::Error> NewServoDrive(
    drivers::servodrive::ServoConfigRef config, const app_context::context_types::PWMConfig& pwmConfig,
    const app_context::context_types::DeviceType& deviceType, const std::string& model);

}  // namespace gripton_remote_control::models::rcm::device::servodrive_factory
