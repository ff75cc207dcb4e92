// The command records the servo workers run.
#pragma once

#include <chrono>
#include <cstdint>

#include "qx_sdk/components/executor/measuring/measuring.h"

namespace qx_sdk::components::executor::commands {

using ServoDriveCommandType = uint8_t;
inline constexpr ServoDriveCommandType CmdMinStep = 1;
inline constexpr ServoDriveCommandType CmdTurn = 2;
inline constexpr ServoDriveCommandType CmdRotate = 3;

// A motion of the positional servo: step by step toward GivenAngle, one step
// every TimeOut.
struct ServoDriveCommand {
  ServoDriveCommandType CommandType = 0;
  measuring::Angle GivenAngle = 0;
  std::chrono::nanoseconds TimeOut{0};
};

// A rotation of the continuous-rotation servo at Pulse µs, for TimeOut (0: until
// stopped).
struct ServodriveRotateCommand {
  int64_t Pulse = 0;
  std::chrono::nanoseconds TimeOut{0};
};

}  // namespace qx_sdk::components::executor::commands
