/*
 * Turns pulse fractions and duty counts into channel writes for a PWM chip on I2C, and programs
 * the chip's prescaler. A PWMPort scales its value and passes it to PWM::SetDutyCycle, which
 * checks it and writes through the linked controller. Linking or changing properties leads to
 * writeProperties, which programs the chip only while the process-wide isFirstConn flag is set;
 * Destructor sets that flag again. mu guards the port map and the address, while the numeric
 * settings are read without it. The port count and controller must be set before a channel write
 * can succeed.
 */
#include "qx_sdk/components/pwm/pwm.h"

#include <array>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "qx_sdk/components/connector/i2c_adapter/i2c_adapter.h"

namespace qx_sdk::components::pwm {

namespace qe = qx_sdk::qxsdk_error;
using core::link::controller::PWModController;

namespace {

// True while the chip still has to be programmed in this process.
std::atomic<bool> isFirstConn{true};
// One programming at a time in the process: the flag is cleared only once a
// programming has succeeded, so the sequence itself must not run twice at once.
std::mutex programMu;

// How long the oscillator is given after every programming request.
constexpr auto kSettle = std::chrono::milliseconds(5);

platform::Error err(ErrorCode code, const char* text) { return qe::New(code, text); }

platform::Error noSuchPort() {
  return err(ErrCodeThereIsNoPortWithGivenIndex, "There is no port with the given index");
}

// Go-like conversion of a duty value to an integer: values without an int64
// form come out negative, so the channel write refuses them.
int64_t truncToInt(float v) {
  // Converting a float outside the int64 range is undefined in C++, so NaN, infinities and
  // magnitudes near 2^63 are caught first.
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18f) return -1;
  return static_cast<int64_t>(v);
}

}  // namespace

// One flag serves the whole process, not one per modulator.
bool IsFirstConn() { return isFirstConn.load(); }

// ---- PWMPort ----

int64_t PWMPort::Freq() {
  // The handle is kept until the call returns, because the modulator is reached through a plain
  // pointer; without an owner the answer is 0.
  auto o = lockOwner();
  return o ? pwm->Freq() : 0;
}

int64_t PWMPort::Resolution() {
  auto o = lockOwner();
  return o ? pwm->Resolution() : 0;
}

platform::Error PWMPort::Reset() { return SetDutyCycle(0); }

// The duty is a raw count with the on edge at 0. It is remembered only after the chip write
// succeeded, so dutyCycle keeps the previous value on failure.
platform::Error PWMPort::SetDutyCycle(int64_t duty) {
  auto o = lockOwner();
  if (!o) return err(ErrCodeNoConnectionControllerSpecified, "no connection controller specified");
  if (auto e = pwm->SetDutyCycle(port, 0, duty)) return e;
  dutyCycle.store(duty);
  return {};
}

platform::Error PWMPort::SetFraction(float f) {
  // NaN is no fraction either.
  if (!(f >= 0 && f <= 1)) {
    return err(ErrCodeIncorrectValueOfPulseInFractionOfWorkingRange,
               "Incorrect value of the pulse in a fraction of the working range");
  }
  const float maxPulse = deviceMaxPulse.load();
  // Zero means that no maximum was set; without it the range has no upper end to scale to.
  if (maxPulse == 0) return err(ErrCodeMaximumPulseOfDeviceIsNotSet, "the maximum pulse of the device is not set");
  auto o = lockOwner();
  if (!o) return err(ErrCodeNoConnectionControllerSpecified, "no connection controller specified");
  // 32-bit arithmetic throughout: the pulse as a 16-bit duty of the period,
  // brought to the chip's 12-bit count.
  const float F = static_cast<float>(pwm->Freq());
  // Pulses are in microseconds, so pulse times frequency over 1000000 is the share of the period.
  // At 64 Hz, 415 gives 0.02656, or about 1740.6 of 65535.
  const float minDuty = deviceMinPulse.load() * F / 1000000.0f * 65535.0f;
  const float maxDuty = F * maxPulse / 1000000.0f * 65535.0f;
  const float value = minDuty + (maxDuty - minDuty) * f;
  int64_t duty = truncToInt(value);
  // Brings 16 bits down to 12: 1740 becomes 1741 >> 4 = 108. Negative values skip this step, since
  // -1 would turn into 0 and pass as a valid duty instead of being refused by the channel write.
  if (duty >= 0) duty = (duty + 1) >> 4;
  if (auto e = pwm->SetDutyCycle(port, 0, duty)) return e;
  dutyCycle.store(duty);
  return {};
}

platform::Error PWMPort::SetFreq(int64_t) {
  return err(ErrCodeFrequencySettingForSpecificPortIsNotSupportedOnThisDevice,
             "Frequency setting for a specific port is not supported on this device");
}

std::pair<int64_t, platform::Error> PWMPort::GetFreq() {
  return {0, err(ErrCodeFrequencyAcquisitionForSpecificPortIsNotSupportedOnThisDevice,
                 "Frequency acquisition for a specific port is not supported on this device")};
}

// ---- PWM ----

std::shared_ptr<PWM> NewPWM(base::Descriptor d) {
  return std::make_shared<PWM>(std::make_shared<base::Connector>(base::BasicComponent::New(d)));
}

platform::Error PWM::Close() {
  auto c = linked();
  if (!c) return err(ErrCodeI2cConnectionDoesNotExist, "I2c connection does not exist");
  return c->Close();
}

// The order matters: the channels are set to 0 through the connection, so it can be closed only
// afterwards. The flag is set first, so the next link programs the chip even if a later step
// fails.
platform::Error PWM::Destructor() {
  isFirstConn.store(true);
  if (auto e = ResetAll()) return e;
  if (auto e = Close()) return e;
  return upper_->Destructor();
}

// Call with mu held. Ports are created on first use and then reused, so callers share one object
// per channel. An existing port is found before the range check and is therefore still returned
// after the port count was lowered.
std::shared_ptr<PWMPort> PWM::portLocked(int64_t port) {
  auto it = ports.find(port);
  if (it != ports.end()) return it->second;
  if (port < 0 || port >= portsCount.load()) return nullptr;
  // The port gets a weak reference to the modulator, because the modulator's map already owns the
  // port and a shared one would form a cycle.
  auto p = std::make_shared<PWMPort>(weak_from_this(), this, port);
  ports.emplace(port, p);
  return p;
}

std::shared_ptr<PWMPort> PWM::Port(int64_t port) {
  std::lock_guard lock(mu);
  return portLocked(port);
}

std::pair<std::shared_ptr<PWModController>, platform::Error> PWM::LinkToController(
    const std::shared_ptr<core::link::linkable::PWModLinkableDevice>&, int64_t port) {
  // Validation and taking are one step, so two links never share a channel.
  std::lock_guard lock(mu);
  // Looks only at existing ports, since one never created cannot be taken. A taken port reports
  // occupied even if its index now lies outside the count.
  if (auto it = ports.find(port); it != ports.end() && it->second->IsTaken()) {
    return {nullptr, err(ErrCodePortIsAlreadyOccupied, "Port is already occupied")};
  }
  if (port < 0 || port >= portsCount.load()) return {nullptr, noSuchPort()};
  // Uses portLocked because mu is already held here; Port would lock it a second time.
  auto p = portLocked(port);
  p->isTaken.store(true);
  return {p, {}};
}

// The first missing setting decides the error, and the connection is checked last. It takes no
// lock, so it can run from SetController and SetProperties, which hold mu.
platform::Error PWM::isValid() const {
  if (freq.load() == 0) return err(ErrCodeFrequencyNotSet, "Frequency not set");
  if (resolution.load() == 0) return err(ErrCodeResolutionNotSet, "Resolution not set");
  if (portsCount.load() == 0) return err(ErrCodeCountOfPortsIsNotSet, "The count of ports is not set");
  if (referenceClockSpeed.load() == 0) return err(ErrCodeReferenceClockSpeedNotSet, "Reference clock speed not set");
  if (!linked()) {
    return err(ErrCodeConnectionToControllerHasNotBeenEstablished,
               "The connection to the controller has not been established");
  }
  return {};
}

platform::Error PWM::WriteRegByte(uint8_t reg, uint8_t value) {
  if (auto e = isValid()) return e;
  // Register number and value travel in one transfer, as the chip takes the first byte as the
  // register to write.
  const std::array<uint8_t, 2> frame{reg, value};
  auto [n, e] = linked()->WriteBytes(frame);
  return e;
}

std::pair<uint8_t, platform::Error> PWM::ReadRegByte(uint8_t reg) {
  if (auto e = isValid()) return {0, e};
  auto c = linked();
  const std::array<uint8_t, 1> pointer{reg};
  // Pointer and read as one exchange, so no other transfer moves the pointer.
  if (auto rr = std::dynamic_pointer_cast<connector::i2c_adapter::I2CRegisterReader>(c)) {
    return rr->WriteReadByte(pointer);
  }
  // Controllers without the combined exchange get two separate transfers: the register number
  // first, then the read.
  if (auto [n, e] = c->WriteBytes(pointer); e) return {0, e};
  return c->ReadByte();
}

std::pair<int64_t, platform::Error> PWM::ReadRegBytes(uint8_t reg, std::span<uint8_t> buffer) {
  if (auto e = isValid()) return {0, e};
  auto c = linked();
  const std::array<uint8_t, 1> pointer{reg};
  if (auto rr = std::dynamic_pointer_cast<connector::i2c_adapter::I2CRegisterReader>(c)) {
    return rr->WriteReadBytes(pointer, buffer);
  }
  if (auto [n, e] = c->WriteBytes(pointer); e) return {0, e};
  return c->ReadBytes(buffer);
}

std::pair<int64_t, platform::Error> PWM::WriteRegBytes(uint8_t reg, std::span<const uint8_t> buffer) {
  if (auto e = isValid()) return {0, e};
  std::vector<uint8_t> frame;
  frame.reserve(buffer.size() + 1);
  // The register byte leads the frame, so the returned count is lowered by one to cover the
  // caller's data only.
  frame.push_back(reg);
  frame.insert(frame.end(), buffer.begin(), buffer.end());
  auto [n, e] = linked()->WriteBytes(frame);
  return {n - 1, e};
}

// Stops at the first failing port, leaving later ones as they were. mu is not held here because
// both Port and the channel write take it.
platform::Error PWM::ResetAll() {
  const int64_t count = portsCount.load();
  for (int64_t i = 0; i < count; ++i) {
    auto p = Port(i);
    if (!p) return noSuchPort();
    if (auto e = p->SetDutyCycle(0)) return e;
  }
  return {};
}

uint8_t PWM::Addr() {
  std::lock_guard lock(mu);
  return addr;
}

void PWM::SetAddr(uint8_t a) {
  std::lock_guard lock(mu);
  addr = a;
}

void PWM::SetPortCount(int64_t count) {
  std::lock_guard lock(mu);
  portsCount.store(count);
}

platform::Error PWM::SetController(std::shared_ptr<I2CController> c) {
  std::lock_guard lock(mu);
  // Stored before programming because writeProperties reaches the chip through linked(). The link
  // therefore stays in place when programming fails, and the error still goes back to the caller.
  controller.store(std::move(c));
  // Without resolution and frequency no prescaler can be computed, so a modulator linked early
  // waits for those settings.
  if (resolution.load() > 0 && freq.load() > 0) return writeProperties();
  return {};
}

// Programs at once only when linked and the resolution is known. If the process has already
// programmed the chip, the ratio is still checked but nothing is sent.
platform::Error PWM::SetFreq(int64_t f) {
  freq.store(f);
  if (linked() && resolution.load() > 0) return writeProperties();
  return {};
}

platform::Error PWM::SetResolution(int64_t r) {
  resolution.store(r);
  if (linked() && freq.load() > 0) return writeProperties();
  return {};
}

platform::Error PWM::SetProperties(int64_t f, int64_t r, int64_t count, uint8_t led0, uint8_t m1, uint8_t pre,
                                   float clock) {
  std::lock_guard lock(mu);
  // The values are stored before the link is tested, because writeProperties and the validity
  // check inside its register writes read them back from these fields.
  freq.store(f);
  resolution.store(r);
  portsCount.store(count);
  led0On.store(led0);
  mode1.store(m1);
  prescale.store(pre);
  referenceClockSpeed.store(clock);
  if (linked()) return writeProperties();
  return {};
}

// Must not be called with mu held, since Port locks it. The on and off values are counts from 0 to
// the resolution inclusive; with 4096 steps, 4096 itself is accepted.
platform::Error PWM::SetDutyCycle(int64_t chn, int64_t on, int64_t off) {
  // Only 0..portsCount-1 are channels: anything else would address another
  // register of the chip.
  if (chn < 0 || chn >= portsCount.load()) return noSuchPort();
  if (auto p = Port(chn)) p->on.store(on);
  if (auto p = Port(chn)) p->off.store(off);
  auto c = linked();
  if (!c) return err(ErrCodeNoConnectionControllerSpecified, "no connection controller specified");
  const int64_t res = resolution.load();
  if (on < 0 || on > res) return err(ErrCodeInvalidOnValue, "invalid [on] value");
  if (off < 0 || off > res) return err(ErrCodeInvalidOffValue, "invalid [off] value");
  // Each channel has four registers, low byte before high, starting at led0On. With led0On at 6,
  // channel 3 starts at 18 (0x12), and an off value of 2000 (0x07D0) is sent as D0 07. One
  // transfer carries both edges.
  const std::array<uint8_t, 5> frame{
      static_cast<uint8_t>(led0On.load() + 4 * chn),
      static_cast<uint8_t>(on & 0xFF),
      static_cast<uint8_t>((on >> 8) & 0xFF),
      static_cast<uint8_t>(off & 0xFF),
      static_cast<uint8_t>((off >> 8) & 0xFF),
  };
  auto [n, e] = c->WriteBytes(frame);
  return e;
}

// Takes no mu, because SetController and SetProperties call it while holding that lock.
platform::Error PWM::writeProperties() {
  int64_t product = 0;
  // The overflow test comes before the division, and rejecting products of 0 or less rules out
  // dividing by zero.
  if (__builtin_mul_overflow(resolution.load(), freq.load(), &product) || product <= 0) {
    return err(ErrCodeRatioOfResolutionAndFrequencyNotSupported, "This ratio of resolution and frequency is not supported");
  }
  // Adding 0.5 makes the later cut to an integer round to nearest. With a 25 MHz clock, 4096 steps
  // and 64 Hz, 25000000 / 262144 + 0.5 is about 95.87, so 95 is written.
  const float prescaleVal = referenceClockSpeed.load() / static_cast<float>(product) + 0.5f;
  // Below 3 the chip refuses the value; above 255 it does not fit the register
  // and a truncated value would give another frequency.
  if (!(prescaleVal >= 3) || prescaleVal >= 256) {
    return err(ErrCodeRatioOfResolutionAndFrequencyNotSupported, "This ratio of resolution and frequency is not supported");
  }
  {
    std::lock_guard lock(programMu);
    // Tested under programMu, so a second caller waiting for the lock sees the cleared flag and
    // skips the sequence.
    if (isFirstConn.load()) {
      const uint8_t m1 = mode1.load();
      if (auto e = WriteRegByte(m1, kMode1Restart)) return e;
      // The value read is not used; only a failed read matters, and it ends the sequence.
      if (auto [v, e] = ReadRegByte(m1); e) return e;
      // The chip accepts a new prescaler only while its oscillator sleeps, so the prescaler write
      // has to stand between sleep and wake-up.
      if (auto e = WriteRegByte(m1, kMode1Sleep)) return e;
      if (auto e = WriteRegByte(prescale.load(), static_cast<uint8_t>(static_cast<int>(prescaleVal)))) return e;
      if (auto e = WriteRegByte(m1, kMode1Awake)) return e;
      // Cleared only now: a failed programming is tried again by the next link.
      isFirstConn.store(false);
    }
  }
  // Waits after programMu is released, so another caller can enter meanwhile. The wait also
  // happens when nothing was sent.
  std::this_thread::sleep_for(kSettle);
  return {};
}

}  // namespace qx_sdk::components::pwm
