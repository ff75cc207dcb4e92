// The Blockly interpreter: runs the JavaScript of Blockly programs, one at a
// time, in the program's one JavaScript VM with the fifty SDK bindings, and
// stops the running script on request or at a caller's time limit.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "gripton_remote_control/program_handler/types/result_decoding.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"
#include "qx_sdk_blockly/blockly_module/vm/vm.h"
#include "qxsdk_client/launcher/client_rpc.h"

namespace gripton_remote_control::program_handler::blockly::interpreter {

// The script text around a program's code.
inline constexpr std::string_view kScriptHead =
    "(function(){var results = {messages: [], error_QXSDK: '', error_JS: '', destroy_SDK: ''};";
inline constexpr std::string_view kScriptTail = "})();";

inline constexpr std::string_view kTimeLimitText =
    "обработчик blockly программы: время выполнения программы превышено, робот приведён в стартовое положение";

// How long StopVM waits for the stopped script to end ...
inline constexpr auto kStopWait = std::chrono::seconds(5);
// ... and then for its outputs to be switched off.
inline constexpr auto kOutputsOffWait = std::chrono::seconds(90);

inline constexpr std::string_view kNotStoppedText = "программа не остановилась";

// The SDK client accessors of the device layer; replaceable for tests.
struct SdkClientAccess {
  std::function<std::shared_ptr<qxsdk_client::launcher::ClientRPC>()> Client;
  std::function<void()> ResetClient;
  // Switches off what a stopped, timed-out or failed script left on the
  // outputs; none: nothing is switched off.
  std::function<platform::Error()> OutputsOff;
};

class BlocklyInterpreter final : public programHandlerStrategy {
 public:
  using Result = std::pair<ProgramResultMessageFromDevice, platform::Error>;

  // The device layer's client accessors.
  BlocklyInterpreter();
  explicit BlocklyInterpreter(SdkClientAccess sdk);
  // Only for interpreters made by tests: the process-wide one lives on.
  ~BlocklyInterpreter() override;
  BlocklyInterpreter(const BlocklyInterpreter&) = delete;
  BlocklyInterpreter& operator=(const BlocklyInterpreter&) = delete;

  // The strategy of the language "Blockly": runs the program's code under the
  // context's limit and always returns a result with its id and language
  // (never a failure: a failed script is reported in the result).
  std::expected<ProgramResultMessageFromDevice, platform::Error> HandleProgram(
      const platform::Context& ctx, const ProgramMessageToDevice& program) override;

  // One run under the run lock. A caller that has given up (ctx done) before
  // its script starts gets ctx's error and its script never runs. `holding`,
  // when given, is closed once this run holds the run lock.
  Result Interpret(const platform::Context& ctx, std::string_view code,
                   platform::Chan<std::monostate> holding = platform::Chan<std::monostate>::Nil());

  // Stops the running script, if any, and waits at most kStopWait for its
  // end and then at most kOutputsOffWait until the outputs it left on are
  // off. Fails when the script did not end or its outputs could not be
  // switched off.
  platform::Error StopVM();

 private:
  // After a failed or stopped script: collects its garbage and, when the VM
  // still cannot run a small script (its heap exhausted), replaces it by a
  // fresh one, so one program cannot break every later one.
  void recoverVm();

  SdkClientAccess sdk_;
  // Replaced only by the run holding the run lock, under guard_ (StopVM
  // interrupts it from other threads).
  std::unique_ptr<qx_sdk_blockly::blockly_module::vm::Vm> vm_;
  platform::Error vmErr_;
  // The run lock: a token taken for a whole run, waitable with a context.
  platform::Chan<std::monostate> mx_{1};

  std::mutex guard_;                                  // guards the four below
  bool isBlock_ = false;                              // a script runs in the VM
  platform::Chan<std::monostate> stopCh_;             // this run's stop queue
  bool stopClosed_ = false;                           // closed (at most once)
  platform::Chan<std::monostate> interpretDone_;      // closed when the run returns
  platform::Chan<std::monostate> scriptEnded_;        // closed when the script has ended
  // Why the run's outputs could not be switched off; written before
  // interpretDone_ is closed, read after.
  std::shared_ptr<platform::Error> outputsErr_;
};

// The process-wide interpreter, made on first use.
BlocklyInterpreter* GetBlocklyInterpreter();

}  // namespace gripton_remote_control::program_handler::blockly::interpreter
