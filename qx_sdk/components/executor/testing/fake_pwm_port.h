// A PWM port for unit tests of the executing devices: it checks and converts
// what it is given as a PCA9685 port at 64 Hz and 4096 counts does (duty range,
// fraction range, the fraction-to-count formula), records every duty cycle it
// would write, and can be told to fail or throw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "qx_sdk/core/link/controller/controller.h"

namespace qx_sdk::components::executor::testing {

// The count SetFraction writes for fraction f of the pulse range [minPulse,
// maxPulse] µs at `freq` Hz, in 32-bit floating point as the PWM port computes it.
int64_t FractionToCount(float minPulse, float maxPulse, int64_t freq, float f);

class FakePWMPort final : public core::link::controller::PWModController {
 public:
  explicit FakePWMPort(int64_t port = 0, int64_t freq = 64, int64_t resolution = 4096)
      : port_(port), freq_(freq), resolution_(resolution) {}

  int64_t Freq() override { return freq_; }
  int64_t Port() override { return port_; }
  int64_t Resolution() override { return resolution_; }
  platform::Error Reset() override { return SetDutyCycle(0); }
  platform::Error SetDutyCycle(int64_t duty) override;
  platform::Error SetFraction(float fraction) override;
  void SetMaxPulse(float pulse) override;
  void SetMinPulse(float pulse) override;

  // What the executor handed over.
  float MinPulse() const;
  float MaxPulse() const;
  // Every duty cycle written (a Reset writes 0), oldest first.
  std::vector<int64_t> Duties() const;
  std::optional<int64_t> LastDuty() const;
  // Every fraction asked for, accepted or not.
  std::vector<float> Fractions() const;
  void Clear();

  // Blocks until `done` holds for the written duties or the time runs out;
  // gives the last answer.
  bool WaitFor(const std::function<bool(const std::vector<int64_t>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // The `n`-th duty write from now (1: the next) waits before it is taken
  // until OpenGate: a test can act while a worker is inside a known step.
  void CloseGateAt(size_t n);
  // Blocks until a write waits at the gate, or the time runs out.
  bool WaitAtGate(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void OpenGate();

  // The next duty writes after the first `after` fail with `err` (nil: stop
  // failing).
  void FailWrites(platform::Error err, size_t after = 0);
  // Duty writes throw a std::runtime_error with this text (empty: stop).
  void ThrowOnWrite(std::string what);

 private:
  const int64_t port_;
  const int64_t freq_;
  const int64_t resolution_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  float minPulse_ = 0;
  float maxPulse_ = 0;
  std::vector<int64_t> duties_;
  std::vector<float> fractions_;
  platform::Error fail_;
  size_t failAfter_ = 0;
  std::string throw_;
  size_t gateIn_ = 0;  // writes until the gate; 0: no gate
  bool atGate_ = false;
};

}  // namespace qx_sdk::components::executor::testing
