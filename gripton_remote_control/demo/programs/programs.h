// The demo choreographies (packages demo4_1, demo4_2, demo4_3 for a four-servo
// arm and their copies demo5_1..demo5_3 for five or six servos) and their stop
// flags. A choreography plays on its caller's thread and returns when it ends,
// is stopped, or fails.
#pragma once

#include <cstdint>
#include <string_view>

#include "gripton_remote_control/demo/gripton.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::demo::programs {

enum class Program {
  Demo4_1,  // moving cubes
  Demo4_2,  // pyramid
  Demo4_3,  // endless cycle until stopped
  Demo5_1,  // the moves of demo4_1
  Demo5_2,  // the moves of demo4_2
  Demo5_3,  // the moves of demo4_2, played once (no refusal of a second start)
};

// The three demo routes.
enum class Demo { Easy, Hard, Cycle };

// What a demo route plays on an arm of `servodriveCount` servos.
Program ProgramFor(Demo demo, int64_t servodriveCount);

// "выполнение программы остановлено": a choreography that noticed its stop flag.
inline constexpr std::string_view kStoppedText = "выполнение программы остановлено";
// "программа уже выполняется": a second cycle while one plays (or after a
// failed one, until a stop request).
inline constexpr std::string_view kAlreadyRunningText = "программа уже выполняется";

// Plays `program` at `speed`. Ends with the choreography's error, with
// kStoppedText after a stop request, or with none. `ctx` cuts waits short.
platform::Error Action(Program program, const platform::Context& ctx, AngularSpeed speed);

// Asks every choreography to stop: each notices it at its next stop test,
// after the move in progress. Returns at once and writes no reply, so the
// "/vexo/stop_cycle" route and the cloud-link connect route can both use it.
void StopAllDemos();

// The stop flag of `program` (true: stop requested, or not running).
bool StopRequested(Program program);

}  // namespace gripton_remote_control::demo::programs
