// The native Python runner: runs a program with the Python interpreter of
// this computer, the program reaching the hardware through libqxsdk itself.
//
// Each run owns a process group: a stop, the end of the run's context and the
// end of the run itself kill the whole group, so nothing the program started
// keeps driving the hardware; the child is always reaped. Output (standard
// output and standard error together, in the order written) is kept up to
// kOutputLimit bytes; the rest is read and dropped and the cut is marked.
#pragma once

#include <cstddef>
#include <expected>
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

class NativePython : public programHandlerStrategy {
 public:
  // Probes for an interpreter now. `candidates` replaces the usual names
  // (tests point it at a particular interpreter or at none).
  NativePython();
  explicit NativePython(std::vector<std::string> candidates);

  std::expected<ProgramResultMessageFromDevice, platform::Error> HandleProgram(
      const platform::Context& ctx, const ProgramMessageToDevice& program) override;

  // Asks the run that started last to stop, without waiting. Fails when no
  // run is active or a stop is already pending.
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

  std::string version_;
  std::string exec_;

  std::mutex mu_;
  // The stop queue of the run that started last; nil while none is active.
  platform::Chan<std::monostate> stopChan_ = platform::Chan<std::monostate>::Nil();  // guarded by mu_
};

}  // namespace gripton_remote_control::program_handler::python
