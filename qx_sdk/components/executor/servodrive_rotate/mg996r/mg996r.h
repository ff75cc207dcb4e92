// The MG996R continuous-rotation servo: clockwise 415 to 1410 µs, counter-
// clockwise 1540 to 2530 µs, dead band 1411 to 1539 µs.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"
#include "qx_sdk/components/executor/servodrive_rotate/servodrive_rotate.h"

namespace qx_sdk::components::executor::servodrive_rotate::mg996r {

inline constexpr int64_t minPulseClockwise = 415;
inline constexpr int64_t maxPulseClockwise = 1410;
inline constexpr int64_t minPulseCounterClockwise = 1540;
inline constexpr int64_t maxPulseCounterClockwise = 2530;
inline constexpr int64_t pulseClockwiseRange = maxPulseClockwise - minPulseClockwise;                       // 995
inline constexpr int64_t pulseCounterClockwiseRange = maxPulseCounterClockwise - minPulseCounterClockwise;  // 990

inline constexpr ErrorCode ErrCodeThereIsNoModel = 223101;

// The rotation servo with the MG996R's bands; answers every operation of the
// device by delegation.
class MG996R final : public base::Level<ServodriveRotate>,
                     public IServodriveRotate,
                     public core::link::linkable::PWModLinkableDevice {
 public:
  using Level::Level;

  ::qx_sdk::components::executor::State State() override { return upper_->State(); }
  platform::Error Stop() override { return upper_->Stop(); }
  platform::Error Reset() override { return upper_->Reset(); }
  platform::Error RotateByPulse(int64_t pulse, bool async) override { return upper_->RotateByPulse(pulse, async); }
  platform::Error RotateByPulseOverTime(int64_t pulse, int64_t timeout, bool async) override {
    return upper_->RotateByPulseOverTime(pulse, timeout, async);
  }
  platform::Error RotateWithRelativeSpeed(AngleDirection direction, int64_t speed, bool async) override {
    return upper_->RotateWithRelativeSpeed(direction, speed, async);
  }
  platform::Error RotateWithRelativeSpeedOverTime(AngleDirection direction, int64_t speed, int64_t timeout,
                                                  bool async) override {
    return upper_->RotateWithRelativeSpeedOverTime(direction, speed, timeout, async);
  }
  void SetProperties(int64_t minCW, int64_t maxCW, int64_t minCCW, int64_t maxCCW) override {
    upper_->SetProperties(minCW, maxCW, minCCW, maxCCW);
  }
  platform::Error StopRotate() override { return upper_->StopRotate(); }
  void SetController(std::shared_ptr<PWModController> c) override { upper_->SetController(std::move(c)); }
};

// The MG996R's six values.
Bands ModelBands();

// Model-level creation: a new executor group and device over a new basic
// component with descriptor `d`, given the MG996R's values.
std::shared_ptr<MG996R> NewMG996R(base::Descriptor d);

// Extension of an existing device (its link kept) to "mg996r", compared
// exactly; another name: 223101 "Servo model %s does not exist".
std::pair<std::shared_ptr<IServodriveRotate>, platform::Error> ExtendToModel(
    const std::shared_ptr<ServodriveRotate>& servo, std::string_view name);

}  // namespace qx_sdk::components::executor::servodrive_rotate::mg996r
