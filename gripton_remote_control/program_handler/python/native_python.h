// The native Python runner: runs a program with the Python interpreter of
// this computer, the program reaching the hardware through libqxsdk itself.
//
// Each run has a keeper of its own: a stop, the end of the run's context, the
// end of the run itself and the end of the main program end every descendant
// of the program, also one it detached (a new session, a double fork), so
// nothing the program started keeps driving the hardware; the child is always
// reaped. Every run is known to EndUserPrograms and refused while the
// over-current block lasts. Output (standard
// output and standard error together, in the order written) is kept up to
// kOutputLimit bytes; the rest is read and dropped and the cut is marked.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gripton_remote_control/program_handler/types/program_types.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::program_handler::python {

inline constexpr std::string_view kVersionUnknown = "Не определено";
inline constexpr std::string_view kNoInterpreter = "Интерпретатор Python не найден на устройстве к которому вы подключены";
inline constexpr std::string_view kTimeLimitText =
    "обработка программы python: время выполнения программы превышено, робот приведён в стартовое положение";
inline constexpr std::string_view kStopChanText = "канал переполнен или не создан";
inline constexpr std::size_t kOutputLimit = 16u << 20;
// The last line of an output cut at kOutputLimit.
inline constexpr std::string_view kOutputTruncatedText = "... вывод программы обрезан: превышен предел 16 МиБ";

// The interpreters tried, in this order, on the search path.
std::vector<std::string> DefaultInterpreters();

// The first candidate that runs "-c 'import sys; print(sys.version)'" with
// status 0: its name and its output (standard output and error). None: an
// empty name and kVersionUnknown.
std::pair<std::string, std::string> findPy(const std::vector<std::string>& candidates = DefaultInterpreters());

// Replaces the SDK library's relative name ("./libqxsdk.so", also written with
// a backslash) by `libPath` where it stands alone, not inside a longer path.
// Nothing else of the code changes.
std::string ReplaceLibraryPath(std::string_view code, std::string_view libPath);

// Switches off what a program left on the outputs; fails when it cannot.
using OutputsOff = std::function<platform::Error()>;

// How long a stop waits for the stopped run to end and its outputs to go off.
inline constexpr auto kStopConfirmLimit = std::chrono::seconds(90);

class NativePython : public programHandlerStrategy {
 public:
  // Probes for an interpreter now. The usual names, and after a program that
  // is stopped, runs out of time or fails, the PWM outputs the arm's servos
  // do not hold are switched off.
  NativePython();
  // `candidates` replaces the usual names (tests point it at a particular
  // interpreter or at none); `outputsOff` runs where NativePython() switches
  // the outputs off (none: nothing is switched off).
  explicit NativePython(std::vector<std::string> candidates, OutputsOff outputsOff = nullptr);

  std::expected<ProgramResultMessageFromDevice, platform::Error> HandleProgram(
      const platform::Context& ctx, const ProgramMessageToDevice& program) override;

  // Stops the run that started last among those still running, and waits
  // (at most kStopConfirmLimit) until it has ended and its outputs are off.
  // Fails when no run is active, a stop of that run is already pending, or
  // the outputs could not be switched off.
  platform::Error StopPython();

  const std::string& version() const { return version_; }
  const std::string& exec() const { return exec_; }

  // Points a program that names the SDK library at the library file beside
  // the main program (or in the working directory).
  platform::Error changePathForLibqxsdk(ProgramMessageToDevice& program) const;

 private:
  struct Output {
    std::string text;
    bool truncated = false;
  };
  std::pair<Output, platform::Error> execute(const platform::Context& ctx, const std::string& code);

  // A stop request: the run answers on it once it has ended and its outputs
  // are off.
  using StopRequest = platform::Chan<platform::Error>;
  // Runs outputsOff_ (when there is one) and logs its failure.
  platform::Error switchOutputsOff();

  std::string version_;
  std::string exec_;
  const OutputsOff outputsOff_;

  std::mutex mu_;
  // The stop queues of the runs still running, oldest first: a stop reaches
  // the newest, and an older one stays stoppable after a newer one ends.
  std::vector<platform::Chan<StopRequest>> stopChans_;  // guarded by mu_
};

}  // namespace gripton_remote_control::program_handler::python
