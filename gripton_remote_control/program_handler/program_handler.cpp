/*
 * Takes a cloud program from message to reply on a thread of its own. ReceiveMessage checks and
 * decodes the message and, under tasksMu_, starts a thread that goes through handle, which sets
 * the time limit, to run, which picks a runner, registers the run so that an over-current stop can
 * reach it, and answers the sender. A thread that is done moves its own handle from tasks_ to
 * ended_ and wakes tasksCv_; a later ReceiveMessage or WaitPrograms joins it. The link's context
 * and the time limit cut a program short, while stop_ just frees those waiting for their Blockly
 * turn.
 */
#include "gripton_remote_control/program_handler/program_handler.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>

#include "gripton_remote_control/program_handler/blockly/interpreter/interpreter.h"
#include "gripton_remote_control/program_handler/logger/program_logger.h"
#include "gripton_remote_control/program_handler/outputs/user_programs.h"
#include "gripton_remote_control/program_handler/python/docker_python.h"
#include "gripton_remote_control/program_handler/python/native_python.h"
#include "gripton_remote_control/program_handler/start_position/start_position.h"
#include "lmf_lib/helpers/json/json.h"
#include "lmf_lib/helpers/monitoring/monitoring.h"
#include "lmf_lib/log/caller_name.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"
#include "platform/task_group.h"

namespace gripton_remote_control::program_handler {
namespace {

namespace msg = lmf_lib::channel_client::message;
namespace monitoring = lmf_lib::helpers::monitoring;
using lmf_lib::log::CallerName;
using lmf_lib::log::Errorf;

// Printed on standard output when a task meets an unexpected fault.
constexpr const char* kPanicProgramLog = "%s: критическая ошибка (паника) при логировании выполняемой программы: %v";
constexpr const char* kPanicRun = "%s: критическая ошибка (паника) при выполнении программы: %v";
constexpr const char* kPanicResultLog =
    "%s: критическая ошибка (паника) при логировании результатов выполнения программы: %v";
constexpr const char* kPanicSend =
    "%s: критическая ошибка (паника) при отправке результатов выполнения программы инициатору: %v";
constexpr const char* kPanicStartPosition =
    "%s: критическая ошибка (паника) при установке робота в стартовое положение: %v";

void PrintPanic(const char* format, const std::string& where, std::string_view what) {
  // The line is built whole and written with one call, so that lines from tasks failing side by
  // side do not mix.
  const std::string line = platform::GoSprintf(format, where, what) + "\r\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Runs one task of a group; a fault inside it is printed and the task counts
// as ended without failure, so the other tasks of the group carry on.
template <class F>
platform::Error Guarded(const char* panicFormat, const std::string& where, F&& task) {
  try {
    return task();
  } catch (const std::exception& e) {
    PrintPanic(panicFormat, where, e.what());
  } catch (...) {
    PrintPanic(panicFormat, where, "unknown exception");
  }
  return {};
}

// The type behind an exception_ptr can be reached only by throwing it again. p must hold an
// exception: rethrowing a null one is undefined.
std::string ExceptionText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

ProgramHandlerLinks DefaultProgramHandlerLinks() {
  ProgramHandlerLinks l;
  l.NativePython = [] { return std::make_unique<python::NativePython>(); };
  l.DockerPython = [] { return std::make_unique<python::DockerPython>(); };
  l.Blockly = [] { return blockly::interpreter::GetBlocklyInterpreter(); };
  l.StartPosition = [](const platform::Context& ctx, std::string_view model, std::chrono::nanoseconds timeout) {
    return start_position::setRobotToStartPosition(ctx, model, timeout);
  };
  l.Connector = [] { return lmf_lib::channel_client::service_connector::Instance(); };
  // The user's setting, which the mode messages report to the service.
  l.ExecuteTimeout = []() -> std::chrono::nanoseconds {
    // Asked for at each call, so a changed setting holds for the next program without a new
    // handler. The setting counts seconds: 300 becomes 300000000000 ns.
    return std::chrono::seconds(app_context::GetContext().GetUserSettings().ProgramExecuteTimeout);
  };
  return l;
}

std::string TitleCase(std::string_view language) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(language.data(), language.size()));
  // Title case also lowers the letters after the first, so "PYTHON" and "pYTHON" both give
  // "Python" and can be compared with the language constants directly. The fixed English locale
  // keeps the result apart from the device's own: Turkish rules would give a leading "i" a dotted
  // capital.
  u.toTitle(nullptr, icu::Locale::getEnglish());
  std::string out;
  u.toUTF8String(out);
  return out;
}

ProgramHandler::ProgramHandler(app_context::context_types::ProgramExecuteSettings settings, std::string servodriveModel,
                               std::unique_ptr<programLogger> logger, ProgramHandlerLinks links)
    : settings_(std::move(settings)),
      servodriveModel_(std::move(servodriveModel)),
      logger_(std::move(logger)),
      links_(std::move(links)) {
  // Puts the single token into the slot. Without it no Blockly program would get its turn, and
  // each would wait until its time limit or the end of its link.
  blocklySlot_.TrySend(std::monostate{});
}

platform::Error ProgramHandler::validateMessage(const msg::Message& m) {
  if (!m.BusinessMessage) return Errorf("%s - ошибка получения сообщения: отсутствует бизнес сообщение", CallerName());
  if (m.BusinessMessage->GroupMessage != msg::PROGRAMING_GROUP || m.BusinessMessage->DataType != msg::PROGRAM) {
    return Errorf("%s - ошибка получения сообщения: неверный тип сообщения", CallerName());
  }
  return {};
}

// Dereferences BusinessMessage without a check, so validateMessage must have passed the message
// first.
std::expected<ProgramMessageToDevice, platform::Error> ProgramHandler::parseProgram(const msg::Message& m) {
  auto program = lmf_lib::helpers::json::Unmarshal<ProgramMessageToDevice>(m.BusinessMessage->Data);
  if (!program) return std::unexpected(Errorf("ошибка парсинга (unmarshal) программы: %v", program.error()));
  return program;
}

// An unknown language, an unset link and a link that yields no runner all come out as null, which
// run turns into kErrStrategyInit. runInContainer matters for Python alone.
std::shared_ptr<programHandlerStrategy> ProgramHandler::initStrategy(std::string_view language,
                                                                     bool runInContainer) const {
  const std::string title = TitleCase(language);
  if (title == LanguagePython) {
    if (runInContainer) return links_.DockerPython ? links_.DockerPython() : nullptr;
    return links_.NativePython ? links_.NativePython() : nullptr;
  }
  if (title == LanguageBlockly) {
    // The interpreter lives for the whole program; only borrowed here.
    auto* b = links_.Blockly ? links_.Blockly() : nullptr;
    // The deleter does nothing because a plain shared_ptr would delete the shared interpreter when
    // the first program ends.
    return b ? std::shared_ptr<programHandlerStrategy>(b, [](programHandlerStrategy*) {}) : nullptr;
  }
  return nullptr;
}

// An empty setting logs nothing. "all" must match exactly, while a language name matches in any
// letter case: "python" covers "Python", but "ALL" is just compared as a language name.
bool ProgramHandler::isLog(std::string_view language) const {
  const std::string setting = settings_.IsLoggingProgram.String();
  if (setting.empty()) return false;
  return setting == "all" || lmf_lib::helpers::json::EqualFold(setting, language);
}

platform::Error ProgramHandler::sendResultToService(const ProgramResultMessageFromDevice& result,
                                                    const msg::ChannelIdentifier& destination) const {
  auto data = lmf_lib::helpers::json::Marshal(result);
  if (!data) return Errorf("маршаллинг результата выполнения программы: %v", data.error());
  msg::Message m = msg::Builder()
                       ->SetHeader(msg::MessageTypeBusiness, "", {destination})
                       .SetData(msg::PROGRAMING_GROUP, msg::PROGRAM_RESULT, std::move(*data))
                       .Message();
  auto conn = links_.Connector ? links_.Connector() : nullptr;
  platform::Error err = conn ? conn->SendOutputMessage(m) : platform::Error::New("подключение не существует");
  if (err) return Errorf("отправка результата инициатору программы: %v", err);
  return {};
}

// An unset link counts as success, so a handler can do without the move. The time-out is the one
// in settings_, even where links_.ExecuteTimeout gives programs another.
platform::Error ProgramHandler::setRobotToStartPosition(const platform::Context& ctx) const {
  if (!links_.StartPosition) return {};
  return links_.StartPosition(ctx, servodriveModel_, settings_.ExecuteTimeout);
}

ProgramHandler::~ProgramHandler() {
  // Cancelled before the wait, or programs queued for the Blockly token would hold the destructor
  // up until their turn or limit. Programs already running are not cancelled by this; they are
  // waited for. The tasks use this object's members, so none may outlive it.
  stop_.Cancel();
  WaitPrograms();
}

// Must not be called from a program's own task: that task stays in tasks_ until it returns, so it
// would wait for itself. A program accepted during the wait is waited for too.
void ProgramHandler::WaitPrograms() {
  std::vector<std::thread> ended;
  {
    std::unique_lock lk(tasksMu_);
    tasksCv_.wait(lk, [this] { return tasks_.empty(); });
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void ProgramHandler::ReceiveMessage(const platform::Context& ctx, const msg::Message& m) {
  platform::Error err = validateMessage(m);
  std::expected<ProgramMessageToDevice, platform::Error> program;
  if (!err) {
    program = parseProgram(m);
    if (!program) err = program.error();
  }
  if (err) {
    monitoring::Error(err);
    return;
  }
  const std::string sender = m.Header ? m.Header->Sender : std::string();
  const std::string where = CallerName();
  const platform::Context& link = ctx;
  // Received after its link ended (the service said it ends the link just
  // before): nobody is there for it any more.
  if (link.Err()) {
    monitoring::Error(Errorf("%s - программа %s не запущена: соединение с сервисом завершено", where, program->ProgramId));
    return;
  }

  // Tasks that have ended are joined here, outside the lock.
  std::vector<std::thread> ended;
  std::string refused;
  {
    std::lock_guard lk(tasksMu_);
    ended.swap(ended_);
    // Programs of links that have ended are ending: their places are free.
    std::size_t holding = 0;
    // With eight tasks of which three belong to an ended link, holding is 5 and a new program is
    // taken, so tasks_ itself may grow past kMaxPrograms.
    for (const auto& [id, t] : tasks_) holding += t.link.Err() ? 0 : 1;
    if (holding >= kMaxPrograms) {
      refused = platform::GoSprintf("программа %s отклонена: уже выполняются или ожидают запуска %d программ",
                                    program->ProgramId, static_cast<int64_t>(kMaxPrograms));
    } else {
      const std::uint64_t id = nextTask_++;
      try {
        // The task takes tasksMu_ when it ends, so it finds itself in tasks_.
        tasks_.emplace(id, Task{std::thread([this, id, link, p = *program, sender] {
                                  // The thread works on its own copies of the program, the sender
                                  // and the link, since the caller's message may be gone once
                                  // ReceiveMessage returns. The link goes in twice: as the parent
                                  // context of the work and as the sign that the link has ended.
                                  handle(link, link, p, sender);
                                  std::lock_guard tl(tasksMu_);
                                  auto it = tasks_.find(id);
                                  // The handle is moved out before the erase: destroying a
                                  // std::thread that is still joinable terminates the process, and
                                  // a thread cannot join itself.
                                  ended_.push_back(std::move(it->second.thread));
                                  tasks_.erase(it);
                                  tasksCv_.notify_all();
                                }),
                                link});
      } catch (const std::exception& e) {
        // std::thread throws when the system cannot start another thread; the sender then gets an
        // answer as for a full handler.
        refused = platform::GoSprintf("программа %s не запущена: %s", program->ProgramId, std::string(e.what()));
      }
    }
  }
  // These threads had nothing left but to release the lock and return, so the joins are short. The
  // answer below is also sent without the lock, so that a slow connection does not hold up tasks
  // that are ending.
  for (auto& t : ended) t.join();
  if (!refused.empty()) {
    monitoring::Error(Errorf("%s - %s", where, refused));
    answerRefusal(*program, sender, refused);
  }
}

void ProgramHandler::answerRefusal(const ProgramMessageToDevice& program, const std::string& sender,
                                   const std::string& why) const {
  ProgramResultMessageFromDevice result;
  result.ProgramId = program.ProgramId;
  result.Language = TitleCase(program.Language);
  result.ErrorQxSDK = why;
  if (auto err = sendResultToService(result, sender)) monitoring::Error(err);
}

// Only waits and cancels nothing; the caller ends the link. Comparing Done() finds the programs of
// this link even if it is not cancelled yet. The condition is looked at again whenever a task
// ends, so links that end meanwhile are waited for as well. After a time-out the tasks simply stay
// in tasks_.
platform::Error ProgramHandler::EndLinkWork(const platform::Context& link) {
  std::unique_lock lk(tasksMu_);
  const bool ended = tasksCv_.wait_for(lk, kLinkProgramsEndWait, [&] {
    for (const auto& [id, t] : tasks_) {
      if (t.link.Err() || t.link.Done() == link.Done()) return false;
    }
    return true;
  });
  if (ended) return {};
  return platform::Error::New(std::string(kLinkProgramsNotEnded));
}

void ProgramHandler::handle(const platform::Context& ctx, const platform::Context& link,
                            const ProgramMessageToDevice& program, const std::string& sender) {
  const std::string where = CallerName();
  try {
    platform::TaskGroup group(ctx);
    // Counted from here: the choice of runner and any wait for the Blockly run
    // lock count against the limit.
    auto limit = links_.ExecuteTimeout ? links_.ExecuteTimeout() : settings_.ExecuteTimeout;
    // A zero or negative limit would make the run context expire at once, so it falls back to the
    // configured one.
    if (limit <= std::chrono::nanoseconds::zero()) limit = settings_.ExecuteTimeout;
    const platform::Context runCtx = platform::WithTimeout(group.context(), limit);
    // Cancels the run context on every way out. Being declared after group, it is destroyed first,
    // so if an exception leaves this block the run is cancelled before the group is torn down.
    struct Release {
      platform::Context c;
      ~Release() { c.Cancel(); }
    } release{runCtx};

    if (isLog(program.Language)) {
      group.Go([this, &program, &where](const platform::Context&) {
        return Guarded(kPanicProgramLog, where, [&] { return logger_->LogProgramm(program); });
      });
    }
    group.Go([this, &program, &where, &sender, runCtx, link](const platform::Context& groupCtx) {
      return Guarded(kPanicRun, where, [&] { return run(groupCtx, runCtx, link, program, sender); });
    });
    // The tasks refer to program, where and sender by reference, so this wait must come before
    // handle returns.
    if (auto werr = group.Wait()) monitoring::Error(werr);
  } catch (const std::exception& e) {
    // No fault ends the process from a program's task.
    PrintPanic(kPanicRun, where, e.what());
  }
}

// Goes in two stages: the first fills result from the runner, a refusal or a caught fault, and the
// second logs it, sends it and moves the arm. The link is checked again after each step that may
// take long, because its end changes what may still be done.
platform::Error ProgramHandler::run(const platform::Context& groupCtx, const platform::Context& runCtx,
                                    const platform::Context& link, const ProgramMessageToDevice& program,
                                    const std::string& sender) {
  const std::string where = CallerName();
  const auto linkEnded = [&] {
    return Errorf("%s - программа %s не запущена: соединение с сервисом завершено", where, program.ProgramId);
  };
  // Nothing starts after its link has ended: nobody would get its result.
  if (link.Err()) return linkEnded();
  bool started = false;
  ProgramResultMessageFromDevice result;
  // While the over-current block lasts the sender hears why nothing ran.
  const auto refuse = [&](const platform::Error& why) {
    monitoring::Error(Errorf("%s - программа %s не запущена: %v", where, program.ProgramId, why));
    result = ProgramResultMessageFromDevice{};
    result.ProgramId = program.ProgramId;
    result.Language = TitleCase(program.Language);
    result.ErrorQxSDK = why.Message();
  };
  // A refusal skips the whole try block but not the code after it, so the filled result reaches
  // the sender by the same path as that of a finished program.
  if (auto refused = outputs::ProgramsRefused()) {
    refuse(refused);
  } else try {
    auto strategy = initStrategy(program.Language, settings_.IsRunningPythonInContainer);
    if (!strategy) return platform::Error::New(std::string(kErrStrategyInit));
    // Making a runner may take a while (a Python runner probes for its
    // interpreter).
    if (link.Err()) return linkEnded();
    // Blockly scripts run one at a time: wait for the turn here, where the
    // end of the link (or of the handler) can be seen.
    bool holdsSlot = false;
    if (TitleCase(program.Language) == LanguageBlockly) {
      const auto sel = platform::Select(platform::RecvCase(blocklySlot_), platform::RecvCase(link.Done()),
                                        platform::RecvCase(stop_.Done()), platform::RecvCase(runCtx.Done()));
      // Several cases may be ready at once, so getting the token does not mean that the link is
      // still open. On the early return the token goes back by hand, as giveBack does not exist
      // yet. If just the time limit fired, the code goes on without a token and the runner gets a
      // context that is already done.
      holdsSlot = sel.fired(0);
      if (link.Err() || stop_.Err()) {
        if (holdsSlot) blocklySlot_.TrySend(std::monostate{});
        return linkEnded();
      }
    }
    // Gives the token back on a return or an exception as well. held stays false for Python and
    // for a Blockly program that got no token; otherwise a second token could let two scripts run
    // at once.
    struct GiveBack {
      const platform::Chan<std::monostate>& slot;
      bool held;
      ~GiveBack() {
        if (held) slot.TrySend(std::monostate{});
      }
    } giveBack{blocklySlot_, holdsSlot};
    if (link.Err()) return linkEnded();
    // The run context ends with the link: a script waiting for the
    // interpreter never starts, a running program is ended and its outputs
    // switched off. Ending every cloud program (the over-current stop) ends
    // this one as its time limit would, and waits for its end.
    platform::Chan<std::monostate> returned;
    // Closing the channel is the signal that the runner is finished, however it ended. Locals are
    // destroyed in reverse order: running leaves the list of programs first, then the channel
    // closes, then the Blockly token goes back.
    struct Returned {
      platform::Chan<std::monostate>& c;
      ~Returned() { c.Close(); }
    } closeReturned{returned};
    // May be called from another thread, so it holds copies of the context and the channel.
    // Nothing is ever sent on returned: the receive ends by the close or by the time-out, and any
    // status but kClosed means the runner has not returned within kStopConfirmLimit.
    auto running = outputs::BeginProgram(outputs::ProgramOrigin::kCloud, [runCtx, returned]() -> platform::Error {
      runCtx.Cancel();
      if (returned.RecvFor(python::kStopConfirmLimit).status != platform::ChanStatus::kClosed) {
        return platform::Error::New("программа не остановилась");
      }
      return {};
    });
    // The block may have begun since the check at the top, for example during the wait for the
    // Blockly turn.
    if (!running) {
      refuse(running.error());
    } else {
      // Set before the call, so that a runner that throws still counts as started in the text for
      // an ended link.
      started = true;
      auto r = strategy->HandleProgram(runCtx, program);
      if (!r) return Errorf("вызов стратегии обработки программы: %v", r.error());
      result = std::move(*r);
    }
  } catch (...) {
    // A fault inside the runner still answers the sender and still brings the
    // arm back: it may have moved before the fault.
    const std::string what = ExceptionText(std::current_exception());
    PrintPanic(kPanicRun, where, what);
    result = ProgramResultMessageFromDevice{};
    result.ProgramId = program.ProgramId;
    result.Language = TitleCase(program.Language);
    result.ErrorQxSDK = platform::GoSprintf("критическая ошибка (паника) при выполнении программы: %v", what);
  }
  // Ended with its link: there is nobody to send the result to, and the arm
  // is back under local control, so it is not moved to its start position.
  if (link.Err()) {
    if (!started) return linkEnded();
    return Errorf("%s - программа %s завершена: соединение с сервисом завершено", where, program.ProgramId);
  }

  // Built on groupCtx and not on runCtx: after a program has used up its time limit runCtx is
  // done, yet the result must still go out and the arm must still move back.
  platform::TaskGroup results(groupCtx);
  if (isLog(program.Language)) {
    results.Go([this, &result, &where](const platform::Context&) {
      return Guarded(kPanicResultLog, where, [&]() -> platform::Error {
        if (auto err = logger_->LogResult(result)) {
          return Errorf("логирование результатов выполнения программы: %v", err);
        }
        return {};
      });
    });
  }
  results.Go([this, &result, &where, &sender](const platform::Context&) {
    return Guarded(kPanicSend, where, [&] { return sendResultToService(result, sender); });
  });
  results.Go([this, &where](const platform::Context& c) {
    return Guarded(kPanicStartPosition, where, [&] { return setRobotToStartPosition(c); });
  });
  // The three tasks use result and where from this stack frame, so run must not return before they
  // end.
  return results.Wait();
}

// The settings and the servo model are handed over now, so later changes to them need a new
// handler; the time limit from the default links is the exception, being asked for per program.
// Callers must check for null.
std::shared_ptr<ProgramHandler> NewProgramHandler(app_context::AppContext& config,
                                                  std::unique_ptr<programLogger> logger) {
  auto settings = config.GetProgramExecuteSettings();
  if (!settings) {
    monitoring::Error(Errorf("получение настроек выполнения программы: %v", settings.error()));
    return nullptr;
  }
  if (!logger) {
    monitoring::Info("инициализация обработчика программ: используется логгер по-умолчанию");
    logger = logger::New(settings->LoggingProgramPath);
  }
  return std::make_shared<ProgramHandler>(*settings, config.GetDeviceConfig().ServodriveModel, std::move(logger));
}

}  // namespace gripton_remote_control::program_handler
