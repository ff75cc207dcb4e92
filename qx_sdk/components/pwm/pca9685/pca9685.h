// The PCA9685 ("pca9685"): the sixteen-channel, 12-bit PWM modulator. The
// model adds nothing but its constants; every operation is the modulator's.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "qx_sdk/components/pwm/pwm.h"

namespace qx_sdk::components::pwm::pca9685 {

inline constexpr int64_t freq = 64;  // Hz
inline constexpr int64_t resolution = 4096;
inline constexpr int64_t ports = 16;
inline constexpr uint8_t led0On = 6;      // LED0_ON_L
inline constexpr uint8_t mode1 = 0;       // MODE1
inline constexpr uint8_t prescale = 254;  // PRE_SCALE (0xFE)
inline constexpr float referenceClockSpeed = 25000000.0f;

class PCA9685 final : public base::Level<PWM>,
                      public virtual IComponentPWM,
                      public core::link::linkable::I2CLinkableDevice,
                      public core::link::protocol::PWMod {
 public:
  using Level::Level;

  platform::Error Close() override { return upper_->Close(); }
  int64_t Freq() override { return upper_->Freq(); }
  std::pair<std::shared_ptr<core::link::controller::PWModController>, platform::Error> LinkToController(
      const std::shared_ptr<core::link::linkable::PWModLinkableDevice>& device, int64_t port) override {
    return upper_->LinkToController(device, port);
  }
  std::shared_ptr<PWMPort> Port(int64_t port) override { return upper_->Port(port); }
  std::pair<uint8_t, platform::Error> ReadRegByte(uint8_t reg) override { return upper_->ReadRegByte(reg); }
  std::pair<int64_t, platform::Error> ReadRegBytes(uint8_t reg, std::span<uint8_t> buffer) override {
    return upper_->ReadRegBytes(reg, buffer);
  }
  platform::Error ResetAll() override { return upper_->ResetAll(); }
  int64_t Resolution() override { return upper_->Resolution(); }
  uint8_t Addr() override { return upper_->Addr(); }
  void SetAddr(uint8_t addr) override { upper_->SetAddr(addr); }
  platform::Error SetController(std::shared_ptr<I2CController> c) override {
    return upper_->SetController(std::move(c));
  }
  platform::Error SetDutyCycle(int64_t chn, int64_t on, int64_t off) override {
    return upper_->SetDutyCycle(chn, on, off);
  }
  platform::Error SetFreq(int64_t f) override { return upper_->SetFreq(f); }
  void SetLed0On(uint8_t reg) override { upper_->SetLed0On(reg); }
  void SetMode1(uint8_t reg) override { upper_->SetMode1(reg); }
  void SetPortCount(int64_t count) override { upper_->SetPortCount(count); }
  void SetPrescale(uint8_t reg) override { upper_->SetPrescale(reg); }
  platform::Error SetProperties(int64_t f, int64_t r, int64_t count, uint8_t led0, uint8_t m1, uint8_t pre,
                                float clock) override {
    return upper_->SetProperties(f, r, count, led0, m1, pre, clock);
  }
  void SetReferenceClockSpeed(float hz) override { upper_->SetReferenceClockSpeed(hz); }
  platform::Error SetResolution(int64_t r) override { return upper_->SetResolution(r); }
  platform::Error WriteRegByte(uint8_t reg, uint8_t value) override { return upper_->WriteRegByte(reg, value); }
  std::pair<int64_t, platform::Error> WriteRegBytes(uint8_t reg, std::span<const uint8_t> buffer) override {
    return upper_->WriteRegBytes(reg, buffer);
  }
  platform::Error writeProperties() override { return upper_->writeProperties(); }
};

// A new PCA9685 over a new modulator with the descriptor `d`, its properties
// set (nothing is written: there is no link yet). The error of setting them
// is returned instead of a model.
std::pair<std::shared_ptr<PCA9685>, platform::Error> NewPCA9685(base::Descriptor d);

// Applies the PCA9685 properties to an existing modulator (which programs the
// chip when it is linked and the process has not programmed it), marks the
// component extended and wraps it. The error is returned instead of a model.
std::pair<std::shared_ptr<PCA9685>, platform::Error> Extend(const std::shared_ptr<PWM>& pwm);

}  // namespace qx_sdk::components::pwm::pca9685
