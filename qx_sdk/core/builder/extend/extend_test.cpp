/*
 * Checks both ExtendToModel overloads on freshly made components: the success path by the model's
 * concrete type and settings, the refusal path by the error and by the component staying
 * unextended. Each refusal uses the upper-case spelling of a valid name, which shows that names
 * are compared exactly.
 */
#include "qx_sdk/core/builder/extend/extend.h"

#include <gtest/gtest.h>

#include "qx_sdk/components/connector/i2c_adapter/ch341/ch341.h"
#include "qx_sdk/components/connector/i2c_adapter/cp2112/cp2112.h"
#include "qx_sdk/components/pwm/pca9685/pca9685.h"

namespace qx_sdk::core::builder::extend {
namespace {

namespace qe = qx_sdk::qxsdk_error;
namespace i2c = components::connector::i2c_adapter;
namespace pwm = components::pwm;

TEST(ExtendI2CAdapter, WrapsTheSameAdapter) {
  for (const char* name : {"ch341", "cp2112"}) {
    auto adapter = i2c::NewI2CAdapter(7);
    auto [model, err] = ExtendToModel(adapter, name);
    ASSERT_FALSE(err) << name;
    EXPECT_TRUE(adapter->IsExtended());
    EXPECT_EQ(model->Descriptor(), 7);
    // The model is known here only by its interface, so a cross-cast to Level is needed to reach
    // the adapter it wraps.
    auto level = std::dynamic_pointer_cast<components::base::Level<i2c::I2CAdapter>>(model);
    ASSERT_TRUE(level) << name;
    // Compares pointers, not contents: the model has to sit over this very adapter, not over a
    // copy.
    EXPECT_EQ(level->Above(), adapter);
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<i2c::ch341::CH341>(ExtendToModel(i2c::NewI2CAdapter(1), "ch341").first));
  EXPECT_TRUE(std::dynamic_pointer_cast<i2c::cp2112::CP2112>(ExtendToModel(i2c::NewI2CAdapter(1), "cp2112").first));
}

TEST(ExtendI2CAdapter, OtherNamesArePlainErrors) {
  auto adapter = i2c::NewI2CAdapter(0);
  auto [model, err] = ExtendToModel(adapter, "CH341");
  EXPECT_EQ(model, nullptr);
  EXPECT_EQ(err.Message(), "There is no model CH341 for i2c adapter");
  EXPECT_EQ(err.As<qe::QXSDKError>(), nullptr);
  EXPECT_FALSE(adapter->IsExtended());
}

TEST(ExtendPWM, AppliesThePCA9685Settings) {
  auto modulator = pwm::NewPWM(3);
  auto [model, err] = ExtendToModel(modulator, "pca9685");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(std::dynamic_pointer_cast<pwm::pca9685::PCA9685>(model));
  EXPECT_EQ(model->Resolution(), 4096);
  EXPECT_EQ(model->Freq(), 64);
  EXPECT_TRUE(modulator->IsExtended());
}

TEST(ExtendPWM, OtherNames) {
  auto modulator = pwm::NewPWM(3);
  auto [model, err] = ExtendToModel(modulator, "PCA9685");
  EXPECT_EQ(model, nullptr);
  EXPECT_EQ(qe::MustParse(err),
            std::make_pair(ErrCodePWMModelDoesNotExist, std::string("Модели PCA9685 для pwm-модулятора не существует")));
  // A modulator that was not extended has resolution 0, so this shows the refused name applied no
  // settings.
  EXPECT_EQ(modulator->Resolution(), 0);
  EXPECT_FALSE(modulator->IsExtended());
}

}  // namespace
}  // namespace qx_sdk::core::builder::extend
