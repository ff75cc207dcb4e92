#include "gripton_remote_control/program_handler/python/native_python.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/program_handler/outputs/outputs_off.h"
#include "gripton_remote_control/program_handler/outputs/user_programs.h"
#include "lmf_lib/helpers/executable_path.h"
#include "lmf_lib/log/errors.h"
#include "platform/process.h"

namespace gripton_remote_control::program_handler::python {
namespace {

using platform::Chan;
using platform::Context;
using platform::Error;
namespace log = gripton_remote_control::logger;

constexpr std::string_view kLibName = "libqxsdk.so";
// How long output is still read once the interpreter has exited: a
// descendant holding the pipe must not keep the run open.
constexpr auto kReadAfterExit = std::chrono::milliseconds(500);
// The probe of an interpreter is bounded so a broken one cannot hang start-up.
constexpr auto kProbeLimit = std::chrono::seconds(30);

bool IsPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == '\\' || c == '~' || c == '$';
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.emplace_back(text, start, nl - start);
  }
  out.emplace_back(text, start);
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) s += '\n';
    s += lines[i];
  }
  return s;
}

// A steady-clock deadline as the local wall-clock time it falls on.
std::string DeadlineText(platform::Clock::time_point deadline) {
  const auto wall = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - platform::Clock::now());
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S %z}", tm);
}

}  // namespace

std::vector<std::string> DefaultInterpreters() { return {"python", "python2", "python3"}; }

std::pair<std::string, std::string> findPy(const std::vector<std::string>& candidates) {
  for (const auto& name : candidates) {
    platform::ProcessOptions o;
    o.argv = {name, "-c", "import sys; print(sys.version)"};
    o.stderr_mode = platform::OutputMode::kToStdout;
    auto r = platform::RunCommand(std::move(o), kProbeLimit);
    if (!r.err) return {name, r.stdout_text};
  }
  return {"", std::string(kVersionUnknown)};
}

std::string ReplaceLibraryPath(std::string_view code, std::string_view libPath) {
  std::string out;
  out.reserve(code.size());
  std::size_t copied = 0;
  for (std::size_t at = code.find(kLibName); at != std::string_view::npos; at = code.find(kLibName, at + 1)) {
    // The separator before the name: "/", "\" or the escaped "\\".
    std::size_t sep = 0;
    if (at >= 1 && code[at - 1] == '/') {
      sep = 1;
    } else if (at >= 2 && code[at - 1] == '\\' && code[at - 2] == '\\') {
      sep = 2;
    } else if (at >= 1 && code[at - 1] == '\\') {
      sep = 1;
    }
    if (sep == 0 || at < sep + 1 || code[at - sep - 1] != '.') continue;
    const std::size_t begin = at - sep - 1;
    const std::size_t end = at + kLibName.size();
    if (begin > 0 && IsPathChar(code[begin - 1])) continue;  // part of a longer path
    if (end < code.size() && IsNameChar(code[end])) continue;  // a longer name
    if (begin < copied) continue;
    out.append(code.substr(copied, begin - copied));
    out.append(libPath);
    copied = end;
  }
  out.append(code.substr(copied));
  return out;
}

NativePython::NativePython() : NativePython(DefaultInterpreters(), outputs::SwitchOffProgramOutputs) {}

NativePython::NativePython(std::vector<std::string> candidates, OutputsOff outputsOff)
    : outputsOff_(std::move(outputsOff)) {
  std::tie(exec_, version_) = findPy(candidates);
  log::Info().Str("execute", exec_).Str("python_version", version_).Send();
}

Error NativePython::changePathForLibqxsdk(ProgramMessageToDevice& program) const {
  if (program.Python.Code.find(kLibName) == std::string::npos) return nullptr;
  auto [dir, err] = lmf_lib::helpers::ExecutablePath(kLibName);
  if (err) {
    log::Error().Err(err).Msg("Подготовка пути к libqxsdk: не удалось получить директорию с библиотекой libqxsdk");
    return lmf_lib::log::Errorf(
        "подготовка пути к libqxsdk: не удалось получить директорию с библиотекой libqxsdk: %w", err);
  }
  program.Python.Code = ReplaceLibraryPath(program.Python.Code, dir + "/" + std::string(kLibName));
  return nullptr;
}

std::expected<ProgramResultMessageFromDevice, Error> NativePython::HandleProgram(
    const Context& ctx, const ProgramMessageToDevice& program) {
  log::Info().Str("program_id", program.ProgramId).Msg("Получена программа на python");
  ProgramResultMessageFromDevice result;
  result.ProgramId = program.ProgramId;
  result.Language = std::string(LanguagePython);

  ProgramMessageToDevice prepared = program;
  if (auto err = changePathForLibqxsdk(prepared)) {
    log::Error().Err(err).Msg("Обработка программы python: не найдена библиотека libqxsdk");
    return std::unexpected(Error::Wrap("обработка программы python: не найдена библиотека libqxsdk", err));
  }

  if (exec_.empty()) {
    result.ErrorQxSDK = std::string(kNoInterpreter);
  } else {
    auto [out, err] = execute(ctx, prepared.Python.Code);
    if (out.truncated) {
      if (!out.text.empty() && out.text.back() != '\n') out.text += '\n';
      out.text += kOutputTruncatedText;
    }
    result.Messages = SplitLines(out.text);
    if (err) result.ErrorQxSDK = err.Message();
  }
  log::Info()
      .Str("program_id", result.ProgramId)
      .Str("message", result.Messages ? Join(*result.Messages) : "")
      .Str("error_QxSDK", result.ErrorQxSDK)
      .Msg("Результат python программы");
  return result;
}

Error NativePython::switchOutputsOff() {
  if (!outputsOff_) return nullptr;
  Error err = outputsOff_();
  if (err) log::Error().Err(err).Msg("Обработка программы python: выходы не выключены после программы");
  return err;
}

std::pair<NativePython::Output, Error> NativePython::execute(const Context& ctx, const std::string& code) {
  Chan<StopRequest> stop(1);
  // Closed once the run has ended and its outputs are off.
  Chan<std::monostate> finished;
  // Known to whoever ends every user program (the over-current stop, the end
  // of the cloud link); refused while the over-current block lasts.
  auto running = outputs::BeginProgram(outputs::ProgramOrigin::kAny, [stop, finished]() -> Error {
    StopRequest reply(1);
    stop.TrySend(reply);  // when one is pending already, its run's end answers
    std::optional<Error> answer;
    const auto sel =
        platform::SelectFor(kStopConfirmLimit, platform::RecvCase(reply, &answer), platform::RecvCase(finished));
    if (sel.fired(0) && answer) return *answer;
    if (auto late = reply.TryRecv(); late.ok()) return *late;
    if (sel.fired(1)) return nullptr;
    return Error::New("остановка программы python: нет подтверждения остановки");
  });
  if (!running) {
    log::Error().Err(running.error()).Msg("Обработка программы python: программа не запущена");
    return {Output{}, running.error()};
  }
  {
    std::lock_guard lk(mu_);
    stopChans_.push_back(stop);
  }
  // Whatever way the run ends, it leaves the list of stoppable runs; a stop
  // that came too late to be seen below is answered here, once the outputs
  // are off, so that nobody waits for a run that has gone.
  struct Retire {
    NativePython* self;
    Chan<StopRequest> stop;
    Chan<std::monostate> finished;
    bool outputsOff = false;
    ~Retire() {
      std::optional<StopRequest> late;
      {
        std::lock_guard lk(self->mu_);
        std::erase(self->stopChans_, stop);
        if (auto r = stop.TryRecv(); r.ok()) late = std::move(*r);
      }
      if (late) late->TrySend(outputsOff ? Error() : self->switchOutputsOff());
      finished.Close();
    }
  } retire{this, stop, finished};

  platform::ProcessOptions o;
  o.argv = {exec_, "-c", code};
  o.extra_env = {"PYTHONIOENCODING=utf-8"};
  o.stderr_mode = platform::OutputMode::kToStdout;
  o.output_limit = kOutputLimit;
  o.wait_delay = kReadAfterExit;
  // Whatever the program starts, detached or not, ends with it and with us.
  o.end_descendants = true;
  auto started = platform::Process::Start(std::move(o));
  if (!started) {
    log::Error().Err(started.error()).Msg("Обработка программы python: выполнение программы python успешно завершено.");
    return {Output{}, started.error()};
  }
  std::unique_ptr<platform::Process> proc = std::move(*started);

  std::optional<StopRequest> stopRequest;
  const auto sel = platform::Select(platform::RecvCase(proc->Done()), platform::RecvCase(stop, &stopRequest),
                                    platform::RecvCase(ctx.Done()));
  if (sel.fired(0)) {
    const platform::ExitStatus st = proc->Wait();
    Output out{proc->Stdout(), proc->OutputTruncated()};
    // Whatever the program left running in its group ends with it.
    proc->KillGroup(SIGKILL);
    const Error err = st.Err();
    log::Error().Err(err).Msg("Обработка программы python: выполнение программы python успешно завершено.");
    // A program that failed may have left a motor turning.
    if (err) {
      switchOutputsOff();
      retire.outputsOff = true;
    }
    return {std::move(out), err};
  }

  const Error killErr = proc->KillGroup(SIGKILL);
  if (sel.fired(1)) {
    if (killErr) {
      log::Error().Err(killErr).Msg("Не удалось остановить выполнение python.");
      if (stopRequest) stopRequest->TrySend(killErr);
      return {Output{}, killErr};
    }
    proc.reset();  // reaps it
    // Only now, with the whole group gone, can nothing switch them on again.
    const Error offErr = switchOutputsOff();
    retire.outputsOff = true;
    if (stopRequest) stopRequest->TrySend(offErr);
    return {Output{}, nullptr};
  }
  if (killErr) {
    log::Error().Err(killErr).Msg("Обработка программы python: не получилось остановить выполнение программы python");
    return {Output{}, killErr};
  }
  proc.reset();
  switchOutputsOff();
  retire.outputsOff = true;
  if (auto deadline = ctx.Deadline()) {
    log::Error().Str("seconds", DeadlineText(*deadline)).Msg(kTimeLimitText);
    return {Output{}, Error::New(std::string(kTimeLimitText))};
  }
  return {Output{}, nullptr};
}

Error NativePython::StopPython() {
  StopRequest reply(1);
  bool posted = false;
  {
    // Under the lock, so a run that ends meanwhile still finds the request
    // when it leaves the list.
    std::lock_guard lk(mu_);
    if (!stopChans_.empty()) posted = stopChans_.back().TrySend(reply) == platform::ChanStatus::kOk;
  }
  if (!posted) {
    const Error err = Error::New(std::string(kStopChanText));
    log::Error().Err(err).Msg("Остановка программы python.");
    return err;
  }
  auto answer = reply.RecvFor(kStopConfirmLimit);
  if (!answer.ok()) {
    const Error err = Error::New("остановка программы python: нет подтверждения остановки");
    log::Error().Err(err).Msg("Остановка программы python.");
    return err;
  }
  return *answer;
}

}  // namespace gripton_remote_control::program_handler::python
