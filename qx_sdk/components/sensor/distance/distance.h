// The distance sensor ("distance_sensor") and its one model, the HC-SR04
// ultrasonic ranger ("hc_sr04") on two pins of any GPIO controller (a GPIO
// adapter or the PCF8574T expander). A measurement runs in the caller's
// thread: a 10 µs trigger pulse, then the echo pulse is timed and its width
// converted to centimetres.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"
#include "qx_sdk/core/link/controller/controller.h"
#include "qx_sdk/core/link/linkable/linkable.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::sensor::distance {

using core::link::controller::GPIOController;
using qxsdk_error::ErrorCode;

inline constexpr ErrorCode ErrCodeModelDoesNotExist = 232000;
inline constexpr ErrorCode ErrCodeInvalidGPIOPin = 232001;
inline constexpr ErrorCode ErrCodeGPIOPinsNotSet = 232002;
inline constexpr ErrorCode ErrCodeGPIOReadFailed = 232005;
inline constexpr ErrorCode ErrCodeEchoTimeout = 232006;
inline constexpr ErrorCode ErrCodeOutOfRange = 232007;

// Centimetres.
using Centimeter = double;

class IDistanceSensor : public virtual base::IBasicComponent {
 public:
  // One measurement.
  virtual std::pair<Centimeter, platform::Error> Distance() = 0;
};

class IGPIOPinConfigurableDistanceSensor : public virtual base::IBasicComponent {
 public:
  virtual platform::Error SetPins(int64_t trigPin, int64_t echoPin) = 0;
};

// The device level: the sensor group and nothing more.
class DistanceSensor : public base::Level<base::Sensor> {
 public:
  using Level::Level;
};

// Timing of the HC-SR04, in nanoseconds.
inline constexpr int64_t waitTrigLowBeforeMeasurementNs = 5000;
inline constexpr int64_t trigPulseNs = 10000;
inline constexpr int64_t echoStartTimeout = 24000000;
inline constexpr int64_t echoEndTimeout = 24000000;
// Centimetres per microsecond.
inline constexpr double speedOfSound = 0.0343;
inline constexpr int64_t rangeLimit = 400;

// A monotonic clock in nanoseconds; the measurement's timing reads it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowNs() = 0;
};

// std::chrono::steady_clock.
std::shared_ptr<Clock> SteadyClock();

class HCSR04 final : public base::Level<DistanceSensor>,
                     public IDistanceSensor,
                     public IGPIOPinConfigurableDistanceSensor,
                     public core::link::linkable::GPIOLinkableDevice {
 public:
  explicit HCSR04(std::shared_ptr<DistanceSensor> sensor, std::shared_ptr<Clock> clock = SteadyClock());

  // Negative numbers: 232001. The pins get their directions again at the next measurement.
  platform::Error SetPins(int64_t trigPin, int64_t echoPin) override;
  // Stores the controller; the pins get their directions again at the next
  // measurement. Always succeeds.
  platform::Error SetController(std::shared_ptr<GPIOController> c) override;
  // Keeps the calling thread busy for the whole measurement (at most about
  // 48 ms): the waits spin on the clock and the echo is polled without pause.
  // One measurement at a time per sensor: they would share the trigger pin.
  std::pair<Centimeter, platform::Error> Distance() override;

  std::shared_ptr<GPIOController> Controller();
  int64_t TrigPin();
  int64_t EchoPin();
  bool PinsSet();

 private:
  void spin(int64_t ns);

  const std::shared_ptr<Clock> clock;
  std::mutex mu;  // guards the fields below, not the measurement
  std::shared_ptr<GPIOController> controller;
  int64_t trigPin = 0;
  int64_t echoPin = 0;
  bool pinsSet = false;
  bool pinsInitialized = false;
  // Counts SetPins and SetController, so directions given for an older
  // wiring do not mark the new one as initialised.
  uint64_t wiring = 0;
};

// One-step build (sensor factory): a new HC-SR04 over a new base.
std::shared_ptr<HCSR04> NewHCSR04(base::Descriptor d);

// Stepwise build: "hc_sr04" wraps the sensor in the model; any other name: 232000.
std::pair<std::shared_ptr<IDistanceSensor>, platform::Error> ExtendToModel(const std::shared_ptr<DistanceSensor>& sensor,
                                                                           std::string_view modelName);

}  // namespace qx_sdk::components::sensor::distance
