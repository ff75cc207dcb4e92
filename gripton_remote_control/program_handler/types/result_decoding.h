// Reading a program payload the way the peers' JSON decoder does, for texts
// that come from programs themselves (a Blockly script's completion value).
#pragma once

#include <string_view>

#include "gripton_remote_control/program_handler/types/program_types.h"
#include "platform/error.h"

namespace gripton_remote_control::program_handler {

// Keys match exactly or else case-insensitively, unknown keys are ignored,
// null (the whole text or a member) changes nothing. Text that is not a JSON
// object (a number, a string) fails; a member of the wrong type is skipped,
// the other members are still read, and the first such failure is returned.
platform::Error DecodeResult(std::string_view text, ProgramResultMessageFromDevice& out);
platform::Error DecodeProgram(std::string_view text, ProgramMessageToDevice& out);

}  // namespace gripton_remote_control::program_handler
