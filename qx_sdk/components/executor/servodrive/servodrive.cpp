/*
 * Turns angles and pulse widths into duty counts for the linked port and keeps the commanded angle
 * in step with what was written. Motions pass through move, which checks the request and fixes a
 * target, and then through worker, which walks there by calling TurnByPulse for each step. The
 * settings and the port are shared through state_, the angle through an atomic, since callers and
 * the worker use them at the same time. A servo needs its numbers and a port before a pulse can be
 * written.
 */
#include "qx_sdk/components/executor/servodrive/servodrive.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "lmf_lib/log/caller_name.h"
#include "platform/hop_trace.h"
#include "lmf_lib/log/errors.h"
#include "qx_sdk/components/executor/numeric.h"

namespace qx_sdk::components::executor::servodrive {

namespace qe = qx_sdk::qxsdk_error;

namespace {

using Clock = std::chrono::steady_clock;

// Pulse width of angle a (µs).
int64_t PulseOf(const Properties& p, int64_t a) { return Saturate(Wide(p.minPulse) * a + p.minImpulse); }

// Angle of pulse width `pulse`, stored as 16 bits; needs minPulse != 0.
Angle AngleOf(const Properties& p, int64_t pulse) {
  // The division drops the fraction: with 390 µs at 0° and 11 µs per degree, 2589 µs gives 2199 /
  // 11 = 199°.
  return static_cast<Angle>(Saturate((Wide(pulse) - p.minImpulse) / p.minPulse));
}

// The end of the working range in degrees, bounded by what a position can
// hold; needs minPulse != 0.
int64_t MaxAngle(const Properties& p) {
  // The range comes from the pulse limits and not from rangeAngle: 500 to 2490 µs at 11 µs per
  // degree ends at 1990 / 11 = 180°. The cap keeps each accepted target within the 16-bit angle.
  return std::min<int64_t>(Saturate((Wide(p.maxImpulse) - p.minImpulse) / p.minPulse),
                           std::numeric_limits<Angle>::max());
}

// The port's frequency and resolution, which the count conversions divide by.
platform::Error CheckPort(int64_t freq, int64_t resolution) {
  if (freq <= 0) return qe::New(ErrCodePortFrequencyNotSet, "Frequency not set");
  if (resolution <= 0) return qe::New(ErrCodePortResolutionNotSet, "Resolution not set");
  // The period in whole µs becomes 0 above 1000000 Hz, and TurnByPulse divides by it.
  if (1000000 / freq == 0) {
    return qe::New(ErrCodePortRatioOfResolutionAndFrequencyNotSupported,
                   "This ratio of resolution and frequency is not supported");
  }
  return {};
}

}  // namespace

Servodrive::Servodrive(std::shared_ptr<Executor> executor) : Level(std::move(executor)) {}

// The worker steps through this servo's fields: it must end first.
Servodrive::~Servodrive() { upper_->StopWorker(); }

platform::Error Servodrive::Destructor() {
  // The executor's Destructor runs even when Reset failed, so a port error does not keep the
  // executor from being taken down.
  auto err = Reset();
  auto derr = upper_->Destructor();
  return err ? err : derr;
}

Properties Servodrive::GetProperties() const { return state_.GetSettings(); }

platform::Error Servodrive::LastError() const { return state_.LastError(); }

void Servodrive::SetModel(int64_t minImpulse, int64_t maxImpulse, int64_t maxSpeed, int64_t rangeAngle,
                          int64_t minPulse) {
  // minStep is not touched, so it stays at one degree for models and custom devices alike.
  state_.UpdateSettings([&](Properties& p) {
    p.minImpulse = minImpulse;
    p.maxImpulse = maxImpulse;
    p.maxSpeed = maxSpeed;
    p.rangeAngle = rangeAngle;
    p.minPulse = minPulse;
  });
}

void Servodrive::SetProperties(int64_t minImpulse, int64_t maxImpulse, int64_t maxSpeed, int64_t rangeAngle) {
  // A range of 0 defines no µs per degree: minPulse stays 0 and motions are
  // refused as for a servo without a model.
  int64_t minPulse = rangeAngle == 0 ? 0 : Saturate((Wide(maxImpulse) - minImpulse) / rangeAngle);
  SetModel(minImpulse, maxImpulse, maxSpeed, rangeAngle, minPulse);
}

void Servodrive::SetController(std::shared_ptr<PWModController> c) {
  // The limits passed on below are the ones in force at linking; changing the numbers later does
  // not send them to the port again. A null port is still handed to Link, but has no limits to
  // receive.
  Properties p = state_.Link(c);
  if (!c) return;
  c->SetMinPulse(static_cast<float>(p.minImpulse));
  c->SetMaxPulse(static_cast<float>(p.maxImpulse));
}

// Shared gate of the two pulse writers. It fills `p` even on failure and takes port and settings
// from one Get. The minPulse and maxImpulse checks also protect the divisions that follow in the
// callers: AngleOf divides by the first, TurnByPulse by the second.
std::pair<std::shared_ptr<PWModController>, platform::Error> Servodrive::validity(Properties& p) const {
  auto [port, props] = state_.Get();
  p = props;
  if (p.minPulse == 0) return {nullptr, qe::New(ErrCodePWMModulatorNotInstalled, "servo not extended to model")};
  if (!port) return {nullptr, qe::New(ErrCodePWMModulatorNotInstalled, "PWM modulator not installed")};
  if (p.maxImpulse == 0) {
    return {nullptr, qe::New(ErrCodeValueOfMaximumWidthOfControlPulseIsNotSet,
                             "the value of the maximum width of the control pulse is not set")};
  }
  if (p.minImpulse == -1) return {nullptr, qe::New(ErrCodeGoingBeyondWorkingRange, "working range value not set")};
  if (p.maxSpeed == 0) return {nullptr, qe::New(ErrCodeMaximumSpeedNotSet, "maximum speed not set")};
  return {port, {}};
}

// Both the caller's thread and the worker come through here. The ends of the range are allowed,
// and the position changes only after the port has taken the duty, so a failed write leaves the
// old angle.
platform::Error Servodrive::TurnByPulse(int64_t pulse) {
  Properties p;
  auto [port, err] = validity(p);
  if (err) return err;
  if (pulse < p.minImpulse || pulse > p.maxImpulse) {
    return qe::New(ErrCodeGoingBeyondWorkingRange, "going beyond the working range");
  }
  int64_t freq = port->Freq();
  int64_t resolution = port->Resolution();
  if (auto perr = CheckPort(freq, resolution)) return perr;
  // Counts of the whole range, then of this pulse, in the order the servo's
  // own conversion divides (not the port's fraction formula).
  Wide pulseTickMax = Wide(resolution) * p.maxImpulse / (1000000 / freq);
  // Both divisions truncate, so their order shows in the result. With resolution 4096, a period of
  // 15625 µs and a maximum of 2590 µs, the full range is 678 counts and 1000 µs gives 1000 * 678 /
  // 2590 = 261, where a direct 1000 * 4096 / 15625 would give 262.
  int64_t counts = Saturate(Wide(pulse) * pulseTickMax / p.maxImpulse);
  if (auto werr = port->SetDutyCycle(counts)) return werr;
  position_.store(AngleOf(p, pulse));
  return {};
}

platform::Error Servodrive::TurnByDutyCycle(int64_t steps) {
  Properties p;
  auto [port, err] = validity(p);
  if (err) return err;
  int64_t freq = port->Freq();
  int64_t resolution = port->Resolution();
  if (auto perr = CheckPort(freq, resolution)) return perr;
  if (resolution < steps) {
    return qe::New(ErrCodeNumberOfStepsCannotBeGreaterThanResolution,
                   "the number of steps cannot be greater than the resolution");
  }
  const float F = static_cast<float>(freq);
  // Limit in 12-bit counts: the duty fraction is scaled to 16 bits and shifted down by 4. At 64
  // Hz, 390 µs is 1636 on the 16-bit scale and 102 after the shift.
  auto bound = [F](int64_t impulse) {
    return TruncToInt64(static_cast<float>(impulse) * F / 1000000.0f * 65535.0f + 1.0f) >> 4;
  };
  if (steps < bound(p.minImpulse) || steps > bound(p.maxImpulse)) {
    return qe::New(ErrCodeGoingBeyondWorkingRange, "going beyond the working range");
  }
  if (auto werr = port->SetDutyCycle(steps)) return werr;
  // The servo needs the time to get there before its position is taken.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Reverses the scaling above to find the angle. At 64 Hz, 102 steps become 1631 and then 388 µs;
  // with 390 µs at 0° and 11 µs per degree, -2 / 11 truncates to 0°.
  float counts16 = static_cast<float>(Saturate(Wide(steps) * 16 - 1));
  int64_t pulse = TruncToInt64(counts16 / 65535.0f / F * 1000000.0f);
  position_.store(AngleOf(p, pulse));
  return {};
}

platform::Error Servodrive::SetPositionToMidWorkingRange() {
  Properties p = GetProperties();
  // Limits of 390 and 2590 µs give 1490. Without a model the defaults give 0, and TurnByPulse
  // refuses because minPulse is not set.
  return TurnByPulse(Saturate((Wide(p.maxImpulse) + p.minImpulse) / 2));
}

// Pure arithmetic that needs no port. An angle past the end is converted too; TurnByPulse is where
// the range is enforced.
std::pair<int64_t, platform::Error> Servodrive::ConvertAngleToPulse(Angle angle) {
  Properties p = GetProperties();
  if (p.minPulse == 0) return {0, qe::New(ErrCodeMinPulseNotDefined, "min pulse not defined")};
  if (angle < 0) return {0, qe::New(ErrCodeConvertedAngleCannotBeEqualToNegative, "angle not be negative")};
  return {PulseOf(p, angle), {}};
}

// The executor is stopped first, because a worker still stepping would write a new pulse after the
// port's reset. The stored position stays, so a later Turn counts from the last commanded angle.
platform::Error Servodrive::Reset() {
  (void)upper_->Stop();
  return state_.ResetPort();
}

platform::Error Servodrive::Turn(Angle angle, AngularSpeed speed, bool async) {
  // The angle is relative to the current position. The source location is taken here so that an
  // interval error can name this method and not move.
  return move(commands::CmdTurn, 0, angle, speed, async, std::source_location::current());
}

platform::Error Servodrive::Rotate(AngleDirection direction, AngularSpeed speed, bool async) {
  return move(commands::CmdRotate, direction, 0, speed, async, std::source_location::current());
}

platform::Error Servodrive::RotateOnMinStep(AngleDirection direction, AngularSpeed speed, bool async) {
  return move(commands::CmdMinStep, direction, 0, speed, async, std::source_location::current());
}

platform::Error Servodrive::RotateWithRelativeSpeed(AngleDirection direction, int64_t percentageOfMaxSpeed,
                                                    bool async) {
  // The fraction is dropped: 50 percent of 545 is 272. There is no check of the percentage itself;
  // move refuses the speed it gives when that is 0, negative or above the maximum.
  int64_t speed = Saturate(Wide(percentageOfMaxSpeed) * GetProperties().maxSpeed / 100);
  return move(commands::CmdRotate, direction, 0, speed, async, std::source_location::current());
}

platform::Error Servodrive::TurnWithRelativeSpeed(Angle angle, int64_t percentageOfMaxSpeed, bool async) {
  int64_t speed = Saturate(Wide(percentageOfMaxSpeed) * GetProperties().maxSpeed / 100);
  return move(commands::CmdTurn, 0, angle, speed, async, std::source_location::current());
}

platform::Error Servodrive::move(commands::ServoDriveCommandType kind, AngleDirection direction, int64_t angle, int64_t speed, bool async,
                                 const std::source_location& where) {
  platform::hop_trace::Stamp(platform::hop_trace::kPluginStepIn);
  // The speed is checked before the running motion is touched.
  {
    Properties p = GetProperties();
    // Without a model maxSpeed is 0, so a positive speed already ends here and not at the later
    // model check.
    if (speed > p.maxSpeed) {
      return qe::New(ErrCodeRotationSpeedGreaterThanMaximum, "rotation speed greater than maximum");
    }
    if (speed <= 0) {
      return qe::New(ErrCodeRotationSpeedLessThanOrEqualToZero, "rotation speed less than or equal to 0");
    }
  }
  auto [cmd, err] = upper_->Launch(StateMoving, [&]() -> std::pair<Executor::Body, platform::Error> {
    // Settings and port come from one snapshot, so the checks below agree with each other. A
    // missing port is not refused here: the first step meets it in TurnByPulse, and a motion whose
    // target is the current angle never needs one.
    const auto snapshot = state_.Get();
    const Properties& p = snapshot.settings;
    const auto& port = snapshot.port;
    if (kind != commands::CmdTurn && direction != measuring::PostiveDirection &&
        direction != measuring::NegativeDirection) {
      return {nullptr, qe::New(ErrCodeTypeOfReceivedDirectionOfRotationIsNotDefined,
                               "the type of the received direction of rotation is not defined")};
    }
    // Without µs per degree there is no working range to move in.
    if (p.minPulse == 0) return {nullptr, qe::New(ErrCodePWMModulatorNotInstalled, "servo not extended to model")};
    const int64_t maxAngle = MaxAngle(p);
    const int64_t position = position_.load();
    int64_t target = 0;
    // Single steps and turns count from the current position in 64 bits, so the sum cannot wrap
    // before the range checks. A rotation goes to an end of the range, whatever the position.
    switch (kind) {
      case commands::CmdMinStep:
        target = direction == measuring::PostiveDirection ? position + p.minStep : position - p.minStep;
        break;
      case commands::CmdTurn:
        target = position + angle;
        break;
      case commands::CmdRotate:
        target = direction == measuring::PostiveDirection ? maxAngle : 0;
        break;
    }
    // A single step that would leave the range also stops the pulse.
    auto refuse = [&](ErrorCode code, const char* text) -> std::pair<Executor::Body, platform::Error> {
      // The port's own result is dropped so that the caller gets the range error.
      if (kind == commands::CmdMinStep && port) (void)port->Reset();
      return {nullptr, qe::New(code, text)};
    };
    if (target > maxAngle) {
      return refuse(ErrCodeGoingBeyondOperatingRangeOfRotation, "going beyond the operating range of rotation");
    }
    if (target < 0) {
      return refuse(ErrCodeTargetAngleOfRotationOfServoIsLessThanZero,
                    "the target angle of rotation of the servo is less than 0");
    }
    // Whole milliseconds per step: at 400 °/s, 1000 / 400 gives 2. With one-degree steps, a speed
    // above 1000 gives 0 and is refused below.
    auto interval = std::chrono::milliseconds(p.minStep * 1000 / speed);
    if (interval.count() <= 0) {
      return {nullptr, qe::New(ErrCodeNonPositiveIntervalTicker,
                               lmf_lib::log::Errorf("\n%v non-positive interval for timeout [%v]",
                                                    lmf_lib::log::CallerName(where), DurationText(interval)))};
    }
    // The range checks have put the target between 0 and maxAngle, so the cast to Angle loses
    // nothing.
    commands::ServoDriveCommand command{
        .CommandType = kind, .GivenAngle = static_cast<Angle>(target), .TimeOut = interval};
    const auto start = Clock::now();
    // The body captures by value because an asynchronous motion outlives this call's locals;
    // `this` stays valid because the destructor stops the worker first.
    return {[this, command, start](Command& c) { return worker(c, command, start); }, {}};
  });
  if (err) return err;
  return Executor::Await(cmd, async);
}

// Walks position_ to the target one step per interval. It ends because PulseOf and AngleOf undo
// each other on whole degrees: with 390 µs and 11 µs per degree, 100° becomes 1490 µs and reads
// back as 100, so each write advances the position by exactly one step.
platform::Error Servodrive::worker(Command& cmd, const commands::ServoDriveCommand& command,
                                   Command::Clock::time_point start) {
  const int64_t target = command.GivenAngle;
  const auto interval = std::chrono::duration_cast<Clock::duration>(command.TimeOut);
  // The first step comes one interval after the start (the launch, so that
  // the worker's own start is not added to the step); a late step is
  // followed by at most one step at once, as with a ticker that drops ticks.
  auto next = start + interval;
  const bool traced = platform::hop_trace::Enabled();
  if (traced) {
    platform::hop_trace::Stamp(platform::hop_trace::kPluginWorkerIn);
    // The steady clock is CLOCK_MONOTONIC, the stamps' clock.
    platform::hop_trace::Stamp(platform::hop_trace::kPluginPauseUntil,
                               std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count());
  }
  while (position_.load() != target) {
    // An interrupted pause ends the motion without an error, leaving the position at the last step
    // written.
    if (!cmd.PauseUntil(next)) return {};
    if (traced) platform::hop_trace::Stamp(platform::hop_trace::kPluginPauseEnd);
    // With a 2 ms interval, a step due at 10 that wakes at 17 sets the next to 17, not 12; the one
    // after is due at 19.
    next = std::max(next + interval, Clock::now());
    // Settings and position are read again after the pause, since a pulse written from another
    // thread may have moved the servo meanwhile. The step then starts from the new angle, or the
    // loop ends if that is already the target.
    Properties p = GetProperties();
    const int64_t position = position_.load();
    if (position == target) break;
    const int64_t step = position < target ? position + p.minStep : position - p.minStep;
    if (traced) platform::hop_trace::Stamp(platform::hop_trace::kPluginWrite);
    if (auto err = TurnByPulse(PulseOf(p, step))) {
      // Kept for LastError, since an asynchronous caller may no longer be waiting for the result.
      state_.SetLastError(err);
      return err;
    }
  }
  return {};
}

}  // namespace qx_sdk::components::executor::servodrive
