// The positional servo drive ("servodrive"): turns a hobby servo to whole-degree
// angles through the PWM port it is linked to. It has no feedback from the
// hardware; its position is the angle it last commanded.
//
// Single pulses (TurnByPulse, TurnByDutyCycle, SetPositionToMidWorkingRange) are
// written in the caller's thread. Motions (Turn, Rotate, RotateOnMinStep and
// the relative-speed forms) run on the executor's worker in one-degree steps at
// the interval the speed gives; a new motion or Reset stops the running one.
//
// All checks are made on 64-bit values before anything is narrowed to the
// 16-bit angle and speed types, so an out-of-range request cannot wrap into an
// accepted one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"
#include "qx_sdk/components/executor/commands/commands.h"
#include "qx_sdk/components/executor/executor.h"
#include "qx_sdk/components/executor/linked_port.h"
#include "qx_sdk/components/executor/measuring/measuring.h"
#include "qx_sdk/core/link/controller/controller.h"
#include "qx_sdk/core/link/linkable/linkable.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::executor::servodrive {

using measuring::Angle;
using measuring::AngleDirection;
using measuring::AngularSpeed;
using qxsdk_error::ErrorCode;
using PWModController = core::link::controller::PWModController;

inline constexpr ErrorCode ErrCodeGoingBeyondWorkingRange = 221001;
inline constexpr ErrorCode ErrCodeTypeOfReceivedDirectionOfRotationIsNotDefined = 221002;
inline constexpr ErrorCode ErrCodePWMModulatorNotInstalled = 221004;
inline constexpr ErrorCode ErrCodeValueOfMaximumWidthOfControlPulseIsNotSet = 221005;
inline constexpr ErrorCode ErrCodeMaximumSpeedNotSet = 221006;
inline constexpr ErrorCode ErrCodeNumberOfStepsCannotBeGreaterThanResolution = 221007;
inline constexpr ErrorCode ErrCodeRotationSpeedGreaterThanMaximum = 221009;
inline constexpr ErrorCode ErrCodeRotationSpeedLessThanOrEqualToZero = 221010;
inline constexpr ErrorCode ErrCodeGoingBeyondOperatingRangeOfRotation = 221011;
inline constexpr ErrorCode ErrCodeTargetAngleOfRotationOfServoIsLessThanZero = 221012;
inline constexpr ErrorCode ErrCodeNonPositiveIntervalTicker = 221014;
inline constexpr ErrorCode ErrCodeMinPulseNotDefined = 221016;
inline constexpr ErrorCode ErrCodeConvertedAngleCannotBeEqualToNegative = 221017;

// The PWM port's own codes for a frequency or resolution it does not have
// (a port whose modulator has no properties reports 0 for them).
inline constexpr ErrorCode ErrCodePortFrequencyNotSet = 212007;
inline constexpr ErrorCode ErrCodePortResolutionNotSet = 212008;
inline constexpr ErrorCode ErrCodePortRatioOfResolutionAndFrequencyNotSupported = 212001;

// The numbers a model (or a custom device) gives a servo.
struct Properties {
  int64_t minImpulse = -1;  // µs at 0°; -1: not set
  int64_t maxImpulse = 0;   // µs at the end of the range
  int64_t maxSpeed = 0;     // °/s
  int64_t rangeAngle = 0;   // nominal range, degrees
  int64_t minPulse = 0;     // µs per degree; 0: not set
  int64_t minStep = 1;      // degrees per step

  friend bool operator==(const Properties&, const Properties&) = default;
};

// The servo as the API layer sees it.
class IServo : public virtual IExecutor {
 public:
  virtual std::pair<int64_t, platform::Error> ConvertAngleToPulse(Angle angle) = 0;
  virtual Angle GetCurrentAngle() = 0;
  virtual platform::Error Reset() = 0;
  virtual platform::Error Rotate(AngleDirection direction, AngularSpeed speed, bool async) = 0;
  virtual platform::Error RotateOnMinStep(AngleDirection direction, AngularSpeed speed, bool async) = 0;
  virtual platform::Error RotateWithRelativeSpeed(AngleDirection direction, int64_t percentageOfMaxSpeed,
                                                  bool async) = 0;
  virtual platform::Error SetPositionToMidWorkingRange() = 0;
  virtual void SetProperties(int64_t minImpulse, int64_t maxImpulse, int64_t maxSpeed, int64_t rangeAngle) = 0;
  virtual platform::Error Turn(Angle angle, AngularSpeed speed, bool async) = 0;
  virtual platform::Error TurnByDutyCycle(int64_t steps) = 0;
  virtual platform::Error TurnByPulse(int64_t pulse) = 0;
  virtual platform::Error TurnWithRelativeSpeed(Angle angle, int64_t percentageOfMaxSpeed, bool async) = 0;
};

class Servodrive : public base::Level<Executor>,
                   public IServo,
                   public core::link::linkable::PWModLinkableDevice {
 public:
  // A device-level servo: no pulse range (minImpulse -1), one degree per step.
  explicit Servodrive(std::shared_ptr<Executor> executor);
  ~Servodrive() override;

  // Reset, then the executor's Destructor; the first error.
  platform::Error Destructor() override;
  ::qx_sdk::components::executor::State State() override { return upper_->State(); }
  platform::Error Stop() override { return upper_->Stop(); }

  std::pair<int64_t, platform::Error> ConvertAngleToPulse(Angle angle) override;
  Angle GetCurrentAngle() override { return position_.load(); }
  platform::Error Reset() override;
  platform::Error Rotate(AngleDirection direction, AngularSpeed speed, bool async) override;
  platform::Error RotateOnMinStep(AngleDirection direction, AngularSpeed speed, bool async) override;
  platform::Error RotateWithRelativeSpeed(AngleDirection direction, int64_t percentageOfMaxSpeed,
                                          bool async) override;
  platform::Error SetPositionToMidWorkingRange() override;
  // A custom device: the four values and minPulse = (max - min) / rangeAngle
  // (0, i.e. no motions, for a range of 0). A linked port keeps its limits.
  void SetProperties(int64_t minImpulse, int64_t maxImpulse, int64_t maxSpeed, int64_t rangeAngle) override;
  platform::Error Turn(Angle angle, AngularSpeed speed, bool async) override;
  platform::Error TurnByDutyCycle(int64_t steps) override;
  platform::Error TurnByPulse(int64_t pulse) override;
  platform::Error TurnWithRelativeSpeed(Angle angle, int64_t percentageOfMaxSpeed, bool async) override;

  // Linking: hands the pulse range to the port and keeps the port.
  void SetController(std::shared_ptr<PWModController> c) override;

  // A model's numbers (model-level creation, extension to a model): exactly
  // minImpulse, maxImpulse, maxSpeed, rangeAngle and minPulse.
  void SetModel(int64_t minImpulse, int64_t maxImpulse, int64_t maxSpeed, int64_t rangeAngle, int64_t minPulse);
  Properties GetProperties() const;
  // The last failure of a worker.
  platform::Error LastError() const;

 private:
  std::pair<std::shared_ptr<PWModController>, platform::Error> validity(Properties& p) const;
  // A motion whose speed (°/s) has not been narrowed yet.
  platform::Error move(commands::ServoDriveCommandType kind, AngleDirection direction, int64_t angle, int64_t speed, bool async,
                       const std::source_location& where);
  // `start`: when the command was launched; the first step is due one
  // interval after it, however long the worker took to start.
  platform::Error worker(Command& cmd, const commands::ServoDriveCommand& command, Command::Clock::time_point start);

  LinkedPort<PWModController, Properties> state_;

  std::atomic<Angle> position_{0};
};

}  // namespace qx_sdk::components::executor::servodrive
