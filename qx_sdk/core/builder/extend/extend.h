// The stepwise road's last step for the I2C adapter and the PWM modulator:
// an existing device becomes a model under the same descriptor, keeping its
// state (the adapter its connections, bus and bus mode; the modulator its
// ports and link). Model names are compared exactly. The other devices'
// ExtendToModel live with their models.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/connector/i2c_adapter/i2c_adapter.h"
#include "qx_sdk/components/pwm/pwm.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::core::builder::extend {

// The PWM modulator's code for a model it does not have.
inline constexpr qxsdk_error::ErrorCode ErrCodePWMModelDoesNotExist = 212101;

// "ch341" or "cp2112" wraps the adapter in the model and marks the component
// extended. Another name gives a plain error (not an SDK error)
// "There is no model %s for i2c adapter" and leaves the adapter alone.
std::pair<std::shared_ptr<components::connector::i2c_adapter::IComponentI2C>, platform::Error> ExtendToModel(
    const std::shared_ptr<components::connector::i2c_adapter::I2CAdapter>& adapter, std::string_view modelName);

// "pca9685" applies the PCA9685 properties (programming the chip when the
// modulator is linked and the process has not programmed it) and wraps the
// modulator; that step's failure is returned unchanged. Another name: 212101
// "Модели %s для pwm-модулятора не существует".
std::pair<std::shared_ptr<components::pwm::IComponentPWM>, platform::Error> ExtendToModel(
    const std::shared_ptr<components::pwm::PWM>& pwm, std::string_view modelName);

}  // namespace qx_sdk::core::builder::extend
