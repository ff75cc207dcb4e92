// The servo units the configuration records hold.
#pragma once

#include "gripton_remote_control/drivers/servodrive/measuring/measuring.h"

namespace gripton_remote_control::app_context::context_types {

// Degrees and degrees per second, 16-bit signed.
using Angle = drivers::servodrive::measuring::Angle;
using AngularSpeed = drivers::servodrive::measuring::AngularSpeed;

}  // namespace gripton_remote_control::app_context::context_types
