// The start-position script: a built-in Python program that returns the arm
// to rest through libqxsdk (five servos to the middle of their range, LED
// off, every PWM output to 0) and destroys what it made. It runs through a
// new native Python runner after every cloud program that yields a result.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::program_handler::start_position {

// A servo model name that may stand inside the script's source: letters,
// digits, "_", "." and "-", at least one.
bool IsSafeServoModel(std::string_view model);

// The script with `servoModel` as the model of its five servos. The model
// must have passed IsSafeServoModel: it is pasted into the source.
std::string startPositionPythonProgram(std::string_view servoModel);

// Runs the script once under a time limit of `executeTimeout` counted from
// now. The script's own result is only logged; the failure returned is the
// runner's ("<caller>() приведение робота в стартовую позицию: <cause>",
// when the library file cannot be found). A model that is not safe to paste
// skips the script with a log line.
platform::Error setRobotToStartPosition(const platform::Context& ctx, std::string_view servoModel,
                                        std::chrono::nanoseconds executeTimeout,
                                        std::source_location caller = std::source_location::current());

}  // namespace gripton_remote_control::program_handler::start_position
