// The continuous-rotation servo ("servodrive_rotate"): speed and direction are
// set by the width of the control pulse. Widths in the clockwise band turn it
// one way, widths in the counter-clockwise band the other, faster toward the
// outer end of each band; widths between the bands (the dead band) are
// refused. A rotation runs on the executor's worker until it is stopped or its
// time is up, and ends by switching the pulse output off.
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

namespace qx_sdk::components::executor::servodrive_rotate {

using measuring::AngleDirection;
using qxsdk_error::ErrorCode;
using PWModController = core::link::controller::PWModController;

inline constexpr ErrorCode ErrCodeGoingBeyondWorkingRange = 223001;
inline constexpr ErrorCode ErrCodeTypeOfReceivedDirectionOfRotationIsNotDefined = 223002;
inline constexpr ErrorCode ErrCodePWMModulatorNotInstalled = 223003;
inline constexpr ErrorCode ErrCodeRotationSpeedGreaterThanMaximum = 223004;
inline constexpr ErrorCode ErrCodeRotationSpeedLessThanOrEqualToZero = 223005;
inline constexpr ErrorCode ErrCodeNonPositiveIntervalTicker = 223006;
inline constexpr ErrorCode ErrCodeNegativeTimeout = 223007;
inline constexpr ErrorCode ErrCodeParamNotInitialise = 223008;

// The two pulse bands (µs); -1 where not set.
struct Bands {
  int64_t minPulseClockwise = -1;         // fastest clockwise
  int64_t maxPulseClockwise = -1;         // slowest clockwise
  int64_t minPulseCounterClockwise = -1;  // slowest counter-clockwise
  int64_t maxPulseCounterClockwise = -1;  // fastest counter-clockwise
  int64_t pulseClockwiseRange = -1;
  int64_t pulseCounterClockwiseRange = -1;

  friend bool operator==(const Bands&, const Bands&) = default;
};

// The rotation servo as the API layer sees it.
class IServodriveRotate : public virtual IExecutor {
 public:
  virtual platform::Error Reset() = 0;
  virtual platform::Error RotateByPulse(int64_t pulse, bool async) = 0;
  virtual platform::Error RotateByPulseOverTime(int64_t pulse, int64_t timeout, bool async) = 0;
  virtual platform::Error RotateWithRelativeSpeed(AngleDirection direction, int64_t speed, bool async) = 0;
  virtual platform::Error RotateWithRelativeSpeedOverTime(AngleDirection direction, int64_t speed, int64_t timeout,
                                                          bool async) = 0;
  virtual void SetProperties(int64_t minPulseClockwise, int64_t maxPulseClockwise, int64_t minPulseCounterClockwise,
                             int64_t maxPulseCounterClockwise) = 0;
  virtual platform::Error StopRotate() = 0;
};

class ServodriveRotate : public base::Level<Executor>,
                         public IServodriveRotate,
                         public core::link::linkable::PWModLinkableDevice {
 public:
  // A device-level rotation servo: every pulse field -1.
  explicit ServodriveRotate(std::shared_ptr<Executor> executor);
  ~ServodriveRotate() override;

  // Reset, then the executor's Destructor; the first error.
  platform::Error Destructor() override;
  ::qx_sdk::components::executor::State State() override { return upper_->State(); }
  platform::Error Stop() override { return upper_->Stop(); }

  platform::Error Reset() override;
  // Rotates at `pulse` µs until stopped.
  platform::Error RotateByPulse(int64_t pulse, bool async) override;
  // Rotates at `pulse` µs for `timeout` ms (0: until stopped).
  platform::Error RotateByPulseOverTime(int64_t pulse, int64_t timeout, bool async) override;
  // `speed` in percent of the band, direction 0 clockwise, 1 counter-clockwise.
  platform::Error RotateWithRelativeSpeed(AngleDirection direction, int64_t speed, bool async) override;
  platform::Error RotateWithRelativeSpeedOverTime(AngleDirection direction, int64_t speed, int64_t timeout,
                                                  bool async) override;
  // A custom device: both bands and their widths.
  void SetProperties(int64_t minPulseClockwise, int64_t maxPulseClockwise, int64_t minPulseCounterClockwise,
                     int64_t maxPulseCounterClockwise) override;
  // Pulse output off; does not end a running rotation.
  platform::Error StopRotate() override;

  // The single output write: the pulse as a fraction of the whole pulse range,
  // which the port maps onto the limits it was given at link time.
  platform::Error TurnByPulse(int64_t pulse);
  // Linking: hands the ends of the whole range to the port (as they are now)
  // and keeps the port.
  void SetController(std::shared_ptr<PWModController> c) override;

  // A model's values (model-level creation, extension): all six fields.
  void SetBands(const Bands& b);
  Bands GetBands() const;
  // The last failure of a worker, or the result of its final switch-off.
  platform::Error LastError() const;

 private:
  std::pair<std::shared_ptr<PWModController>, platform::Error> validity(Bands& b) const;
  // The pulse of a relative speed; 223002 for an undefined direction.
  std::pair<int64_t, platform::Error> pulseOf(AngleDirection direction, int64_t speed) const;
  // A rotation; `where` names the operation in the interval error.
  platform::Error start(int64_t pulse, int64_t timeout, bool async, const std::source_location& where);
  platform::Error worker(Command& cmd, const commands::ServodriveRotateCommand& command);

  LinkedPort<PWModController, Bands> state_;
  // The last relative speed and direction asked for.
  std::atomic<int64_t> speed_{0};
  std::atomic<AngleDirection> direction_{measuring::PostiveDirection};
};

}  // namespace qx_sdk::components::executor::servodrive_rotate
