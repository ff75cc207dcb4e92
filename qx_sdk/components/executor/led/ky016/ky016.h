// The KY-016 RGB LED module: the LED with a pulse range of 0 to 400 µs on each
// channel (at 64 Hz and 4096 counts a channel at 255 gets 104 counts).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"
#include "qx_sdk/components/executor/led/led.h"

namespace qx_sdk::components::executor::led::ky016 {

inline constexpr float kMinPulse = 0;
inline constexpr float kMaxPulse = 400;

inline constexpr ErrorCode ErrCodeThereIsNoModel = 222101;

// Answers every operation of the LED by delegation.
class KY016 final : public base::Level<Led>, public ILed, public core::link::linkable::PWModLinkableDevice {
 public:
  using Level::Level;

  ::qx_sdk::components::executor::State State() override { return upper_->State(); }
  platform::Error Stop() override { return upper_->Stop(); }
  std::tuple<float, float, float> Color() override { return upper_->Color(); }
  platform::Error FlashingWithFrequency(int64_t r, int64_t g, int64_t b, int64_t pulses, int64_t frequency,
                                        bool async) override {
    return upper_->FlashingWithFrequency(r, g, b, pulses, frequency, async);
  }
  platform::Error FlashingWithPause(int64_t r, int64_t g, int64_t b, int64_t pulses, nanoseconds duration,
                                    nanoseconds pause, bool async) override {
    return upper_->FlashingWithPause(r, g, b, pulses, duration, pause, async);
  }
  platform::Error Flicker(int64_t r, int64_t g, int64_t b, int64_t pulses, nanoseconds duration,
                          bool async) override {
    return upper_->Flicker(r, g, b, pulses, duration, async);
  }
  void InitProperties(float minPulse, float maxPulse) override { upper_->InitProperties(minPulse, maxPulse); }
  std::tuple<int64_t, int64_t, int64_t, platform::Error> Port() override { return upper_->Port(); }
  platform::Error Reset() override { return upper_->Reset(); }
  void SetController(std::shared_ptr<PWModController> c) override { upper_->SetController(std::move(c)); }
  void SetMaxPulse(float pulse) override { upper_->SetMaxPulse(pulse); }
  void SetMinPulse(float pulse) override { upper_->SetMinPulse(pulse); }
  platform::Error SinglePulse(int64_t r, int64_t g, int64_t b, nanoseconds duration, bool async) override {
    return upper_->SinglePulse(r, g, b, duration, async);
  }
};

// Model-level creation: a new executor group and LED over a new basic
// component with descriptor `d`, with the KY-016's pulse range.
std::shared_ptr<KY016> NewKY016(base::Descriptor d);

// Extension of an existing LED (its ports kept, and given the range).
std::shared_ptr<KY016> Extend(const std::shared_ptr<Led>& led);

// Extend for "ky016", compared exactly; another name: 222101 "Model %s for LED
// does not exist".
std::pair<std::shared_ptr<ILed>, platform::Error> ExtendToModel(const std::shared_ptr<Led>& led,
                                                                std::string_view name);

}  // namespace qx_sdk::components::executor::led::ky016
