// The service entry of the main program.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace gripton_remote_control::service {

// Parses the command line once more (nothing can be left to refuse by then)
// and runs the application until it stops.
platform::Error Service(const std::vector<std::string>& args);

}  // namespace gripton_remote_control::service
