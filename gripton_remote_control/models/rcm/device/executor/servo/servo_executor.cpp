/*
 * Drives one servo from a command queue on a single worker thread. The loop in run drops commands
 * while blocks are set, apart from exempt ones, and act dispatches the rest. A rotation stays
 * inside rotate, which moves one degree at a time through MinStep and looks at the same queue
 * between steps, so that a later command can redirect or end it. executableCommand_ remembers the
 * last stop, rotation or switch-off for resume and Connect to consult. The worker uses ctx_
 * without a lock, and the current angle is mirrored in currentAngle_.
 */
#include "gripton_remote_control/models/rcm/device/executor/servo/servo_executor.h"

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"
#include "platform/hop_trace.h"

namespace gripton_remote_control::models::rcm::device::executor::servo {

namespace {

namespace log = gripton_remote_control::logger;
namespace cmd = types::servodrive_command;
namespace ev = types::event;
using lmf_lib::log::Errorf;
using platform::ChanStatus;
using platform::Error;
using types::ServodriveCommand;
using types::TypeError;

// Bumped by every ResyncCurrentAngle(); each executor compares it with the
// value it last acted on.
std::atomic<uint64_t> g_resync{0};

constexpr std::string_view kBelowRange =
    "выход за рамки диапазона возможного значения положения угла сервопривода при движении на минимальный шаг";
constexpr std::string_view kAboveRange =
    "выход за рамки диапазона возможного значения положения угла сервопривода при движение на минимальный шаг";
constexpr std::string_view kSpeedRange = "скорость не может быть выше 100% от максимальной скорости и меньше 0";
constexpr std::string_view kUnknownIdle = "исполнителю команд сервопривода поступил неизвестный тип команды";
constexpr std::string_view kUnknownRotating = "получен неизвестный тип предыдущей команды при повороте на угол";

// No driver: every call fails, nothing moves.
class NoServo final : public ServoPort {
 public:
  Error RotateOnMinStep(AngleDirection, AngularSpeed) override { return missing(); }
  Error CurrentPosition() override { return missing(); }
  Error Stop() override { return missing(); }
  Error StartPosition() override { return missing(); }
  Error Calibrate() override { return missing(); }
  Error Connect() override { return missing(); }
  Error Disconnect() override { return missing(); }
  Angle GetCurrentAngle() const override { return Angle{}; }

 private:
  static Error missing() { return Error::New("сервопривод не создан"); }
};

bool Is(const ServodriveCommand& c, std::string_view type) { return c.CommandType == type; }

}  // namespace

// A counter rather than a flag lets several executors notice the same request without one clearing
// it for the others. Nobody is woken: an executor acts on it at its next command or rotation step.
void ResyncCurrentAngle() { g_resync.fetch_add(1, std::memory_order_release); }

ServodriveCommandExecutor::ServodriveCommandExecutor(std::unique_ptr<ServoPort> port,
                                                     app_context::context_types::BlockAction* blocks)
    : servo_(std::move(port)), blocks_(blocks) {}

ServodriveCommandExecutor::~ServodriveCommandExecutor() {
  if (task_.joinable()) {
    run_.Cancel();
    task_.join();
  }
}

Error ServodriveCommandExecutor::ExecuteCommands(const ControlCommandExecutorConfig& cfg) {
  // The earlier worker must have ended before the fields below are overwritten, because it reads
  // them without a lock.
  if (task_.joinable()) {
    run_.Cancel();
    task_.join();
  }
  in_ = cfg.InCommands;
  feedback_ = cfg.Feedback;
  const auto& c = cfg.ContextCfg;
  // The values are matched to the fields of Servodrive by position, so reordering that struct
  // changes what is set here.
  ctx_ = Servodrive{c.StartPosition, c.StartPosition, c.MinAngle, c.MaxAngle, c.MaxSpeed, c.StartPosition,
                    c.Name,          c.Token,         c.Reversed, true};
  currentAngle_.store(ctx_.CurrentAngle.value);
  if (!servo_) servo_ = std::make_unique<NoServo>();
  if (!blocks_) blocks_ = &app_context::GetContext().GetBlockAction();
  // With STOP as the remembered command, an ENABLE that arrives before any rotation holds the
  // present position and does not start a move.
  executableCommand_ = ServodriveCommand{};
  executableCommand_.CommandType = std::string(cmd::STOP);
  closed_ = false;
  // Requests made before this start count as already handled; only later ones make the worker ask
  // the driver for its angle.
  seenResync_ = g_resync.load(std::memory_order_acquire);
  seenOwnResync_ = ownResync_.load(std::memory_order_acquire);
  run_ = platform::WithCancel(platform::Context::Background());
  task_ = std::thread([this, ctx = run_] { run(ctx); });
  return {};
}

void ServodriveCommandExecutor::ResyncCurrentAngle() { ownResync_.fetch_add(1, std::memory_order_release); }

void ServodriveCommandExecutor::resyncIfAsked() {
  const uint64_t all = g_resync.load(std::memory_order_acquire);
  const uint64_t own = ownResync_.load(std::memory_order_acquire);
  // Each counter is loaded once and that same value is remembered, so a request arriving in
  // between is not lost. If 3 was seen and 4 is loaded, a bump to 5 still differs at the next
  // look.
  if (all == seenResync_ && own == seenOwnResync_) return;
  seenResync_ = all;
  seenOwnResync_ = own;
  const Angle driver = servo_->GetCurrentAngle();
  if (driver != ctx_.CurrentAngle) {
    log::Info()
        .Str("servodrive_name", ctx_.Name)
        .Str("current_angle", ctx_.CurrentAngle.String())
        .Str("driver_angle", driver.String())
        .Msg("Положение сервопривода взято у драйвера");
  }
  setCurrentAngle(driver);
}

// Changes both copies of the angle together; one set without the other would leave them apart.
void ServodriveCommandExecutor::setCurrentAngle(Angle a) {
  ctx_.CurrentAngle = a;
  currentAngle_.store(a.value);
}

// The emergency switch-off of the over-current watcher is carried out whatever
// the blocks: the watcher sets block 1 right after handing it over, and a
// dropped one would leave the servo powered through an over-current.
bool ServodriveCommandExecutor::exempt(const ServodriveCommand& c) const {
  return Is(c, cmd::DIVICE_CONNECTED) || Is(c, cmd::DEVICE_DISCONNECTED) ||
         (Is(c, cmd::SWITCH_OFF) && c.IsEmergencyShutdown);
}

void ServodriveCommandExecutor::run(const platform::Context& ctx) {
  while (!closed_) {
    auto got = in_.Recv(ctx);
    // Cancellation is the ordinary way to end and stays silent, while a closed queue is logged and
    // reported.
    if (got.status == ChanStatus::kCanceled) return;
    if (!got) {
      log::Error().Err(Error::New("входящий канал диспетчера исполнителя команд сервопривода закрыт")).Send();
      send(errorRecord(ServodriveCommand{}, TypeError::ERROR_SERVODRIVE, "входящий канал диспетчера закрыт"));
      return;
    }
    platform::hop_trace::Stamp(platform::hop_trace::kServoExecutorIn);
    resyncIfAsked();
    // A blocked command is dropped, not kept for later, and no record answers it. The resync comes
    // first so that even a dropped command brings the angle up to date.
    if (!exempt(*got) && blocks_->IsBlocked()) continue;
    act(*got);
  }
}

// STOP, BLOCK, ROTATE and SWITCH_OFF are remembered before they are carried out; the other
// commands leave the memory alone. That is why ROTATE, DISABLE, ENABLE goes on rotating: resume
// still finds the ROTATE.
void ServodriveCommandExecutor::act(const ServodriveCommand& c) {
  if (Is(c, cmd::STOP) || Is(c, cmd::BLOCK)) {
    executableCommand_ = c;
    Stop(c);
  } else if (Is(c, cmd::ENABLE)) {
    Enable();
    resume();
  } else if (Is(c, cmd::ROTATE)) {
    executableCommand_ = c;
    rotate(c);
  } else if (Is(c, cmd::DISABLE)) {
    Disable();
  } else if (Is(c, cmd::MIN_STEP)) {
    minStepWithRecords(c);
  } else if (Is(c, cmd::CALIBRATE)) {
    Calibrate(c);
  } else if (Is(c, cmd::SWITCH_OFF)) {
    executableCommand_ = c;
    SwitchOff(c);
  } else if (Is(c, cmd::DIVICE_CONNECTED)) {
    Connect(c);
    resume();
  } else if (Is(c, cmd::GET_START_POSITION)) {
    StartPosition(c);
  } else if (Is(c, cmd::DEVICE_DISCONNECTED)) {
    Disconnect(c);
  } else {
    log::Error().Err(Error::New(std::string(kUnknownIdle))).Str("command_type", c.CommandType).Send();
    send(errorRecord(c, TypeError::ERROR_SERVODRIVE, kUnknownIdle));
  }
}

// A remembered SWITCH_OFF matches neither branch, so enabling or reconnecting does not power the
// servo through here.
void ServodriveCommandExecutor::resume() {
  const ServodriveCommand c = executableCommand_;
  if (Is(c, cmd::STOP) || Is(c, cmd::BLOCK)) {
    Stop(c);
  } else if (Is(c, cmd::ROTATE)) {
    rotate(c);
  }
}

// True with out empty means make the next step, true with a command means handle it first, and
// false means the rotation is over because of cancellation or a closed queue.
bool ServodriveCommandExecutor::takeDuringRotation(std::optional<ServodriveCommand>& out) {
  // A servo that is off does not move: the rotation waits for the command
  // that changes the state or ends it, instead of polling its queue.
  auto got = ctx_.State.value ? in_.TryRecv() : in_.Recv(run_);
  if (got.status == ChanStatus::kWouldBlock) return true;
  if (got.status == ChanStatus::kCanceled) return false;
  if (!got) {
    log::Error().Err(Error::New("входящий канал диспетчера исполнителя команд сервопривода закрыт")).Send();
    send(errorRecord(ServodriveCommand{}, TypeError::ERROR_SERVODRIVE, "входящий канал диспетчера закрыт"));
    // Makes the loop in run end too, so the closed queue is reported only once.
    closed_ = true;
    return false;
  }
  out = std::move(*got);
  return true;
}

// The command is taken by value because a ROTATE arriving on the way replaces it.
void ServodriveCommandExecutor::rotate(ServodriveCommand c) {
  for (bool first = true;; first = false) {
    if (run_.Err()) return;
    resyncIfAsked();
    // A resync can bring in a driver angle outside the limits; the rotation then ends without a
    // step or a record.
    if (ctx_.CurrentAngle < ctx_.MinAngle || ctx_.CurrentAngle > ctx_.MaxAngle) return;
    std::optional<ServodriveCommand> next;
    // The first step comes before the first look at the queue: a rotation
    // that reached a busy servo late, with its "STOP" already queued behind
    // it, still moves once instead of ending unanswered, whatever the timing.
    if (!first && !takeDuringRotation(next)) return;
    if (!next) {
      auto r = MinStep(c);
      if (r.error) {
        // Only a step beyond the limits has an event and is sent from here. A bad speed or a
        // driver failure comes with an empty event, stays in the log and ends the rotation.
        if (!r.event.empty()) {
          r.error->Event = r.event;
          send(std::move(*r.error));
        }
        return;
      }
      continue;
    }
    // The wait for a command can be long while the servo is off, so a request made meanwhile is
    // handled before the command is carried out.
    resyncIfAsked();
    const ServodriveCommand& n = *next;
    if (Is(n, cmd::STOP) || Is(n, cmd::BLOCK)) {
      executableCommand_ = n;
      Stop(n);
      return;
    } else if (Is(n, cmd::ENABLE)) {
      Enable();
    } else if (Is(n, cmd::ROTATE)) {
      executableCommand_ = n;
      // The loop goes on with the new direction and speed. It looks at the queue again before
      // stepping, so of several queued ROTATE commands in a row only the last one moves the servo.
      c = n;
    } else if (Is(n, cmd::DISABLE)) {
      Disable();
      return;
    } else if (Is(n, cmd::MIN_STEP)) {
      minStepWithRecords(n);
      return;
    } else if (Is(n, cmd::SWITCH_OFF)) {
      executableCommand_ = n;
      SwitchOff(n);
      return;
    } else if (Is(n, cmd::DIVICE_CONNECTED)) {
      Connect(n);
    } else if (Is(n, cmd::DEVICE_DISCONNECTED)) {
      Disconnect(n);
      return;
    } else {
      log::Error().Err(Error::New(std::string(kUnknownRotating))).Str("command_type", n.CommandType).Send();
      send(errorRecord(n, TypeError::ERROR_SERVODRIVE, kUnknownRotating));
      return;
    }
  }
}

// Makes one step and sends the success record itself, but hands a failure back because the callers
// report it differently. A servo that is off gives an empty result, just like a success.
ServodriveCommandExecutor::StepResult ServodriveCommandExecutor::MinStep(const ServodriveCommand& c) {
  if (!ctx_.State.value) return {};
  // This is only the proposed angle: from 90, direction 0 gives 91 and any other direction 89. The
  // current angle follows once the driver has accepted the step, so a refused or failed step
  // leaves it unchanged.
  ctx_.UpdateGivenAngle(c.Direction.value == 0 ? ctx_.CurrentAngle + Angle(1) : ctx_.CurrentAngle - Angle(1));
  if (ctx_.GivenAngle < ctx_.MinAngle) {
    log::Error()
        .Err(Error::New(std::string(kBelowRange)))
        .Str("servodrive_name", ctx_.Name)
        .Str("given_angle", (ctx_.GivenAngle - ctx_.StartPosition).String())
        .Str("min_angle", (ctx_.MinAngle - ctx_.StartPosition).String())
        .Send();
    // On a reversed servo the lower limit lies on the right, so the two error types change places
    // here and at the upper limit.
    return {errorRecord(c, ctx_.Reversed ? TypeError::MAX_RIGHT_ANGLE : TypeError::MAX_LEFT_ANGLE, kBelowRange),
            std::string(ev::ANGLE_OUT_OF_RANGE)};
  }
  if (ctx_.GivenAngle > ctx_.MaxAngle) {
    log::Error()
        .Err(Error::New(std::string(kAboveRange)))
        .Str("servodrive_name", ctx_.Name)
        .Str("given_angle", (ctx_.GivenAngle - ctx_.StartPosition).String())
        .Str("max_angle", (ctx_.MaxAngle - ctx_.StartPosition).String())
        .Send();
    return {errorRecord(c, ctx_.Reversed ? TypeError::MAX_LEFT_ANGLE : TypeError::MAX_RIGHT_ANGLE, kAboveRange),
            std::string(ev::ANGLE_OUT_OF_RANGE)};
  }
  int64_t percent = c.SpeedPercent.value;
  // A speed of 0 is raised to 1 percent, while anything above 100 is refused below.
  if (percent == 0) percent = 1;
  if (percent > 100) {
    log::Error()
        .Err(Error::New(std::string(kSpeedRange)))
        .Str("servodrive_name", ctx_.Name)
        .Int("speed_percent", c.SpeedPercent.value)
        .Send();
    return {errorRecord(c, TypeError::ERROR_SERVODRIVE, kSpeedRange), ""};
  }
  // Multiplying first matters because the percentage is an integer: 50 * 60 / 100 gives 30,
  // whereas 50 / 100 would already be 0.
  const AngularSpeed speed(static_cast<int16_t>(percent * ctx_.MaxSpeed.value / 100));
  platform::hop_trace::Stamp(platform::hop_trace::kSdkCallStart);
  auto stepErr = servo_->RotateOnMinStep(c.Direction, speed);
  // Stamped before the result is examined, so logging a failure does not count towards the time of
  // the driver call.
  platform::hop_trace::Stamp(platform::hop_trace::kSdkCallEnd);
  if (auto err = std::move(stepErr)) {
    log::Error().Err(err).Str("servodrive_name", ctx_.Name).Msg("Не удалось осуществить поворот на минимальный шаг");
    const auto wrapped = Errorf("не удалось осуществить поворот на минимальный шаг: %v", err);
    return {errorRecord(c, TypeError::ERROR_SERVODRIVE, types::LastErrorPart(wrapped.Message())), ""};
  }
  // Must come before base(), which copies the current angle into the record.
  ctx_.SetGivenAngle();
  currentAngle_.store(ctx_.CurrentAngle.value);
  auto f = base(c);
  f.Status = types::Status::SUCCESS;
  f.Event = std::string(ev::ROTATE);
  send(std::move(f));
  return {};
}

// A step beyond the limits gives two records here, one with the event and then the same error
// without it; other failures give one. The first is a copy because the original is still needed
// for the second.
void ServodriveCommandExecutor::minStepWithRecords(const ServodriveCommand& c) {
  auto r = MinStep(c);
  if (!r.error) return;
  if (!r.event.empty()) {
    auto withEvent = *r.error;
    withEvent.Event = r.event;
    send(std::move(withEvent));
  }
  send(std::move(*r.error));
}

// One record goes out whether or not the driver holds the position; a failure adds its error to
// that record and keeps the STOP or BLOCK event.
void ServodriveCommandExecutor::Stop(const ServodriveCommand& c) {
  auto f = base(c);
  f.Status = types::Status::SUCCESS;
  f.Event = std::string(Is(c, cmd::BLOCK) ? ev::BLOCK : ev::STOP);
  if (auto err = servo_->CurrentPosition()) {
    log::Error().Err(err).Str("servodrive_name", ctx_.Name).Msg(
        "Не удалось установить текущую позицию при остановке сервопривода в цикле поворота");
    const auto wrapped =
        Errorf("не удалось установить текущую позицию при остановке сервопривода в цикле поворота: %v", err);
    f.Error.TypeError = TypeError::ERROR_SERVODRIVE;
    f.Error.Text = types::LastErrorPart(wrapped.Message());
  }
  send(std::move(f));
}

void ServodriveCommandExecutor::SwitchOff(const ServodriveCommand& c) {
  if (auto err = servo_->Stop()) {
    log::Error().Err(err).Str("servodrive_name", ctx_.Name).Msg("Не удалось выключить сервопривод");
  }
  // The output stays at 0 until a command moves the servo again: holding the
  // present position here would power it straight back on (the over-current
  // stop exists to take the power off).
  auto f = base(c);
  f.Status = types::Status::SUCCESS;
  f.Event = std::string(ev::STOP);
  send(std::move(f));
}

void ServodriveCommandExecutor::StartPosition(const ServodriveCommand& c) {
  if (auto err = servo_->StartPosition()) {
    log::Error()
        .Err(err)
        .Str("servodrive_name", ctx_.Name)
        .Str("current_angle", platform::GoSprintf("%d°", ctx_.CurrentAngle.value))
        .Msg("Не удалось установить начальное положение сервопривода");
    const auto wrapped = Errorf("не удалось установить начальное положение сервопривода: %v", err);
    send(errorRecord(c, TypeError::ERROR_SERVODRIVE, types::LastErrorPart(wrapped.Message())));
    return;
  }
  // This move does not go through MinStep, so the angle has to be fetched from the driver, and
  // before base() puts it into the record.
  setCurrentAngle(servo_->GetCurrentAngle());
  auto f = base(c);
  f.Status = types::Status::SUCCESS;
  send(std::move(f));
}

void ServodriveCommandExecutor::Calibrate(const ServodriveCommand& c) {
  if (auto err = servo_->Calibrate()) {
    log::Error().Err(err).Str("servodrive_name", ctx_.Name).Msg("Не удалось откалибровать сервопривод");
    const auto wrapped = Errorf("не удалось откалибровать сервопривод: %v", err);
    auto f = errorRecord(c, TypeError::ERROR_SERVODRIVE, types::LastErrorPart(wrapped.Message()));
    // Only the calibrating session learns of its failure.
    f.TypeMessage = types::type_message::User;
    f.SessionToken = c.SessionToken;
    send(std::move(f));
    return;
  }
  // As after StartPosition, the driver's angle is taken over before the record is built. On
  // failure the old angle stays.
  setCurrentAngle(servo_->GetCurrentAngle());
  auto f = base(c);
  f.Status = types::Status::SUCCESS;
  send(std::move(f));
}

// Success sends no record. After it act calls resume, whereas a running rotation simply goes on
// with its next round.
void ServodriveCommandExecutor::Connect(const ServodriveCommand& c) {
  // Re-made components hold the present position; a switched-off servo stays
  // off until a command moves it, and is not powered in between.
  const bool off = Is(executableCommand_, cmd::SWITCH_OFF);
  if (auto err = off ? servo_->ConnectSwitchedOff() : servo_->Connect()) {
    log::Error().Err(err).Str("servodrive_name", ctx_.Name).Msg("Не удалось проинициализировать компоненты сервопривода");
    send(errorRecord(c, TypeError::ERROR_SERVODRIVE, types::LastErrorPart(err.Message())));
    return;
  }
}

void ServodriveCommandExecutor::Disconnect(const ServodriveCommand& c) {
  if (auto err = servo_->Disconnect()) {
    log::Error().Err(err).Str("servodrive_name", ctx_.Name).Msg("Не удалось удалить компоненты сервопривода");
    const auto wrapped = Errorf("не удалось удалить компоненты сервопривода: %v", err);
    send(errorRecord(c, TypeError::ERROR_SERVODRIVE, types::LastErrorPart(wrapped.Message())));
  }
}

// Takes the angle as it is at the call, so methods that change it must do so before asking for a
// record.
types::Feedback ServodriveCommandExecutor::base(const ServodriveCommand& c) const {
  types::Feedback f;
  f.TypeMessage = types::type_message::Device;
  f.ServoDriveToken = ctx_.Token;
  f.Angle = ctx_.CurrentAngle.value;
  f.SpeedPercent = c.SpeedPercent.value;
  return f;
}

types::Feedback ServodriveCommandExecutor::errorRecord(const ServodriveCommand& c, TypeError type,
                                                        std::string_view text) const {
  auto f = base(c);
  f.Error.TypeError = type;
  f.Error.Text = std::string(text);
  return f;
}

// Sending under run_ lets a cancellation release a worker that waits on a full queue; otherwise
// the join in the destructor or in a restart could hang. The result is dropped, as the worker has
// nobody else to tell.
void ServodriveCommandExecutor::send(types::Feedback f) { (void)feedback_.Send(std::move(f), run_); }

}  // namespace gripton_remote_control::models::rcm::device::executor::servo
