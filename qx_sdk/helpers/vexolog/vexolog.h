// The SDK's log level, set at SDK initialisation.
#pragma once

#include <cstdint>

namespace qx_sdk::helpers::vexolog {

// Stores `level` as the SDK's log level (0 until set).
void Init(int64_t level);
int64_t LogLevel();

}  // namespace qx_sdk::helpers::vexolog
