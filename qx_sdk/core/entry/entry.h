// The SDK's initialisation.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace qx_sdk::core::entry {

// A level above 0 becomes the SDK's log level, 0 keeps it; a negative level
// fails with 100001 "UndefinedInitMode" and leaves the registry alone.
// Otherwise the registry is created if there is none (an existing one keeps
// its components).
platform::Error InitQxSDK(int64_t level);

}  // namespace qx_sdk::core::entry
