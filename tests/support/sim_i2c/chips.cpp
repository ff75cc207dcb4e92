/*
 * Models three I2C chips as register arrays or port latches that react to whole bus messages. The
 * base class's public methods take the shared lock and then call the virtual ...Locked hooks,
 * which assume it is held; OnWrite and OnRead run under the same lock. On the two chips with
 * registers, a write message first sets pointer_, which stays in place for a later read message.
 * Bus writes go through each chip's own rules, while SetRegister stores straight into the model.
 */
#include "tests/support/sim_i2c/chips.h"

#include <algorithm>
#include <cstdlib>

namespace tests::sim {

std::string_view ChipTypeName(ChipType type) {
  switch (type) {
    case ChipType::kPca9685:
      return "pca9685";
    case ChipType::kIna219:
      return "ina219";
    case ChipType::kPcf8574:
      return "pcf8574";
  }
  return "unknown";
}

void Chip::SetFailure(int error) {
  auto lock = Lock();
  failure_ = error;
}

int Chip::Failure() const {
  auto lock = Lock();
  return failure_;
}

unsigned Chip::Register(unsigned reg) const {
  auto lock = Lock();
  return RegisterLocked(reg);
}

void Chip::SetRegister(unsigned reg, unsigned value) {
  auto lock = Lock();
  SetRegisterLocked(reg, value);
}

void Chip::Reset() {
  auto lock = Lock();
  ResetLocked();
}

// The common fields go in first and StateLocked appends the chip's own; ordered_json keeps that
// order in the output.
nlohmann::ordered_json Chip::State() const {
  auto lock = Lock();
  nlohmann::ordered_json out;
  out["type"] = TypeName();
  out["bus"] = bus_number_;
  out["address"] = address_;
  out["failure"] = failure_;
  StateLocked(out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// PCA9685

namespace {

constexpr uint8_t kLastLedRegister = 0x45;  // LED15_OFF_H
constexpr uint8_t kAllLedOffH = 0xFD;
constexpr uint8_t kTestMode = 0xFF;

bool IsLedHighByte(uint8_t reg) {
  // LEDn_ON_H and LEDn_OFF_H sit at offsets 1 and 3 of each four-register channel block.
  return ((reg - Pca9685::kLed0OnL) & 1) == 1;
}

}  // namespace

Pca9685::Pca9685(uint8_t address, int bus_number, std::recursive_mutex* mu)
    : Chip(ChipType::kPca9685, address, bus_number, mu) {
  // During construction a virtual call resolves to this class's own override, so the power-on
  // values are in place before anyone can use the chip.
  ResetLocked();
}

void Pca9685::ResetLocked() {
  regs_.fill(0);
  regs_[kMode1] = kMode1Sleep | kMode1AllCall;
  regs_[kMode2] = 0x04;  // OUTDRV: totem pole
  regs_[0x02] = 0xE2;    // SUBADR1..3, ALLCALLADR
  regs_[0x03] = 0xE4;
  regs_[0x04] = 0xE8;
  regs_[0x05] = 0xE0;
  // OFF_H is the fourth byte of each block: 0x09 for channel 0, 0x45 for channel 15. Its 0x10
  // becomes bit 12 of Channel::off, which is kFullBit.
  for (int n = 0; n < kChannels; ++n) regs_[kLed0OnL + 4 * n + 3] = 0x10;  // full off
  regs_[kPreScale] = 0x1E;                                                  // 200 Hz
  pointer_ = 0;
}

// Moves the pointer on by one register after each byte. With auto-increment off it stays put, so
// the bytes of a longer write all land on the same register and the last one wins.
void Pca9685::Advance() {
  if ((regs_[kMode1] & kMode1AutoIncrement) == 0) return;
  if (pointer_ <= kLastLedRegister) {
    pointer_ = pointer_ == kLastLedRegister ? 0 : pointer_ + 1;
  } else if (pointer_ >= kAllLedOnL && pointer_ <= kAllLedOffH) {
    pointer_ = pointer_ == kAllLedOffH ? kAllLedOnL : pointer_ + 1;
  } else {
    // The cast makes 0xFF wrap to 0x00.
    pointer_ = static_cast<uint8_t>(pointer_ + 1);
  }
}

// What the bus sees, as opposed to RegisterLocked, which returns the stored byte for any register.
uint8_t Pca9685::ReadRegister(uint8_t reg) const {
  if (reg > kLastLedRegister && reg < kPreScale) return 0;  // reserved and write-only ALL_LED
  if (reg == kTestMode) return 0;
  return regs_[reg];
}

void Pca9685::WriteRegister(uint8_t reg, uint8_t value) {
  if (reg == kMode1) {
    const uint8_t old = regs_[kMode1];
    // RESTART is never copied from the written value; it is carried over from the old one, cleared
    // by a written 1, and set when sleep begins with a channel active. For example, with 0x21
    // stored and one channel at off = 0x0199, writing 0x31 stores 0xB1; writing 0x21 then leaves
    // 0xA1, and writing 0xA1 ends at 0x21.
    bool restart = (old & kMode1Restart) != 0;
    if (value & kMode1Restart) restart = false;  // writing 1 clears it
    const bool entering_sleep = !(old & kMode1Sleep) && (value & kMode1Sleep);
    if (entering_sleep) {
      // The chip remembers that it was driving outputs when it was put to sleep.
      for (int n = 0; n < kChannels && !restart; ++n) {
        const Channel c{static_cast<uint16_t>(regs_[kLed0OnL + 4 * n] | regs_[kLed0OnL + 4 * n + 1] << 8),
                        static_cast<uint16_t>(regs_[kLed0OnL + 4 * n + 2] | regs_[kLed0OnL + 4 * n + 3] << 8)};
        // A channel counts as driving unless it is full off without being full on. Straight after
        // a reset every channel is full off, so going to sleep then would not set RESTART.
        if ((c.off & kFullBit) == 0 || (c.on & kFullBit) != 0) restart = true;
      }
    }
    regs_[kMode1] = static_cast<uint8_t>((value & ~kMode1Restart) | (restart ? kMode1Restart : 0));
  } else if (reg == kMode2) {
    regs_[kMode2] = value & 0x1F;
  } else if (reg < kLed0OnL) {
    regs_[reg] = value;
  } else if (reg <= kLastLedRegister) {
    // High bytes keep five bits: count bits 8 to 11 and the full on/off bit 12.
    regs_[reg] = IsLedHighByte(reg) ? (value & 0x1F) : value;
  } else if (reg >= kAllLedOnL && reg <= kAllLedOffH) {
    const int offset = reg - kAllLedOnL;
    const uint8_t v = (offset & 1) ? (value & 0x1F) : value;
    // The value goes into the channel blocks and not into the ALL_LED slots. A write to 0xFB has
    // offset 1 and so sets ON_H of all channels.
    for (int n = 0; n < kChannels; ++n) regs_[kLed0OnL + 4 * n + offset] = v;
  } else if (reg == kPreScale) {
    // Dropped silently while the chip is awake; values below 3 are raised to 3.
    if (regs_[kMode1] & kMode1Sleep) regs_[kPreScale] = std::max<uint8_t>(value, 3);
  }
  // Reserved registers and the test mode register take nothing.
}

void Pca9685::OnWrite(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  pointer_ = bytes[0];
  for (size_t i = 1; i < bytes.size(); ++i) {
    WriteRegister(pointer_, bytes[i]);
    // Runs after the write so that a new MODE1 value counts at once: the message 00 20 04 turns
    // auto-increment on and then puts 0x04 into MODE2.
    Advance();
  }
}

void Pca9685::OnRead(std::span<uint8_t> out) {
  for (auto& b : out) {
    b = ReadRegister(pointer_);
    Advance();
  }
}

unsigned Pca9685::RegisterLocked(unsigned reg) const { return reg < regs_.size() ? regs_[reg] : 0; }

void Pca9685::SetRegisterLocked(unsigned reg, unsigned value) {
  if (reg < regs_.size()) regs_[reg] = static_cast<uint8_t>(value);
}

// Both halves are read under one lock, so a transfer cannot change the channel in between. Low
// byte 0x99 and high byte 0x01 give 0x0199, or 409. An n out of range returns a zeroed Channel.
Pca9685::Channel Pca9685::ChannelAt(int n) const {
  if (n < 0 || n >= kChannels) return {};
  auto lock = Lock();
  const int base = kLed0OnL + 4 * n;
  return Channel{static_cast<uint16_t>(regs_[base] | regs_[base + 1] << 8),
                 static_cast<uint16_t>(regs_[base + 2] | regs_[base + 3] << 8)};
}

uint8_t Pca9685::Pointer() const {
  auto lock = Lock();
  return pointer_;
}

std::array<uint8_t, 256> Pca9685::Registers() const {
  auto lock = Lock();
  return regs_;
}

void Pca9685::StateLocked(nlohmann::ordered_json& out) const {
  out["mode1"] = regs_[kMode1];
  out["mode2"] = regs_[kMode2];
  out["prescale"] = regs_[kPreScale];
  out["pointer"] = pointer_;
  auto channels = nlohmann::ordered_json::array();
  for (int n = 0; n < kChannels; ++n) {
    const int base = kLed0OnL + 4 * n;
    channels.push_back({{"on", regs_[base] | regs_[base + 1] << 8}, {"off", regs_[base + 2] | regs_[base + 3] << 8}});
  }
  out["channels"] = std::move(channels);
  out["registers"] = regs_;
}

// ---------------------------------------------------------------------------------------------
// INA219

Ina219::Ina219(uint8_t address, int bus_number, std::recursive_mutex* mu)
    : Chip(ChipType::kIna219, address, bus_number, mu) {
  ResetLocked();
}

// Also drops the overrides made with SetRegister, so current and power are computed again.
void Ina219::ResetLocked() {
  regs_.fill(0);
  regs_[kConfig] = kConfigDefault;
  current_set_ = false;
  power_set_ = false;
  pointer_ = 0;
}

// Computes current and power on demand, so they follow later changes to shunt, bus and
// calibration. With shunt 1000, calibration 4096 and bus register 24000, current is 1000 * 4096 /
// 4096 = 1000 and power is 1000 * (24000 >> 3) / 5000 = 600.
unsigned Ina219::RegisterLocked(unsigned reg) const {
  if (reg >= regs_.size()) return 0;
  const uint16_t cal = regs_[kCalibration];
  const auto current = [&]() -> int32_t {
    if (current_set_) return static_cast<int16_t>(regs_[kCurrent]);
    if (cal == 0) return 0;
    // The shunt value is signed. The product still fits in 32 bits at the extremes: -32768 * 65535
    // is just above the int32_t minimum.
    return static_cast<int16_t>(regs_[kShuntVoltage]) * static_cast<int32_t>(cal) / 4096;
  };
  if (reg == kCurrent) return static_cast<uint16_t>(current());
  if (reg == kPower && !power_set_) {
    // Zero calibration gives zero power even when current has been overridden.
    if (cal == 0) return 0;
    const int64_t bus = regs_[kBusVoltage] >> 3;
    return static_cast<uint16_t>(std::min<int64_t>(std::abs(current()) * bus / 5000, 0xFFFF));
  }
  return regs_[reg];
}

void Ina219::SetRegisterLocked(unsigned reg, unsigned value) {
  if (reg >= regs_.size()) return;
  regs_[reg] = static_cast<uint16_t>(value);
  // The flag is set whatever the value, so storing 0 pins the register at 0 until a reset.
  if (reg == kCurrent) current_set_ = true;
  if (reg == kPower) power_set_ = true;
}

void Ina219::OnWrite(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  pointer_ = bytes[0];
  // One or two bytes only move the pointer. Bytes after the third are ignored.
  if (bytes.size() < 3) return;
  const uint16_t value = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
  if (pointer_ == kConfig) {
    // The written value is not stored in this case; configuration goes back to kConfigDefault.
    if (value & 0x8000) {
      ResetLocked();
      pointer_ = kConfig;
    } else {
      regs_[kConfig] = value;
    }
  } else if (pointer_ == kCalibration) {
    regs_[kCalibration] = value & 0xFFFE;  // bit 0 is not implemented by the chip
  }
}

void Ina219::OnRead(std::span<uint8_t> out) {
  // Fetched once, so all bytes of a read come from the same value. The pointer does not move, and
  // every read message starts with the high byte.
  const auto value = static_cast<uint16_t>(RegisterLocked(pointer_));
  for (size_t i = 0; i < out.size(); ++i) out[i] = (i % 2 == 0) ? static_cast<uint8_t>(value >> 8) : static_cast<uint8_t>(value);
}

uint8_t Ina219::Pointer() const {
  auto lock = Lock();
  return pointer_;
}

// Goes through RegisterLocked rather than regs_, so the dump shows the computed current and power.
void Ina219::StateLocked(nlohmann::ordered_json& out) const {
  out["pointer"] = pointer_;
  out["registers"] = {{"config", RegisterLocked(kConfig)},   {"shunt_voltage", RegisterLocked(kShuntVoltage)},
                      {"bus_voltage", RegisterLocked(kBusVoltage)}, {"power", RegisterLocked(kPower)},
                      {"current", RegisterLocked(kCurrent)},  {"calibration", RegisterLocked(kCalibration)}};
}

// ---------------------------------------------------------------------------------------------
// PCF8574

Pcf8574::Pcf8574(uint8_t address, int bus_number, std::recursive_mutex* mu)
    : Chip(ChipType::kPcf8574, address, bus_number, mu) {}

// The input levels set by a test return to all high as well.
void Pcf8574::ResetLocked() {
  latch_ = 0xFF;
  inputs_ = 0xFF;
}

void Pcf8574::OnWrite(std::span<const uint8_t> bytes) {
  // Only the last byte of a message remains visible; earlier ones are overwritten at once.
  if (!bytes.empty()) latch_ = bytes.back();
}

// Latch 0xF0 with inputs 0x3C reads as 0x30, repeated for the length of the read.
void Pcf8574::OnRead(std::span<uint8_t> out) { std::fill(out.begin(), out.end(), static_cast<uint8_t>(latch_ & inputs_)); }

unsigned Pcf8574::RegisterLocked(unsigned reg) const {
  if (reg == kLatchRegister) return latch_;
  if (reg == kInputsRegister) return inputs_;
  return 0;
}

void Pcf8574::SetRegisterLocked(unsigned reg, unsigned value) {
  if (reg == kLatchRegister) latch_ = static_cast<uint8_t>(value);
  if (reg == kInputsRegister) inputs_ = static_cast<uint8_t>(value);
}

uint8_t Pcf8574::Pins() const {
  auto lock = Lock();
  return latch_ & inputs_;
}

void Pcf8574::StateLocked(nlohmann::ordered_json& out) const {
  out["latch"] = latch_;
  out["inputs"] = inputs_;
  out["pins"] = latch_ & inputs_;
}

}  // namespace tests::sim
