// The PWM modulator ("pwm"): a connector device that drives a multi-channel
// PWM chip over one I2C connection. It programs the chip's prescaler once per
// process, writes each channel's on/off counts as one five-byte transfer,
// gives raw register access and hands out one port (PWMPort) per channel to
// the executor linked to it.
//
// Locking: `mu` guards the port table, the address and the stored properties
// while SetProperties or SetController programs the chip; the other
// properties are atomics read by the executors' worker threads without a
// lock. The I2C connection serialises the transfers themselves. The
// programming of the chip is process-wide (isFirstConn) and runs under one
// process-wide lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"
#include "qx_sdk/core/link/controller/controller.h"
#include "qx_sdk/core/link/linkable/linkable.h"
#include "qx_sdk/core/link/protocol/protocol.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::pwm {

using qxsdk_error::ErrorCode;

inline constexpr ErrorCode ErrCodeRatioOfResolutionAndFrequencyNotSupported = 212001;
inline constexpr ErrorCode ErrCodeNoConnectionControllerSpecified = 212002;
inline constexpr ErrorCode ErrCodeInvalidOnValue = 212003;
inline constexpr ErrorCode ErrCodeInvalidOffValue = 212004;
inline constexpr ErrorCode ErrCodePortIsAlreadyOccupied = 212005;
inline constexpr ErrorCode ErrCodeThereIsNoPortWithGivenIndex = 212006;
inline constexpr ErrorCode ErrCodeFrequencyNotSet = 212007;
inline constexpr ErrorCode ErrCodeResolutionNotSet = 212008;
inline constexpr ErrorCode ErrCodeCountOfPortsIsNotSet = 212009;
inline constexpr ErrorCode ErrCodeReferenceClockSpeedNotSet = 212010;
inline constexpr ErrorCode ErrCodeConnectionToControllerHasNotBeenEstablished = 212011;
inline constexpr ErrorCode ErrCodeI2cConnectionDoesNotExist = 212012;
inline constexpr ErrorCode ErrCodeIncorrectValueOfPulseInFractionOfWorkingRange = 212013;
inline constexpr ErrorCode ErrCodeMaximumPulseOfDeviceIsNotSet = 212014;
inline constexpr ErrorCode ErrCodeFrequencySettingForSpecificPortIsNotSupportedOnThisDevice = 212015;
inline constexpr ErrorCode ErrCodeFrequencyAcquisitionForSpecificPortIsNotSupportedOnThisDevice = 212016;

using I2CController = core::link::controller::I2CController;

// MODE1 values of the programming sequence.
inline constexpr uint8_t kMode1Restart = 0xA1;  // restart, auto-increment, all-call
inline constexpr uint8_t kMode1Sleep = 0x31;    // auto-increment, sleep, all-call
inline constexpr uint8_t kMode1Awake = 0x21;    // auto-increment, all-call

// Whether the chip still has to be programmed in this process. Shared by
// every modulator of the process; set again by a modulator's Destructor.
bool IsFirstConn();

class PWM;

// One channel of a modulator: the PWModController of the executor linked to it.
class PWMPort final : public core::link::controller::PWModController {
 public:
  PWMPort(std::weak_ptr<base::IComponent> owner, PWM* pwm, int64_t port) : owner(std::move(owner)), pwm(pwm), port(port) {}

  // The modulator's frequency and resolution (0 once it is gone).
  int64_t Freq() override;
  int64_t Port() override { return port; }
  // SetDutyCycle(0).
  platform::Error Reset() override;
  int64_t Resolution() override;
  // The modulator's SetDutyCycle(port, 0, duty); on success stores `duty`.
  platform::Error SetDutyCycle(int64_t duty) override;
  // A fraction 0..1 of the pulse range [min, max] as a duty count.
  platform::Error SetFraction(float f) override;
  void SetMaxPulse(float pulse) override { deviceMaxPulse.store(pulse); }
  void SetMinPulse(float pulse) override { deviceMinPulse.store(pulse); }

  int64_t GetDutyCycle() const { return dutyCycle.load(); }
  // The last on/off counts requested for this channel (stored before validation).
  std::pair<int64_t, int64_t> GetPortDutyCycle() const { return {on.load(), off.load()}; }
  bool IsTaken() const { return isTaken.load(); }
  // Always 212015: the chip has one frequency for all channels.
  platform::Error SetFreq(int64_t freq);
  // Always (0, 212016).
  std::pair<int64_t, platform::Error> GetFreq();

 private:
  friend class PWM;

  // The owning modulator, while it lives.
  std::shared_ptr<base::IComponent> lockOwner() const { return owner.lock(); }

  const std::weak_ptr<base::IComponent> owner;
  PWM* const pwm;
  const int64_t port;
  std::atomic<float> deviceMinPulse{0};
  std::atomic<float> deviceMaxPulse{0};
  std::atomic<int64_t> dutyCycle{0};
  std::atomic<bool> isTaken{false};
  std::atomic<int64_t> on{0};
  std::atomic<int64_t> off{0};
};

// The modulator as the API sees it.
class IComponentPWM : public virtual base::IBasicComponent {
 public:
  // Closes the I2C connection; 212012 when not linked.
  virtual platform::Error Close() = 0;
  virtual int64_t Freq() = 0;
  virtual std::pair<std::shared_ptr<core::link::controller::PWModController>, platform::Error> LinkToController(
      const std::shared_ptr<core::link::linkable::PWModLinkableDevice>& device, int64_t port) = 0;
  // The channel's port (created on first use), or nullptr for an index that
  // is no channel.
  virtual std::shared_ptr<PWMPort> Port(int64_t port) = 0;
  virtual std::pair<uint8_t, platform::Error> ReadRegByte(uint8_t reg) = 0;
  virtual std::pair<int64_t, platform::Error> ReadRegBytes(uint8_t reg, std::span<uint8_t> buffer) = 0;
  // Duty 0 on every channel, in order; stops at the first failure.
  virtual platform::Error ResetAll() = 0;
  virtual int64_t Resolution() = 0;
  virtual void SetAddr(uint8_t addr) = 0;
  virtual platform::Error SetController(std::shared_ptr<I2CController> c) = 0;
  virtual platform::Error SetDutyCycle(int64_t chn, int64_t on, int64_t off) = 0;
  virtual platform::Error SetFreq(int64_t freq) = 0;
  virtual void SetLed0On(uint8_t reg) = 0;
  virtual void SetMode1(uint8_t reg) = 0;
  virtual void SetPortCount(int64_t count) = 0;
  virtual void SetPrescale(uint8_t reg) = 0;
  virtual platform::Error SetProperties(int64_t freq, int64_t resolution, int64_t ports, uint8_t led0On,
                                        uint8_t mode1, uint8_t prescale, float referenceClockSpeed) = 0;
  virtual void SetReferenceClockSpeed(float hz) = 0;
  virtual platform::Error SetResolution(int64_t resolution) = 0;
  virtual platform::Error WriteRegByte(uint8_t reg, uint8_t value) = 0;
  virtual std::pair<int64_t, platform::Error> WriteRegBytes(uint8_t reg, std::span<const uint8_t> buffer) = 0;
  // The chip programming: MODE1 sequence and prescaler, once per process.
  virtual platform::Error writeProperties() = 0;
};

// The device-level modulator.
class PWM : public base::Level<base::Connector>,
            public virtual IComponentPWM,
            public core::link::linkable::I2CLinkableDevice,
            public core::link::protocol::PWMod {
 public:
  using Level::Level;

  platform::Error Close() override;
  // Sets isFirstConn again, resets every channel, closes the connection; the
  // first failure is returned.
  platform::Error Destructor() override;
  int64_t Freq() override { return freq.load(); }
  // Validates (212005 taken, 212006 no such channel) and takes the port, as one step.
  std::pair<std::shared_ptr<core::link::controller::PWModController>, platform::Error> LinkToController(
      const std::shared_ptr<core::link::linkable::PWModLinkableDevice>& device, int64_t port) override;
  std::shared_ptr<PWMPort> Port(int64_t port) override;
  std::pair<uint8_t, platform::Error> ReadRegByte(uint8_t reg) override;
  std::pair<int64_t, platform::Error> ReadRegBytes(uint8_t reg, std::span<uint8_t> buffer) override;
  platform::Error ResetAll() override;
  int64_t Resolution() override { return resolution.load(); }
  uint8_t Addr() override;
  void SetAddr(uint8_t addr) override;
  platform::Error SetController(std::shared_ptr<I2CController> c) override;
  // 212006 for a channel outside 0..portsCount-1 (nothing stored or sent);
  // stores on/off in the port, then 212002 unlinked, 212003/212004 counts
  // outside 0..resolution, else one five-byte write.
  platform::Error SetDutyCycle(int64_t chn, int64_t on, int64_t off) override;
  platform::Error SetFreq(int64_t freq) override;
  void SetLed0On(uint8_t reg) override { led0On.store(reg); }
  void SetMode1(uint8_t reg) override { mode1.store(reg); }
  void SetPortCount(int64_t count) override;
  void SetPrescale(uint8_t reg) override { prescale.store(reg); }
  platform::Error SetProperties(int64_t freq, int64_t resolution, int64_t ports, uint8_t led0On, uint8_t mode1,
                                uint8_t prescale, float referenceClockSpeed) override;
  void SetReferenceClockSpeed(float hz) override { referenceClockSpeed.store(hz); }
  platform::Error SetResolution(int64_t resolution) override;
  platform::Error WriteRegByte(uint8_t reg, uint8_t value) override;
  std::pair<int64_t, platform::Error> WriteRegBytes(uint8_t reg, std::span<const uint8_t> buffer) override;
  platform::Error writeProperties() override;

  int64_t PortsCount() const { return portsCount.load(); }
  float ReferenceClockSpeed() const { return referenceClockSpeed.load(); }

 private:
  // The register access check: 212007..212011.
  platform::Error isValid() const;
  std::shared_ptr<I2CController> linked() const { return controller.load(); }
  std::shared_ptr<PWMPort> portLocked(int64_t port);

  std::atomic<std::shared_ptr<I2CController>> controller;
  std::atomic<int64_t> portsCount{0};
  std::map<int64_t, std::shared_ptr<PWMPort>> ports;  // guarded by mu
  std::atomic<int64_t> resolution{0};
  std::atomic<int64_t> freq{0};
  std::atomic<uint8_t> led0On{0};
  uint8_t addr = 0;     // guarded by mu
  std::atomic<uint8_t> mode1{0};
  std::atomic<uint8_t> prescale{0};
  std::atomic<float> referenceClockSpeed{0};
  std::mutex mu;
};

// A new device-level modulator over a new connector group with the descriptor `d`.
std::shared_ptr<PWM> NewPWM(base::Descriptor d);

}  // namespace qx_sdk::components::pwm
