/*
 * Pins what GetModelList answers: the exact text for each device type in the table, and the error
 * for names that only resemble one.
 */
#include "qx_sdk/core/builder/model_list/model_list.h"

#include <gtest/gtest.h>

#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::core::builder::model_list {
namespace {

namespace qe = qx_sdk::qxsdk_error;

TEST(ModelList, EveryDeviceType) {
  // Spelled out again rather than read from kModelTable, so that a change to the table, even in
  // the order of names, fails here.
  const std::pair<const char*, const char*> cases[] = {
      {"servodrive", "mg90s,q7350,mg996,corona_ds929mg,corona_sb9039,corona_ds843mg,corona_ds238mg"},
      {"servodrive_rotate", "mg996r"},
      {"i2c_adapter", "ch341,cp2112"},
      {"pwm", "pca9685"},
      {"led", "ky016"},
      {"voltage_sensor", "ina219"},
      {"distance_sensor", "hc_sr04"},
      {"gpio_adapter", "sysfs,chardev"},
      {"gpio_i2c_adapter", "pcf8574t"},
  };
  for (const auto& [type, models] : cases) {
    auto [list, err] = GetModelList(type);
    EXPECT_FALSE(err) << type;
    EXPECT_EQ(list, models) << type;
  }
}

TEST(ModelList, ComparesExactly) {
  // The first two would match after trimming and lower-casing, and "executor" names a group, not a
  // device type.
  for (const char* type : {"Servodrive", " servodrive", "x", "", "executor"}) {
    auto [list, err] = GetModelList(type);
    EXPECT_EQ(list, "") << type;
    EXPECT_EQ(qe::MustParse(err), std::make_pair(qe::ErrCodeInvalidDeviceType, std::string("Invalid device type")))
        << type;
  }
}

}  // namespace
}  // namespace qx_sdk::core::builder::model_list
