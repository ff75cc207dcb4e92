/*
 * Decides, for one servo, which of many sessions' commands go on. The task started by
 * DispatchCommand receives a command in run, getOutCommand weighs it against the holds of other
 * sessions and the previous result, and what remains goes through the limiter to the outgoing
 * queue. Failures come back as feedback. The history has no lock, so it is reset only after the
 * old task has been joined.
 */
#include "gripton_remote_control/models/rcm/device/command_dispatcher/servodrive_command_dispatcher.h"

#include "gripton_remote_control/logger/logger.h"
#include "platform/hop_trace.h"

namespace gripton_remote_control::models::rcm::device::command_dispatcher {

namespace log = gripton_remote_control::logger;
namespace cmd = types::servodrive_command;
using platform::ChanStatus;
using types::ServodriveCommand;

namespace {

bool Is(const ServodriveCommand& c, std::string_view word) { return c.CommandType == word; }

// Lets run tell a known command that was held back from an unknown word, as getOutCommand returns
// false for both. A word handled there but absent here would be reported as unknown whenever it is
// held back.
bool IsServoWord(const ServodriveCommand& c) {
  for (std::string_view w : {cmd::ROTATE, cmd::STOP, cmd::BLOCK, cmd::MIN_STEP, cmd::CALIBRATE, cmd::GET_START_POSITION,
                             cmd::ENABLE, cmd::DISABLE, cmd::SWITCH_OFF, cmd::DIVICE_CONNECTED,
                             cmd::DEVICE_DISCONNECTED}) {
    if (Is(c, w)) return true;
  }
  return false;
}

}  // namespace

ServodriveCommandDispatcher::ServodriveCommandDispatcher(servodrive_dispatcher::ServodriveDispatcher* limiter)
    : limiter_(limiter) {}

ServodriveCommandDispatcher::~ServodriveCommandDispatcher() { stop(); }

void ServodriveCommandDispatcher::stop() {
  if (task_.joinable()) {
    ctx_.Cancel();
    task_.join();
  }
}

platform::Error ServodriveCommandDispatcher::DispatchCommand(const ControlCommandDispatcherConfig& cfg) {
  const char* missing = nullptr;
  if (cfg.InCommands.IsNil()) {
    missing = "входящий канал диспетчера не инициализирован, запуск диспетчера команд для сервопривода невозможен";
  } else if (cfg.OutCommands.IsNil()) {
    missing = "исходящий канал диспетчера не инициализирован, запуск диспетчера команд для сервопривода невозможен";
  } else if (cfg.Feedback.IsNil()) {
    missing = "канал обратной связи не инициализирован, запуск диспетчера команд для сервопривода невозможен";
  }
  if (missing != nullptr) {
    auto err = platform::Error::New(missing);
    log::Error().Err(err).Send();
    return err;
  }
  // The old task uses the fields below, so it must have ended before they change. A refused config
  // never gets this far.
  stop();
  in_ = cfg.InCommands;
  out_ = cfg.OutCommands;
  feedback_ = cfg.Feedback;
  servoDriveToken_ = cfg.ServodriveToken;
  prevOutCommand_ = ServodriveCommand{};
  prevInCommand_.clear();
  ctx_ = platform::WithCancel(platform::Context::Background());
  task_ = std::thread([this, ctx = ctx_] { run(ctx); });
  return {};
}

// Relies on getOutCommand having already removed the sender's entry, so the table holds only other
// sessions. Example: A rotates one way, B the other, and the result is a BLOCK; when B stops, A's
// rotation is sent again.
std::pair<ServodriveCommand, bool> ServodriveCommandDispatcher::analysisStop(const ServodriveCommand& in) {
  // Without a preceding block the stop goes out at once, whatever other sessions hold.
  if (!Is(prevOutCommand_, cmd::BLOCK)) return {in, true};
  const ServodriveCommand* firstRotate = nullptr;
  bool sameDirection = true;
  for (const auto& [_, last] : prevInCommand_) {
    // Another session still blocks, so nothing may move yet.
    if (Is(last, cmd::BLOCK)) return {in, false};
    if (Is(last, cmd::ROTATE)) {
      if (firstRotate == nullptr) {
        firstRotate = &last;
      } else if (last.Direction != firstRotate->Direction) {
        sameDirection = false;
      }
    }
  }
  if (firstRotate == nullptr) return {in, true};
  if (!sameDirection) return {in, false};
  // The block is over: the rotation that is still held resumes.
  ServodriveCommand resumed = in;
  // Direction and speed come from the first rotation in session token order, not the earliest to
  // arrive: with "a" at 30 and "b" at 50 percent the same way, 30 is used.
  resumed.CommandType = cmd::ROTATE;
  resumed.Direction = firstRotate->Direction;
  resumed.SpeedPercent = firstRotate->SpeedPercent;
  return {resumed, true};
}

std::pair<ServodriveCommand, bool> ServodriveCommandDispatcher::getOutCommand(const ServodriveCommand& received) {
  ServodriveCommand in = received;
  in.ServodriveToken = servoDriveToken_;

  // Must precede the decision. A session's new ROTATE replaces its old one, so reversing its own
  // direction is no conflict, and any other word releases its hold.
  if (Is(in, cmd::BLOCK) || Is(in, cmd::ROTATE)) {
    prevInCommand_[in.SessionToken] = received;
  } else {
    prevInCommand_.erase(in.SessionToken);
  }

  std::pair<ServodriveCommand, bool> r;
  ServodriveCommand empty;
  empty.ServodriveToken = servoDriveToken_;
  if (Is(in, cmd::STOP)) {
    r = analysisStop(in);
  } else if (Is(in, cmd::ROTATE)) {
    // The first conflict in token order decides: a BLOCK holds the rotation back, an opposite
    // ROTATE turns it into a BLOCK.
    const ServodriveCommand* conflict = nullptr;
    for (const auto& [_, last] : prevInCommand_) {
      if (Is(last, cmd::BLOCK) || (Is(last, cmd::ROTATE) && last.Direction != in.Direction)) {
        conflict = &last;
        break;
      }
    }
    if (conflict != nullptr && Is(*conflict, cmd::BLOCK)) {
      r = {in, false};
    } else if (conflict != nullptr) {
      ServodriveCommand block = in;
      block.CommandType = cmd::BLOCK;
      r = {block, true};
    } else if (Is(prevOutCommand_, cmd::ROTATE) && prevOutCommand_.Direction == in.Direction) {
      r = {in, false};
    } else {
      r = {in, true};
    }
  } else if (Is(in, cmd::MIN_STEP) || Is(in, cmd::CALIBRATE)) {
    // A step or calibration is dropped while the previous result is a block or a rotation.
    if (Is(prevOutCommand_, cmd::BLOCK) || Is(prevOutCommand_, cmd::ROTATE)) {
      r = {empty, false};
    } else {
      r = {in, true};
    }
  } else if (Is(in, cmd::GET_START_POSITION)) {
    r = {in, !Is(prevOutCommand_, cmd::GET_START_POSITION)};
  } else if (Is(in, cmd::BLOCK) || Is(in, cmd::ENABLE) || Is(in, cmd::DISABLE) || Is(in, cmd::SWITCH_OFF) ||
             Is(in, cmd::DIVICE_CONNECTED) || Is(in, cmd::DEVICE_DISCONNECTED)) {
    r = {in, true};
  } else {
    r = {empty, false};
  }
  // Stored even when the result is held back, so a third identical ROTATE is suppressed just like
  // the second.
  prevOutCommand_ = r.first;
  return r;
}

void ServodriveCommandDispatcher::sendError(const platform::Context& ctx, std::string text) {
  types::Feedback f;
  f.Error.TypeError = types::TypeError::ERROR_SERVODRIVE;
  f.Error.Text = std::move(text);
  f.TypeMessage = types::type_message::Device;
  // Passing ctx lets stop() end a wait on a feedback queue that nobody reads.
  feedback_.Send(std::move(f), ctx);
}

void ServodriveCommandDispatcher::run(const platform::Context& ctx) {
  for (;;) {
    auto got = in_.Recv(ctx);
    if (got.status == ChanStatus::kCanceled) return;
    // A closed incoming queue ends the task for good; another DispatchCommand is needed to start a
    // new one.
    if (!got.ok()) {
      log::Error().Err(platform::Error::New("входящий канал диспетчера закрыт")).Send();
      sendError(ctx, "Входящий канал диспетчера закрыт");
      return;
    }
    platform::hop_trace::Stamp(platform::hop_trace::kServoDispatcherIn);
    const ServodriveCommand& in = *got;
    auto [out, forward] = getOutCommand(in);
    if (!forward) {
      if (!IsServoWord(in)) {
        log::Error()
            .Err(platform::Error::New("получен неизвестный тип команды для сервопривода"))
            .Any("in_command", types::Json(in))
            .Send();
        sendError(ctx, "Получен неизвестный тип команды");
      }
      continue;
    }
    auto& limiter = limiter_ != nullptr ? *limiter_ : servodrive_dispatcher::GetServodriveDispatcher();
    platform::Error err = limiter.AllowCommands(out_, std::move(out), ctx);
    if (!err) continue;
    // A failure during shutdown is not an error to report, so this check comes before the logging.
    if (ctx.Err()) return;
    // The task keeps receiving after this, so each later command that meets the closed queue is
    // reported too.
    if (err == servodrive_dispatcher::ErrExecutorQueueClosed()) {
      log::Error().Err(err).Send();
      sendError(ctx, "Исходящий канал диспетчера закрыт");
      continue;
    }
    log::Error().Err(err).Send();
    sendError(ctx, types::LastErrorPart(err.Message()));
  }
}

}  // namespace gripton_remote_control::models::rcm::device::command_dispatcher
