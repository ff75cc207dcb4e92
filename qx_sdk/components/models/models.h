// Helpers of the device models.
#pragma once

#include <string_view>

namespace qx_sdk::components::models {

// Whether the bus of the I2C adapter model can be found now (reads the bus
// list anew; an empty model name always can).
bool CheckConnectionI2C(std::string_view model);

}  // namespace qx_sdk::components::models
