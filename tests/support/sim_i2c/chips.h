// Register models of the I2C chips the arm carries: PCA9685 PWM driver, INA219 power monitor and
// PCF8574T port expander. A model sees the bus as the chip does: a write message is a byte stream
// (register pointer first where the chip has one), a read message returns bytes from the current
// pointer. Models live inside a Testbed (sim_i2c.h), which serialises the handler's transfers and
// the tests' accessors with one lock; every public method here is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tests::sim {

enum class ChipType : uint8_t { kPca9685, kIna219, kPcf8574 };

// "pca9685", "ina219", "pcf8574".
std::string_view ChipTypeName(ChipType type);

class Bus;

class Chip {
 public:
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;
  virtual ~Chip() = default;

  ChipType Type() const { return type_; }
  std::string_view TypeName() const { return ChipTypeName(type_); }
  uint8_t Address() const { return address_; }
  int BusNumber() const { return bus_number_; }

  // Makes every transfer addressed to this chip fail with the errno `error` (ENXIO: the chip
  // stops acknowledging; EIO, ETIMEDOUT: a bus fault) until called again with 0. Failed
  // transfers leave the model untouched and are logged with their error.
  void SetFailure(int error);
  int Failure() const;

  // Raw register access that bypasses the chip's write rules (read-only bits, PRE_SCALE guarded
  // by SLEEP, ...): for setting up a state or reading one back. Register numbers and widths are
  // the chip's own (8-bit for the PCA9685, 16-bit for the INA219; the PCF8574 has 0 = output
  // latch, 1 = input levels). Unknown registers read 0 and ignore writes.
  unsigned Register(unsigned reg) const;
  void SetRegister(unsigned reg, unsigned value);

  // Back to the power-on state (the failure setting is kept).
  void Reset();

  // The chip's state as JSON (type, address and the chip's registers), for dumps.
  nlohmann::ordered_json State() const;

 protected:
  Chip(ChipType type, uint8_t address, int bus_number, std::recursive_mutex* mu)
      : type_(type), address_(address), bus_number_(bus_number), mu_(mu) {}

  std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock(*mu_); }

  // Called by the bus with the lock held, for a transfer that reached the chip.
  virtual void OnWrite(std::span<const uint8_t> bytes) = 0;
  virtual void OnRead(std::span<uint8_t> out) = 0;
  virtual unsigned RegisterLocked(unsigned reg) const = 0;
  virtual void SetRegisterLocked(unsigned reg, unsigned value) = 0;
  virtual void ResetLocked() = 0;
  virtual void StateLocked(nlohmann::ordered_json& out) const = 0;

 private:
  friend class Bus;

  const ChipType type_;
  const uint8_t address_;
  const int bus_number_;
  std::recursive_mutex* const mu_;
  int failure_ = 0;
};

// PCA9685: 256 register slots with the chip's map. The first byte of a write sets the register
// pointer; further bytes and all read bytes go to the pointer, which advances after each byte
// when MODE1.AI is set (0x00..0x45 wraps to 0x00, 0xFA..0xFD wraps to 0xFA). PRE_SCALE takes a
// write only while MODE1.SLEEP is set (and never below 3); ALL_LED writes go to every channel and
// read back 0; reserved registers read 0; MODE1.RESTART is cleared by writing 1 and set when SLEEP
// is entered.
class Pca9685 final : public Chip {
 public:
  static constexpr uint8_t kMode1 = 0x00;
  static constexpr uint8_t kMode2 = 0x01;
  static constexpr uint8_t kLed0OnL = 0x06;
  static constexpr uint8_t kAllLedOnL = 0xFA;
  static constexpr uint8_t kPreScale = 0xFE;
  static constexpr uint8_t kMode1Restart = 0x80;
  static constexpr uint8_t kMode1AutoIncrement = 0x20;
  static constexpr uint8_t kMode1Sleep = 0x10;
  static constexpr uint8_t kMode1AllCall = 0x01;
  static constexpr int kChannels = 16;
  static constexpr uint16_t kFullBit = 0x1000;  // bit 4 of LEDn_ON_H / LEDn_OFF_H

  struct Channel {
    uint16_t on = 0;   // LEDn_ON_H:LEDn_ON_L, bit 12 = full on
    uint16_t off = 0;  // LEDn_OFF_H:LEDn_OFF_L, bit 12 = full off
    bool operator==(const Channel&) const = default;
  };

  Pca9685(uint8_t address, int bus_number, std::recursive_mutex* mu);

  Channel ChannelAt(int n) const;  // n in 0..15
  uint8_t Mode1() const { return static_cast<uint8_t>(Register(kMode1)); }
  uint8_t Mode2() const { return static_cast<uint8_t>(Register(kMode2)); }
  uint8_t PreScale() const { return static_cast<uint8_t>(Register(kPreScale)); }
  uint8_t Pointer() const;
  std::array<uint8_t, 256> Registers() const;

 private:
  void OnWrite(std::span<const uint8_t> bytes) override;
  void OnRead(std::span<uint8_t> out) override;
  unsigned RegisterLocked(unsigned reg) const override;
  void SetRegisterLocked(unsigned reg, unsigned value) override;
  void ResetLocked() override;
  void StateLocked(nlohmann::ordered_json& out) const override;

  void WriteRegister(uint8_t reg, uint8_t value);
  uint8_t ReadRegister(uint8_t reg) const;
  void Advance();

  std::array<uint8_t, 256> regs_{};
  uint8_t pointer_ = 0;
};

// INA219: six 16-bit registers sent most significant byte first. A write of one byte sets the
// register pointer; a write of three bytes also writes the register (only configuration and
// calibration are writable; configuration bit 15 resets the chip). Reads return the pointed
// register, MSB then LSB, repeating for longer reads. Current and power read as the chip computes
// them from shunt, bus and calibration unless a test has set them with SetRegister.
class Ina219 final : public Chip {
 public:
  static constexpr uint8_t kConfig = 0x00;
  static constexpr uint8_t kShuntVoltage = 0x01;
  static constexpr uint8_t kBusVoltage = 0x02;
  static constexpr uint8_t kPower = 0x03;
  static constexpr uint8_t kCurrent = 0x04;
  static constexpr uint8_t kCalibration = 0x05;
  static constexpr uint16_t kConfigDefault = 0x399F;

  Ina219(uint8_t address, int bus_number, std::recursive_mutex* mu);

  uint8_t Pointer() const;

 private:
  void OnWrite(std::span<const uint8_t> bytes) override;
  void OnRead(std::span<uint8_t> out) override;
  unsigned RegisterLocked(unsigned reg) const override;
  void SetRegisterLocked(unsigned reg, unsigned value) override;
  void ResetLocked() override;
  void StateLocked(nlohmann::ordered_json& out) const override;

  std::array<uint16_t, 6> regs_{};
  bool current_set_ = false;
  bool power_set_ = false;
  uint8_t pointer_ = 0;
  int read_phase_ = 0;  // 0: next read byte is the MSB
};

// PCF8574(T): one quasi-bidirectional port. Every written byte becomes the output latch; every
// read byte is the pin levels: a pin whose latch bit is 0 reads 0, otherwise the level the
// outside world drives (SetInputs, 0xFF = all pulled up).
class Pcf8574 final : public Chip {
 public:
  static constexpr unsigned kLatchRegister = 0;
  static constexpr unsigned kInputsRegister = 1;

  Pcf8574(uint8_t address, int bus_number, std::recursive_mutex* mu);

  uint8_t Latch() const { return static_cast<uint8_t>(Register(kLatchRegister)); }
  uint8_t Inputs() const { return static_cast<uint8_t>(Register(kInputsRegister)); }
  void SetInputs(uint8_t levels) { SetRegister(kInputsRegister, levels); }
  uint8_t Pins() const;  // Latch() & Inputs(): what a read returns

 private:
  void OnWrite(std::span<const uint8_t> bytes) override;
  void OnRead(std::span<uint8_t> out) override;
  unsigned RegisterLocked(unsigned reg) const override;
  void SetRegisterLocked(unsigned reg, unsigned value) override;
  void ResetLocked() override;
  void StateLocked(nlohmann::ordered_json& out) const override;

  uint8_t latch_ = 0xFF;
  uint8_t inputs_ = 0xFF;
};

}  // namespace tests::sim
