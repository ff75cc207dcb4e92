#include "gripton_remote_control/program_handler/blockly/interpreter/interpreter.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/program_handler/outputs/outputs_off.h"
#include "gripton_remote_control/program_handler/outputs/user_programs.h"
#include "platform/gofmt.h"
#include "qx_sdk_blockly/app/wrapper/client.h"
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.h"

namespace gripton_remote_control::program_handler::blockly::interpreter {
namespace {

namespace methods = qx_sdk_blockly::blockly_module::interpreter::methods;
namespace vm = qx_sdk_blockly::blockly_module::vm;

constexpr std::string_view kStopReason = "stop requested";

// A steady-clock deadline as a wall-clock date and time text.
std::string DeadlineText(platform::Clock::time_point deadline) {
  const auto wall = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - platform::Clock::now());
  const std::time_t secs = std::chrono::system_clock::to_time_t(wall);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count() % 1000000000;
  char zone[16] = {};
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:09d} {}", tm, nanos, zone);
}

std::string JoinLines(const std::optional<std::vector<std::string>>& lines) {
  std::string out;
  if (!lines) return out;
  for (size_t i = 0; i < lines->size(); ++i) {
    if (i) out += "\n";
    out += (*lines)[i];
  }
  return out;
}

}  // namespace

BlocklyInterpreter::BlocklyInterpreter()
    : BlocklyInterpreter(SdkClientAccess{[] { return drivers::Client(); }, [] { drivers::ResetClient(); },
                                         outputs::SwitchOffProgramOutputs}) {}

BlocklyInterpreter::BlocklyInterpreter(SdkClientAccess sdk) : sdk_(std::move(sdk)) {
  auto made = vm::Vm::New();
  if (made) {
    vm_ = std::move(*made);
  } else {
    vmErr_ = made.error();
  }
}

BlocklyInterpreter::~BlocklyInterpreter() = default;

BlocklyInterpreter::Result BlocklyInterpreter::Interpret(const platform::Context& ctx, std::string_view code,
                                                        platform::Chan<std::monostate> holding) {
  ProgramResultMessageFromDevice result;
  if (mx_.Send(std::monostate{}, ctx) != platform::ChanStatus::kOk) return {result, ctx.Err()};
  if (!holding.IsNil()) holding.Close();
  platform::Chan<std::monostate> done;
  platform::Chan<std::monostate> ended;
  auto outputsErr = std::make_shared<platform::Error>();
  // Lock released and completion closed however the run ends.
  struct Release {
    BlocklyInterpreter* self;
    platform::Chan<std::monostate>* ended;
    platform::Chan<std::monostate>* done;
    ~Release() {
      ended->Close();
      done->Close();
      self->mx_.TryRecv();
    }
  } release{this, &ended, &done};

  if (!vm_) return {result, platform::Error::Wrap("javascript VM unavailable: " + vmErr_.Message(), vmErr_)};
  // Known to whoever ends every user program; refused while the over-current
  // block lasts.
  auto running = outputs::BeginProgram(outputs::ProgramOrigin::kAny, [this] { return StopVM(); });
  if (!running) {
    logger::Error().Err(running.error()).Send();
    return {result, running.error()};
  }

  // Starts the plugin when there is none and hands it to the bindings.
  sdk_.Client();
  auto runClient = qx_sdk_blockly::app::wrapper::Client();

  platform::Chan<std::monostate> stop;
  {
    std::lock_guard lk(guard_);
    stopCh_ = stop;
    stopClosed_ = false;
    interpretDone_ = done;
    scriptEnded_ = ended;
    outputsErr_ = outputsErr;
  }
  methods::Run run{vm_.get(), stop, runClient};
  for (auto& binding : methods::MakeBindings(run)) {
    if (auto err = binding->SetFunction()) {
      logger::Error().Err(err).Send();
      recoverVm();
      return {result, err};
    }
  }

  {
    std::lock_guard lk(guard_);
    // A caller that gave up while this run waited must not have its script
    // start later and move the arm unsupervised.
    if (auto err = ctx.Err()) return {result, err};
    // Checked under the guard StopVM takes: an over-current stop that came
    // while this run was binding either is seen here or finds it running.
    if (auto err = outputs::ProgramsRefused()) {
      logger::Error().Err(err).Send();
      return {result, err};
    }
    vm_->ClearInterrupt();
    isBlock_ = true;
  }
  std::string script;
  script.reserve(kScriptHead.size() + code.size() + kScriptTail.size());
  script.append(kScriptHead).append(code).append(kScriptTail);
  const vm::Outcome out = vm_->Run(script);
  {
    std::lock_guard lk(guard_);
    isBlock_ = false;
  }
  ended.Close();
  if (out.halted || out.err) {
    // Stopped, out of time or failed: nothing the script started may go on.
    // A stop has killed the plugin already; after a failure it goes now, so
    // that what the script left running inside it (a rotation over time, a
    // flashing LED) ends too.
    if (!out.halted) sdk_.ResetClient();
    if (sdk_.OutputsOff) *outputsErr = sdk_.OutputsOff();
  }
  if (out.halted || out.err || out.completionErr) recoverVm();

  platform::Error runErr = out.err;
  if (out.halted) {
    logger::Info().Msg(platform::GoSprintf("Blockly программа остановлена: %v", out.haltReason));
    runErr = platform::Error::New(std::string(methods::kProgramStopped));
  }
  platform::Error failure;
  if (runErr) {
    failure = platform::Error::Wrap(platform::GoSprintf("javascript error vm.Run: %s", runErr), runErr);
    logger::Error().Err(failure).Send();
    result.ErrorJs = failure.Message();
  }

  if (out.completionErr) {
    logger::Error().Err(out.completionErr).Send();
    return {result, out.completionErr};
  }
  if (!out.undefinedCompletion && out.completion != "undefined") {
    if (auto err = DecodeResult(out.completion, result)) {
      logger::Error().Err(err).Send();
      return {result, err};
    }
  }
  if (!result.ErrorQxSDK.empty()) {
    result.ErrorQxSDK = platform::GoSprintf("QXSDK error: %s", result.ErrorQxSDK);
    logger::Error().Msg(result.ErrorQxSDK);
  }
  return {result, failure};
}

void BlocklyInterpreter::recoverVm() {
  vm_->ClearInterrupt();
  vm_->CollectGarbage();
  const vm::Outcome probe = vm_->Run("JSON.stringify({probe: [1, 2, 3]})");
  if (!probe.err && !probe.halted && !probe.completionErr) return;
  logger::Error().Err(probe.err).Msg("Blockly: виртуальная машина JavaScript пересоздана после сбоя программы");
  auto made = vm::Vm::New();
  if (!made) {
    logger::Error().Err(made.error()).Send();
    return;
  }
  std::unique_ptr<vm::Vm> old;
  {
    std::lock_guard lk(guard_);
    old = std::exchange(vm_, std::move(*made));
  }
}

platform::Error BlocklyInterpreter::StopVM() {
  platform::Chan<std::monostate> done;
  platform::Chan<std::monostate> ended;
  std::shared_ptr<platform::Error> outputsErr;
  bool first = false;
  {
    std::lock_guard lk(guard_);
    if (!isBlock_) return {};
    // Halt before waking Wait and WaitActions: a script woken first could
    // call its next block before the halt is in place.
    first = !stopClosed_;
    if (first) {
      vm_->Interrupt(std::string(kStopReason));
      stopCh_.Close();
      stopClosed_ = true;
    }
    isBlock_ = false;
    done = interpretDone_;
    ended = scriptEnded_;
    outputsErr = outputsErr_;
  }
  // Kills the plugin, so SDK calls in progress fail; not under the guard.
  if (first) sdk_.ResetClient();
  // A stop is confirmed only once the script has ended and the outputs it
  // left on are off.
  if (ended.RecvFor(kStopWait).status == platform::ChanStatus::kTimedOut) {
    logger::Error().Msg(std::string(kNotStoppedText));
    return platform::Error::New(std::string(kNotStoppedText));
  }
  if (done.RecvFor(kOutputsOffWait).status == platform::ChanStatus::kTimedOut) {
    return platform::Error::New(std::string(kNotStoppedText));
  }
  return *outputsErr;
}

std::expected<ProgramResultMessageFromDevice, platform::Error> BlocklyInterpreter::HandleProgram(
    const platform::Context& ctx, const ProgramMessageToDevice& program) {
  logger::Info().Str("program_id", program.ProgramId).Msg("Получена программа blockly");
  platform::Chan<platform::Error> errCh(1);
  platform::Chan<ProgramResultMessageFromDevice> resultCh(1);
  // This call owns the run's task: it joins it before returning, after a
  // stop has ended the run or kept it from starting.
  // Closed once the run holds the run lock: until then the script running
  // is somebody else's, which an end of this program must not stop.
  platform::Chan<std::monostate> holding;
  std::thread task([this, ctx, code = program.Blockly.Code, errCh, resultCh, holding] {
    auto [result, err] = Interpret(ctx, code, holding);
    errCh.TrySend(err);
    resultCh.TrySend(std::move(result));
  });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{task};

  std::optional<platform::Error> err;
  const auto sel = platform::Select(platform::RecvCase(ctx.Done()), platform::RecvCase(errCh, &err));
  if (sel.fired(1) && err) {
    auto result = std::move(*resultCh.Recv());
    result.ProgramId = program.ProgramId;
    result.Language = std::string(LanguageBlockly);
    if (!*err) {
      logger::Info()
          .Str("program_id", program.ProgramId)
          .Str("message", JoinLines(result.Messages))
          .Str("error_QxSDK", result.ErrorQxSDK)
          .Str("error_js", result.ErrorJs)
          .Msg("Результат программы blockly");
      return result;
    }
    logger::Error()
        .Err(*err)
        .Str("program_id", program.ProgramId)
        .Msg("Обработчик blockly программы: интерпретатор JS вернул ошибку при выполнении blockly программы");
    result.ErrorJs = platform::GoSprintf(
        "обработчик blockly программы: интерпретатор JS вернул ошибку при выполнении blockly программы: %v", *err);
    return result;
  }

  // Not holding the lock yet, the run gives up by itself (its context is
  // done) and its script never starts.
  if (holding.TryRecv().status == platform::ChanStatus::kClosed) StopVM();
  ProgramResultMessageFromDevice result;
  result.ProgramId = program.ProgramId;
  result.Language = std::string(LanguageBlockly);
  if (auto deadline = ctx.Deadline()) {
    result.ErrorQxSDK = std::string(kTimeLimitText);
    logger::Error().Str("seconds", DeadlineText(*deadline)).Str("program_id", program.ProgramId).Send();
  }
  return result;
}

BlocklyInterpreter* GetBlocklyInterpreter() {
  // Never destroyed: runs may still be going on while the process exits.
  static BlocklyInterpreter* interpreter = new BlocklyInterpreter();
  return interpreter;
}

}  // namespace gripton_remote_control::program_handler::blockly::interpreter
