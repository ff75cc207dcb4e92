// The model list: for each device type, the names of the models the SDK
// knows, in a fixed order. Read-only and built at compile time, so it is ready
// before the first call and shared by every thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace qx_sdk::core::builder::model_list {

struct DeviceModels {
  std::string_view deviceType;
  std::string_view models;  // comma-joined, no blanks
};

// In the order the list answers them.
inline constexpr std::array<DeviceModels, 9> kModelTable{{
    {"servodrive", "mg90s,q7350,mg996,corona_ds929mg,corona_sb9039,corona_ds843mg,corona_ds238mg"},
    {"servodrive_rotate", "mg996r"},
    {"i2c_adapter", "ch341,cp2112"},
    {"pwm", "pca9685"},
    {"led", "ky016"},
    {"voltage_sensor", "ina219"},
    {"distance_sensor", "hc_sr04"},
    {"gpio_adapter", "sysfs,chardev"},
    {"gpio_i2c_adapter", "pcf8574t"},
}};

// The comma-joined model names of `deviceType`, compared exactly (no
// trimming, case-sensitive); another name: ("", 140001 "Invalid device type").
std::pair<std::string, platform::Error> GetModelList(std::string_view deviceType);

}  // namespace qx_sdk::core::builder::model_list
