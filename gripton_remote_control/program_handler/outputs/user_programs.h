// The user programs running now (Blockly and Python, local and from the cloud
// service), so that an over-current emergency stop or the end of the cloud
// link can end them the way the stop routes do; and the refusal of new
// programs while the over-current block lasts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "platform/error.h"

namespace gripton_remote_control::program_handler::outputs {

inline constexpr std::string_view kProgramsBlockedText =
    "выполнение программ запрещено: сработала аварийная остановка по превышению тока, дождитесь её окончания";

inline constexpr std::string_view kMovesBlockedText =
    "перемещение сервоприводов запрещено: сработала аварийная остановка по превышению тока, дождитесь её окончания";

// Who a run belongs to: a program from the cloud service, or any run at all
// (a runner that serves both).
enum class ProgramOrigin { kAny, kCloud };

// A run known to EndUserPrograms until this is destroyed.
class RunningProgram {
 public:
  RunningProgram() = default;
  explicit RunningProgram(uint64_t id) : id_(id) {}
  RunningProgram(RunningProgram&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  RunningProgram& operator=(RunningProgram&& o) noexcept;
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram();

 private:
  uint64_t id_ = 0;
};

// Whether the over-current block lasts now.
bool OverCurrentBlocked();
// Fails with kProgramsBlockedText while the over-current block lasts.
platform::Error ProgramsRefused();

// Records a run that is about to start. `stop` ends it the way its stop route
// does and returns once it has ended and its outputs are off, or why not.
// Refused with kProgramsBlockedText while the over-current block lasts. A
// start clears a switch-off still owed from an earlier program: the user has
// taken the outputs over.
std::expected<RunningProgram, platform::Error> BeginProgram(ProgramOrigin origin, std::function<platform::Error()> stop);

// Ends every running user program (only those from the cloud service for
// kCloud) and returns once each has ended, with the first failure.
platform::Error EndUserPrograms(ProgramOrigin origin = ProgramOrigin::kAny);

// EndUserPrograms(kAny) on the worker of this module, for the runs begun
// before the call: for callers that must not wait (the over-current watcher).
void EndUserProgramsSoon();

// A switch-off of the outputs after a program failed (no adapter, a chip that
// did not answer): it is tried again, while no user program runs, until it
// succeeds. `retry` is the switch-off to repeat.
void OweOutputsOff(std::function<platform::Error()> retry);
// The outputs went off: nothing is owed any more.
void OutputsOffDone();

}  // namespace gripton_remote_control::program_handler::outputs
