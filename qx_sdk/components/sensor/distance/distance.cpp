/*
 * Measures distance by sending a trigger pulse on one GPIO pin and timing how long the echo pin
 * stays high. A controller and two pin numbers must be stored first, in either order, and the
 * first measurement after a change also gives the pins their directions. The stored wiring is
 * copied under the mutex and the pin traffic then runs without it, so the setters do not wait for
 * a measurement. Time is read through a replaceable clock.
 */
#include "qx_sdk/components/sensor/distance/distance.h"

#include <chrono>

#include "platform/gofmt.h"

namespace qx_sdk::components::sensor::distance {

namespace qe = qx_sdk::qxsdk_error;

namespace {

class steadyClock final : public Clock {
 public:
  int64_t NowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  // Built on the first call and shared by later ones; the language makes the initialisation of a
  // local static thread-safe.
  static const auto clock = std::make_shared<steadyClock>();
  return clock;
}

HCSR04::HCSR04(std::shared_ptr<DistanceSensor> sensor, std::shared_ptr<Clock> clock)
    : Level(std::move(sensor)), clock(std::move(clock)) {}

platform::Error HCSR04::SetPins(int64_t trig, int64_t echo) {
  // Checked before anything is stored, so a rejected pair leaves the earlier wiring in force. Zero
  // is a valid pin number.
  if (trig < 0 || echo < 0) {
    return qe::New(ErrCodeInvalidGPIOPin, platform::GoSprintf("invalid GPIO pin numbers: trig=%d, echo=%d", trig, echo));
  }
  std::lock_guard lock(mu);
  trigPin = trig;
  echoPin = echo;
  pinsSet = true;
  pinsInitialized = false;
  ++wiring;
  return {};
}

platform::Error HCSR04::SetController(std::shared_ptr<GPIOController> c) {
  std::lock_guard lock(mu);
  controller = std::move(c);
  pinsInitialized = false;
  ++wiring;
  return {};
}

std::shared_ptr<GPIOController> HCSR04::Controller() {
  std::lock_guard lock(mu);
  return controller;
}
int64_t HCSR04::TrigPin() {
  std::lock_guard lock(mu);
  return trigPin;
}
int64_t HCSR04::EchoPin() {
  std::lock_guard lock(mu);
  return echoPin;
}
bool HCSR04::PinsSet() {
  std::lock_guard lock(mu);
  return pinsSet;
}

// Waits at least `ns`. A thread sleep could overrun pulses of a few microseconds by far.
void HCSR04::spin(int64_t ns) {
  const int64_t start = clock->NowNs();
  while (clock->NowNs() - start < ns) {
  }
}

std::pair<Centimeter, platform::Error> HCSR04::Distance() {
  std::shared_ptr<GPIOController> ctrl;
  int64_t trig = 0, echo = 0;
  bool initialized = false;
  uint64_t seen = 0;
  {
    std::lock_guard lock(mu);
    if (!controller) {
      return {0, qe::New(ErrCodeGPIOPinsNotSet, "GPIO controller is not set: call QX_SDK_LinkGPIODeviceToController")};
    }
    if (!pinsSet) return {0, qe::New(ErrCodeGPIOPinsNotSet, "GPIO pins are not set: call SetPins(trig, echo)")};
    ctrl = controller;
    trig = trigPin;
    echo = echoPin;
    initialized = pinsInitialized;
    seen = wiring;
  }
  if (!initialized) {
    if (auto err = ctrl->Init(trig, "out")) return {0, err};
    if (auto err = ctrl->Init(echo, "in")) return {0, err};
    std::lock_guard lock(mu);
    // Init ran without the lock, so the wiring may have changed meanwhile. If SetPins raised the
    // count from 2 to 3, `seen` is still 2 and the flag stays false for the next measurement to
    // act on.
    if (wiring == seen) pinsInitialized = true;
  }

  // Forces the trigger low first, so that the write of 1 below is a real rising edge whatever
  // level the pin had.
  if (auto err = ctrl->WritePin(trig, 0)) {
    return {0, qe::New(ErrCodeGPIOReadFailed, platform::GoSprintf("WritePin TRIG=0 failed: %v", err))};
  }
  spin(waitTrigLowBeforeMeasurementNs);
  if (auto err = ctrl->WritePin(trig, 1)) {
    return {0, qe::New(ErrCodeGPIOReadFailed, platform::GoSprintf("WritePin TRIG=1 failed: %v", err))};
  }
  spin(trigPulseNs);
  if (auto err = ctrl->WritePin(trig, 0)) {
    return {0, qe::New(ErrCodeGPIOReadFailed, platform::GoSprintf("WritePin TRIG=0 (end) failed: %v", err))};
  }

  const int64_t waitStart = clock->NowNs();
  for (;;) {
    // The pin is read before the time is checked, so a thread that was held up still gets one
    // reading before it gives up.
    auto [v, err] = ctrl->ReadPin(echo);
    if (err) return {0, err};
    if (v == 1) break;
    if (clock->NowNs() - waitStart > echoStartTimeout) {
      return {0, qe::New(ErrCodeEchoTimeout, "timeout waiting for ECHO signal start")};
    }
  }
  // The width runs from the first high reading to the first low one, so one poll of the pin sets
  // its resolution.
  const int64_t t0 = clock->NowNs();
  int64_t t1 = 0;
  for (;;) {
    auto [v, err] = ctrl->ReadPin(echo);
    if (err) return {0, err};
    if (v == 0) {
      t1 = clock->NowNs();
      break;
    }
    if (clock->NowNs() - t0 > echoEndTimeout) {
      return {0, qe::New(ErrCodeEchoTimeout, "timeout waiting for ECHO signal end (object is out of range)")};
    }
  }

  // Microseconds there and back.
  const double distance = static_cast<double>(t1 - t0) / 1000 * speedOfSound * 0.5;
  // A width of 5,831,000 ns is 5831 µs; times 0.0343 and halved for the one-way path it gives
  // 100.0 cm. The limit of 400 cm is reached at about 23.32 ms, before the 24 ms timeout, so
  // widths in between end here and longer ones time out.
  if (distance > rangeLimit) {
    return {0, qe::New(ErrCodeOutOfRange,
                       platform::GoSprintf("object is out of HC-SR04 range: %.1f cm > %d cm", distance, rangeLimit))};
  }
  return {distance, {}};
}

std::shared_ptr<HCSR04> NewHCSR04(base::Descriptor d) {
  return std::make_shared<HCSR04>(std::make_shared<DistanceSensor>(std::make_shared<base::Sensor>(base::BasicComponent::New(d))));
}

std::pair<std::shared_ptr<IDistanceSensor>, platform::Error> ExtendToModel(const std::shared_ptr<DistanceSensor>& sensor,
                                                                           std::string_view modelName) {
  // The match is exact and case-sensitive, and a refused name leaves the sensor unextended.
  if (modelName != "hc_sr04") {
    return {nullptr, qe::New(ErrCodeModelDoesNotExist, platform::GoSprintf("distance sensor model %s does not exist", modelName))};
  }
  sensor->AcceptExtend();
  return {std::make_shared<HCSR04>(sensor), {}};
}

}  // namespace qx_sdk::components::sensor::distance
