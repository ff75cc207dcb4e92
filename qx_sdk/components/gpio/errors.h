// Error codes of the GPIO adapter. The backend codes 2320NN are shared with
// the distance sensor's family, which is the only user of GPIO lines.
#pragma once

#include <string>

#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::gpio {

using qxsdk_error::ErrorCode;

inline constexpr ErrorCode ErrCodeGPIOBackendNotSet = 213001;
inline constexpr ErrorCode ErrCodeGPIOModelDoesNotExist = 213002;
inline constexpr ErrorCode ErrCodeGPIOExportFailed = 232003;
inline constexpr ErrorCode ErrCodeGPIODirectionFail = 232004;
inline constexpr ErrorCode ErrCodeGPIOReadFailed = 232005;

// The text of a system error number as messages quote it ("no such file or
// directory"); "<nil>" for 0.
std::string ErrnoText(int err);

}  // namespace qx_sdk::components::gpio
