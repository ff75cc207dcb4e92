// The SDK's model lists as the main program uses them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lmf_lib/helpers/json/json.h"
#include "platform/error.h"

namespace gripton_remote_control::drivers {

// One entry per device type: the type, one blank and the SDK's comma-joined
// model names ("pwm pca9685").
struct ModelList {
  std::vector<std::string> Models;  // "model_list"
};

void to_json(lmf_lib::helpers::json::Json& j, const ModelList& v);
void from_json(const lmf_lib::helpers::json::Json& j, ModelList& v);

// The device types of ModelList, in its order.
inline constexpr std::string_view kModelListDeviceTypes[] = {
    "i2c_adapter", "pwm", "servodrive", "servodrive_rotate", "voltage_sensor", "led",
};

// The model names of one device type, as the SDK lists them (an empty list
// gives one empty name). The SDK's 110001 counts as success.
std::expected<std::vector<std::string>, platform::Error> GetModels(std::string_view deviceType);

// The entries of ModelList. On a failure: the entries made before it and the
// error.
std::pair<std::vector<std::string>, platform::Error> GetModelList();

}  // namespace gripton_remote_control::drivers
