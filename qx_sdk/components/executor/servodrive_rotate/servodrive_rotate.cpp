/*
 * Runs a continuous-rotation servo by holding a control pulse on a PWM port until it is stopped or
 * a time has passed. A rotation given by direction and speed becomes a pulse in pulseOf; start
 * then checks it and launches worker on the executor, and worker writes the pulse through
 * TurnByPulse, waits and switches the output off. Port, bands and last error are kept in state_,
 * which callers and worker both use. Bands have to be set before the port is linked, since the
 * port gets its limits in SetController.
 */
#include "qx_sdk/components/executor/servodrive_rotate/servodrive_rotate.h"

#include "lmf_lib/log/caller_name.h"
#include "lmf_lib/log/errors.h"
#include "qx_sdk/components/executor/numeric.h"

namespace qx_sdk::components::executor::servodrive_rotate {

namespace qe = qx_sdk::qxsdk_error;

namespace {

platform::Error NotSet(const char* text) { return qe::New(ErrCodeParamNotInitialise, text); }

// Accepts the two bands with their ends included. With 415 to 1410 and 1540 to 2530, a pulse of
// 1410 or 1540 passes and 1475 fails, although it lies between the outer limits.
platform::Error CheckPulse(const Bands& b, int64_t pulse) {
  bool inRange = b.minPulseClockwise <= pulse && pulse <= b.maxPulseCounterClockwise;
  bool outsideDeadBand = pulse <= b.maxPulseClockwise || pulse >= b.minPulseCounterClockwise;
  if (inRange && outsideDeadBand) return {};
  return qe::New(ErrCodeGoingBeyondWorkingRange, "going beyond the working range");
}

platform::Error NegativeTimeout() { return qe::New(ErrCodeNegativeTimeout, "timeout cannot be negative"); }

}  // namespace

ServodriveRotate::ServodriveRotate(std::shared_ptr<Executor> executor) : Level(std::move(executor)) {}

// The worker writes through this device's fields: it must end first.
ServodriveRotate::~ServodriveRotate() { upper_->StopWorker(); }

platform::Error ServodriveRotate::Destructor() {
  // The executor's Destructor runs even if the reset failed; the reset's error then takes
  // precedence.
  auto err = Reset();
  auto derr = upper_->Destructor();
  return err ? err : derr;
}

void ServodriveRotate::SetBands(const Bands& b) { state_.SetSettings(b); }

Bands ServodriveRotate::GetBands() const { return state_.GetSettings(); }

platform::Error ServodriveRotate::LastError() const { return state_.LastError(); }

void ServodriveRotate::SetProperties(int64_t minPulseClockwise, int64_t maxPulseClockwise,
                                     int64_t minPulseCounterClockwise, int64_t maxPulseCounterClockwise) {
  // The ranges are subtracted in Wide and brought back by Saturate, so that extreme limits do not
  // wrap.
  SetBands(Bands{
      .minPulseClockwise = minPulseClockwise,
      .maxPulseClockwise = maxPulseClockwise,
      .minPulseCounterClockwise = minPulseCounterClockwise,
      .maxPulseCounterClockwise = maxPulseCounterClockwise,
      .pulseClockwiseRange = Saturate(Wide(maxPulseClockwise) - minPulseClockwise),
      .pulseCounterClockwiseRange = Saturate(Wide(maxPulseCounterClockwise) - minPulseCounterClockwise),
  });
}

void ServodriveRotate::SetController(std::shared_ptr<PWModController> c) {
  Bands b = state_.Link(c);
  if (!c) return;
  c->SetMinPulse(static_cast<float>(b.minPulseClockwise));
  c->SetMaxPulse(static_cast<float>(b.maxPulseCounterClockwise));
}

// Port and bands come from one Get, and the bands are handed out through `b` even when a check
// fails. The value -1 means not set; the order of the checks decides which error is reported when
// several values are missing.
std::pair<std::shared_ptr<PWModController>, platform::Error> ServodriveRotate::validity(Bands& b) const {
  auto [port, bands] = state_.Get();
  b = bands;
  if (!port) return {nullptr, qe::New(ErrCodePWMModulatorNotInstalled, "PWM modulator not installed")};
  if (b.maxPulseClockwise == -1) {
    return {nullptr, NotSet("the value of the maximum width of the control pulse to clockwise rotate is not set")};
  }
  if (b.minPulseClockwise == -1) {
    return {nullptr, NotSet("the value of the minimum width of the control pulse to clockwise rotate is not set")};
  }
  if (b.maxPulseCounterClockwise == -1) {
    return {nullptr,
            NotSet("the value of the maximum width of the control pulse to counter clockwise rotate is not set")};
  }
  if (b.minPulseCounterClockwise == -1) {
    return {nullptr,
            NotSet("the value of the minimum width of the control pulse to counter clockwise rotate is not set")};
  }
  if (b.pulseCounterClockwiseRange == -1) return {nullptr, NotSet("working counter clockwise range value not set")};
  if (b.pulseClockwiseRange == -1) return {nullptr, NotSet("working clockwise range value not set")};
  return {port, {}};
}

platform::Error ServodriveRotate::TurnByPulse(int64_t pulse) {
  Bands b;
  auto [port, err] = validity(b);
  if (err) return err;
  if (auto perr = CheckPulse(b, pulse)) return perr;
  // The port's fraction formula maps this onto the limits set at link time.
  float offset = static_cast<float>(Wide(pulse) - b.minPulseClockwise);
  // The span runs across the dead band, from the clockwise minimum to the counter-clockwise
  // maximum. For 2000 µs on 415 to 2530 the fraction is 1585 / 2115, about 0.749.
  float range = static_cast<float>(Wide(b.maxPulseCounterClockwise) - b.minPulseClockwise);
  return port->SetFraction(offset / range);
}

platform::Error ServodriveRotate::StopRotate() {
  Bands b;
  auto [port, err] = validity(b);
  if (err) return err;
  return port->SetDutyCycle(0);
}

// Stop comes before the port reset, since a worker still running could write to the port after it.
// Its result is dropped; the caller gets that of the port.
platform::Error ServodriveRotate::Reset() {
  (void)upper_->Stop();
  return state_.ResetPort();
}

platform::Error ServodriveRotate::RotateByPulse(int64_t pulse, bool async) {
  return start(pulse, 0, async, std::source_location::current());
}

platform::Error ServodriveRotate::RotateByPulseOverTime(int64_t pulse, int64_t timeout, bool async) {
  // The location is taken here so that an interval error names this method and not start.
  return start(pulse, timeout, async, std::source_location::current());
}

platform::Error ServodriveRotate::start(int64_t pulse, int64_t timeout, bool async,
                                        const std::source_location& where) {
  {
    Bands b;
    // An incomplete setup is refused before Launch is called, so a rotation already running is
    // left alone.
    if (auto err = validity(b).second) return err;
  }
  auto [cmd, err] = upper_->Launch(StateMoving, [&]() -> std::pair<Executor::Body, platform::Error> {
    if (auto perr = CheckPulse(GetBands(), pulse)) return {nullptr, perr};
    if (timeout < 0) return {nullptr, NegativeTimeout()};
    commands::ServodriveRotateCommand command{.Pulse = pulse, .TimeOut = std::chrono::nanoseconds(0)};
    if (timeout > 0) {
      // A time-out whose span does not fit is refused as Go's wrapped
      // (non-positive) product would be.
      int64_t ns = 0;
      bool overflow = __builtin_mul_overflow(timeout, int64_t{1000000}, &ns);
      if (overflow || ns <= 0) {
        return {nullptr, qe::New(ErrCodeNonPositiveIntervalTicker,
                                 lmf_lib::log::Errorf("\n%v non-positive interval for timeout [%v]",
                                                      lmf_lib::log::CallerName(where),
                                                      DurationText(std::chrono::nanoseconds(ns))))};
      }
      command.TimeOut = std::chrono::nanoseconds(ns);
    }
    // The command is copied into the body because an asynchronous rotation outlives this call.
    return {[this, command](Command& c) { return worker(c, command); }, {}};
  });
  if (err) return err;
  return Executor::Await(cmd, async);
}

std::pair<int64_t, platform::Error> ServodriveRotate::pulseOf(AngleDirection direction, int64_t speed) const {
  Bands b = GetBands();
  switch (direction) {
    case measuring::PostiveDirection:
      // Faster clockwise means a shorter pulse: with 995 and 415, speed 50 gives 995 × 50 / 100 +
      // 415 = 912 and speed 100 gives 415.
      return {Saturate(Wide(b.pulseClockwiseRange) * (100 - speed) / 100 + b.minPulseClockwise), {}};
    case measuring::NegativeDirection:
      // Faster counter-clockwise means a longer pulse, ending one short of the band: with 990 and
      // 1540, speed 50 gives 2034 and speed 100 gives 2529, not 2530.
      return {Saturate(Wide(speed) * b.pulseCounterClockwiseRange / 100 + b.minPulseCounterClockwise - 1), {}};
    default:
      return {0, qe::New(ErrCodeTypeOfReceivedDirectionOfRotationIsNotDefined,
                         "the type of the received direction of rotation is not defined")};
  }
}

platform::Error ServodriveRotate::RotateWithRelativeSpeed(AngleDirection direction, int64_t speed, bool async) {
  return RotateWithRelativeSpeedOverTime(direction, speed, 0, async);
}

platform::Error ServodriveRotate::RotateWithRelativeSpeedOverTime(AngleDirection direction, int64_t speed,
                                                                  int64_t timeout, bool async) {
  if (speed > 100) return qe::New(ErrCodeRotationSpeedGreaterThanMaximum, "rotation speed greater than maximum");
  if (speed <= 0) {
    return qe::New(ErrCodeRotationSpeedLessThanOrEqualToZero, "rotation speed less than or equal to 0");
  }
  auto [pulse, err] = pulseOf(direction, speed);
  if (err) return err;
  if (timeout < 0) return NegativeTimeout();
  speed_.store(speed);
  direction_.store(direction);
  return timeout > 0 ? RotateByPulseOverTime(pulse, timeout, async) : RotateByPulse(pulse, async);
}

platform::Error ServodriveRotate::worker(Command& cmd, const commands::ServodriveRotateCommand& command) {
  auto stepErr = TurnByPulse(command.Pulse);
  if (!stepErr) {
    // A time-out of zero means no limit, so the pulse is held until a stop is requested. The
    // result of Pause is dropped because the switch-off below follows in either case.
    if (command.TimeOut > std::chrono::nanoseconds::zero()) {
      (void)cmd.Pause(command.TimeOut);
    } else {
      cmd.AwaitStop();
    }
  }
  // However the rotation ended, the pulse goes off; a failed switch-off is
  // kept but reported to nobody.
  auto offErr = StopRotate();
  // A step error outranks a switch-off error in LastError, and it alone is returned to a waiting
  // caller.
  state_.SetLastError(stepErr ? stepErr : offErr);
  return stepErr;
}

}  // namespace qx_sdk::components::executor::servodrive_rotate
