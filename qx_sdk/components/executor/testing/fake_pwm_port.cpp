/*
 * Stands in for a pulse output port: it turns a fraction into a count, checks it and records it
 * for tests to read or wait for. SetFraction hands its count to SetDutyCycle, where the gate, the
 * planned exception, the planned failure and the range check come in that order before anything is
 * recorded. One mutex guards the whole state, because workers write while tests read.
 */
#include "qx_sdk/components/executor/testing/fake_pwm_port.h"

#include <cmath>
#include <stdexcept>

#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::executor::testing {

namespace qe = qx_sdk::qxsdk_error;

// Duties are on a scale of 65535, and the final shift by 4 brings them to 12 bits. For 415 µs at
// 64 Hz and fraction 0 the duty is 1740.6, cut to 1740, plus 1 is 1741, which gives 108.
int64_t FractionToCount(float minPulse, float maxPulse, int64_t freq, float f) {
  float F = static_cast<float>(freq);
  float minDuty = minPulse * F / 1000000.0f * 65535.0f;
  float maxDuty = F * maxPulse / 1000000.0f * 65535.0f;
  int64_t duty = static_cast<int64_t>(minDuty + (maxDuty - minDuty) * f) + 1;
  return duty >> 4;
}

platform::Error FakePWMPort::SetDutyCycle(int64_t duty) {
  std::unique_lock lock(mu_);
  // Counts down to the chosen write and holds it before it is recorded. The wait releases the
  // mutex, so a test can still read the port or plan a failure for the held write.
  if (gateIn_ > 0 && --gateIn_ == 0) {
    atGate_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !atGate_; });
  }
  if (!throw_.empty()) throw std::runtime_error(throw_);
  if (fail_) {
    // Once the allowed writes are used up, each further one fails until FailWrites is called
    // again.
    if (failAfter_ == 0) return fail_;
    --failAfter_;
  }
  if (duty < 0 || duty > resolution_) return qe::New(212004, "invalid [off] value");
  duties_.push_back(duty);
  lock.unlock();
  cv_.notify_all();
  return {};
}

platform::Error FakePWMPort::SetFraction(float f) {
  float minPulse, maxPulse;
  {
    // The lock ends with this block because SetDutyCycle takes the mutex itself.
    std::lock_guard lock(mu_);
    fractions_.push_back(f);
    minPulse = minPulse_;
    maxPulse = maxPulse_;
  }
  // Written as a negation so that NaN, for which both comparisons are false, is refused too.
  if (!(f >= 0 && f <= 1)) {
    return qe::New(212013, "Incorrect value of the pulse in a fraction of the working range");
  }
  if (maxPulse == 0) return qe::New(212014, "the maximum pulse of the device is not set");
  return SetDutyCycle(FractionToCount(minPulse, maxPulse, freq_, f));
}

void FakePWMPort::SetMaxPulse(float pulse) {
  std::lock_guard lock(mu_);
  maxPulse_ = pulse;
}

void FakePWMPort::SetMinPulse(float pulse) {
  std::lock_guard lock(mu_);
  minPulse_ = pulse;
}

float FakePWMPort::MinPulse() const {
  std::lock_guard lock(mu_);
  return minPulse_;
}

float FakePWMPort::MaxPulse() const {
  std::lock_guard lock(mu_);
  return maxPulse_;
}

std::vector<int64_t> FakePWMPort::Duties() const {
  std::lock_guard lock(mu_);
  return duties_;
}

std::optional<int64_t> FakePWMPort::LastDuty() const {
  std::lock_guard lock(mu_);
  if (duties_.empty()) return std::nullopt;
  return duties_.back();
}

std::vector<float> FakePWMPort::Fractions() const {
  std::lock_guard lock(mu_);
  return fractions_;
}

void FakePWMPort::Clear() {
  std::lock_guard lock(mu_);
  duties_.clear();
  fractions_.clear();
}

bool FakePWMPort::WaitFor(const std::function<bool(const std::vector<int64_t>&)>& done,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition runs with the mutex held, so it must use the list it is given and not call the
  // port.
  return cv_.wait_for(lock, timeout, [&] { return done(duties_); });
}

void FakePWMPort::CloseGateAt(size_t n) {
  std::lock_guard lock(mu_);
  gateIn_ = n;
}

bool FakePWMPort::WaitAtGate(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return atGate_; });
}

void FakePWMPort::OpenGate() {
  {
    std::lock_guard lock(mu_);
    atGate_ = false;
    // Also cancels a gate that no write has reached yet.
    gateIn_ = 0;
  }
  cv_.notify_all();
}

void FakePWMPort::FailWrites(platform::Error err, size_t after) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
  failAfter_ = after;
}

void FakePWMPort::ThrowOnWrite(std::string what) {
  std::lock_guard lock(mu_);
  throw_ = std::move(what);
}

}  // namespace qx_sdk::components::executor::testing
