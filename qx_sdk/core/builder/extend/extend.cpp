/*
 * Turns an existing I2C adapter or PWM modulator into one of its models, chosen by name; the type
 * of the first argument picks the overload. Both answer a pair: a model with an empty error, or a
 * null model with the reason.
 */
#include "qx_sdk/core/builder/extend/extend.h"

#include "platform/gofmt.h"
#include "qx_sdk/components/connector/i2c_adapter/ch341/ch341.h"
#include "qx_sdk/components/connector/i2c_adapter/cp2112/cp2112.h"
#include "qx_sdk/components/pwm/pca9685/pca9685.h"

namespace qx_sdk::core::builder::extend {

namespace i2c = components::connector::i2c_adapter;
namespace pwm = components::pwm;

std::pair<std::shared_ptr<i2c::IComponentI2C>, platform::Error> ExtendToModel(
    const std::shared_ptr<i2c::I2CAdapter>& adapter, std::string_view modelName) {
  std::shared_ptr<i2c::IComponentI2C> model;
  if (modelName == i2c::ch341::kModelName) {
    model = std::make_shared<i2c::ch341::CH341>(adapter);
  } else if (modelName == i2c::cp2112::kModelName) {
    model = std::make_shared<i2c::cp2112::CP2112>(adapter);
  } else {
    return {nullptr, platform::Error::New(platform::GoSprintf("There is no model %s for i2c adapter", modelName))};
  }
  // Reached only once a model has been built, so an unknown name leaves before the adapter is
  // marked extended.
  adapter->AcceptExtend();
  return {std::move(model), {}};
}

std::pair<std::shared_ptr<pwm::IComponentPWM>, platform::Error> ExtendToModel(const std::shared_ptr<pwm::PWM>& modulator,
                                                                              std::string_view modelName) {
  if (modelName != "pca9685") {
    return {nullptr, qxsdk_error::New(ErrCodePWMModelDoesNotExist,
                                      platform::GoSprintf("Модели %s для pwm-модулятора не существует", modelName))};
  }
  // This step reports failure through its error, so that is checked before the model is handed on.
  auto [model, err] = pwm::pca9685::Extend(modulator);
  if (err) return {nullptr, err};
  return {std::move(model), {}};
}

}  // namespace qx_sdk::core::builder::extend
