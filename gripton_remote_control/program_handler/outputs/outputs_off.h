// After a user program has been stopped, run out of time or failed, nothing
// it started may keep moving: every PWM output that the arm's own servos do
// not hold goes off. The outputs are switched off through a plugin process of
// their own, so the program's SDK client (killed by a Blockly stop, or busy
// with the arm) is not needed.
#pragma once

#include <set>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "platform/error.h"

namespace gripton_remote_control::program_handler::outputs {

// The outputs the arm's own servos hold: the ports of the servos in use
// (four, five or six by the servo count) on a hardware arm; none on a virtual
// arm, whose servos drive nothing.
std::set<int64_t> ArmServoPorts(const app_context::context_types::DeviceType& deviceType,
                                const app_context::context_types::GTDeviceConfig& device);

// Switches off every output of the arm's PCA9685 but ArmServoPorts of the
// configuration; while the over-current block lasts, every output. Fails, with the reason, when they could not be switched off
// (on a hardware arm also when no adapter answers); the switch-off is then
// tried again until it succeeds (OweOutputsOff).
platform::Error SwitchOffProgramOutputs();

}  // namespace gripton_remote_control::program_handler::outputs
