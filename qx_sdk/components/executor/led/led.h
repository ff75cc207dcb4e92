// The RGB LED ("led"): three colour inputs on three PWM ports. Colours are
// 0 to 255 per channel, written as fractions of the pulse range the model sets
// on each port. Four light programs (a single pulse, flashing with a pause,
// flashing at a frequency, flicker) run on the executor's worker, repeating
// for a number of pulses or, with 0, until stopped.
//
// Every pause of a program wakes at once on a stop, so a stop never waits for
// a caller-given duration; flashing stopped while lit is still switched off,
// as it would be at the end of its lit time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"
#include "qx_sdk/components/executor/executor.h"
#include "qx_sdk/core/link/controller/controller.h"
#include "qx_sdk/core/link/linkable/linkable.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::executor::led {

using qxsdk_error::ErrorCode;
using PWModController = core::link::controller::PWModController;
using std::chrono::nanoseconds;

inline constexpr ErrorCode ErrCodeWrongColorValue = 222001;
inline constexpr ErrorCode ErrCodeControllersSpecifiedForOneOfLEDConnectionPorts = 222002;
inline constexpr ErrorCode ErrCodeTypeOfCommandReceivedIsNotDefined = 222003;
// A flashing frequency of 0 Hz or below has no period.
inline constexpr ErrorCode ErrCodeFlashingFrequencyIsNotPositive = 222004;

// A colour, 0 to 255 per channel.
struct Color {
  float Red = 0;
  float Green = 0;
  float Blue = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

struct Flicker {
  led::Color Color;
  nanoseconds ChangeTime{0};  // the time of one ramp (up, and again down)
};

struct Flashing {
  led::Color Color;
  nanoseconds PulseDuration{0};  // lit
  nanoseconds Pause{0};          // dark
  int64_t Frequency = 0;
};

using LEDCommandType = int64_t;
inline constexpr LEDCommandType FlashingType = 1;
inline constexpr LEDCommandType FlickerType = 2;
inline constexpr LEDCommandType SimplePulse = 3;

struct LEDDriveCommand {
  LEDCommandType CommandType = 0;
  led::Color Color;
  led::Flicker Flicker;
  led::Flashing Flashing;
  int64_t Pulses = 0;  // 0 or below: until stopped
  nanoseconds DurationPulse{0};
};

// The lit (and the dark) time of flashing at `frequency` Hz (above 0): the
// whole milliseconds of 1000 / frequency × 0.5 in 32-bit floating point, so
// 2 Hz gives 250 ms, 3 Hz 166 ms and above 500 Hz nothing.
nanoseconds FlashingHalfPeriod(int64_t frequency);

// The LED as the API layer sees it. Colour arguments are integers; durations
// are spans of time.
class ILed : public virtual IExecutor {
 public:
  // The colour last written, per channel.
  virtual std::tuple<float, float, float> Color() = 0;
  virtual platform::Error FlashingWithFrequency(int64_t r, int64_t g, int64_t b, int64_t pulses, int64_t frequency,
                                                bool async) = 0;
  virtual platform::Error FlashingWithPause(int64_t r, int64_t g, int64_t b, int64_t pulses, nanoseconds duration,
                                            nanoseconds pause, bool async) = 0;
  virtual platform::Error Flicker(int64_t r, int64_t g, int64_t b, int64_t pulses, nanoseconds duration,
                                  bool async) = 0;
  virtual void InitProperties(float minPulse, float maxPulse) = 0;
  // The channel indexes of the red, green and blue ports.
  virtual std::tuple<int64_t, int64_t, int64_t, platform::Error> Port() = 0;
  virtual platform::Error Reset() = 0;
  virtual void SetController(std::shared_ptr<PWModController> c) = 0;
  virtual void SetMaxPulse(float pulse) = 0;
  virtual void SetMinPulse(float pulse) = 0;
  virtual platform::Error SinglePulse(int64_t r, int64_t g, int64_t b, nanoseconds duration, bool async) = 0;
};

class Led : public base::Level<Executor>, public ILed, public core::link::linkable::PWModLinkableDevice {
 public:
  // A device-level LED: no pulse range, no ports.
  explicit Led(std::shared_ptr<Executor> executor);
  ~Led() override;

  // The executor's Destructor only: stops the running program and leaves the
  // light as it is.
  platform::Error Destructor() override { return upper_->Destructor(); }
  ::qx_sdk::components::executor::State State() override { return upper_->State(); }
  platform::Error Stop() override { return upper_->Stop(); }

  std::tuple<float, float, float> Color() override;
  // Lit and dark for FlashingHalfPeriod each. A frequency of 0 or below:
  // 222004, and the running program is left alone.
  platform::Error FlashingWithFrequency(int64_t r, int64_t g, int64_t b, int64_t pulses, int64_t frequency,
                                        bool async) override;
  platform::Error FlashingWithPause(int64_t r, int64_t g, int64_t b, int64_t pulses, nanoseconds duration,
                                    nanoseconds pause, bool async) override;
  // Starts dark, ramps up to about the colour in steps of 5 ms over
  // `duration` and back down.
  platform::Error Flicker(int64_t r, int64_t g, int64_t b, int64_t pulses, nanoseconds duration,
                          bool async) override;
  void InitProperties(float minPulse, float maxPulse) override;
  std::tuple<int64_t, int64_t, int64_t, platform::Error> Port() override;
  // Stops the running program, then switches the LED off.
  platform::Error Reset() override;
  // The first port given is red, the second green, the third blue; later
  // ones are ignored. Each port gets the pulse range at once.
  void SetController(std::shared_ptr<PWModController> c) override;
  void SetMaxPulse(float pulse) override;
  void SetMinPulse(float pulse) override;
  // A `duration` of 0 holds the colour until the LED is stopped.
  platform::Error SinglePulse(int64_t r, int64_t g, int64_t b, nanoseconds duration, bool async) override;

  std::pair<float, float> PulseRange() const;
  // The last failure of a worker.
  platform::Error LastError() const;

 private:
  enum class Routine { kSinglePulse, kFlashing, kFlicker };
  enum class Outcome { kCompleted, kStopped, kFailed };
  struct Ports {
    std::shared_ptr<PWModController> r, g, b;
  };

  // The three ports, or 222002 when one is missing.
  std::pair<Ports, platform::Error> ports() const;
  platform::Error writeColor(const led::Color& c);
  platform::Error switchOff();
  platform::Error checkAndWrite(const led::Color& c);
  platform::Error light(::qx_sdk::components::executor::State s, const LEDDriveCommand& cmd, bool async);
  platform::Error worker(Command& c, const LEDDriveCommand& cmd, Routine routine);
  std::pair<Outcome, platform::Error> singlePulse(Command& c, const LEDDriveCommand& cmd);
  std::pair<Outcome, platform::Error> flashing(Command& c, const LEDDriveCommand& cmd);
  std::pair<Outcome, platform::Error> flicker(Command& c, const LEDDriveCommand& cmd);

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<PWModController> rcontroller_, gcontroller_, bcontroller_;
  float minPulse_ = 0;
  float maxPulse_ = 0;
  platform::Error err_;

  // Written by the worker, read by Color without a lock.
  std::atomic<float> red_{0}, green_{0}, blue_{0};
};

}  // namespace qx_sdk::components::executor::led
