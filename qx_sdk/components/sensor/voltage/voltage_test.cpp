/*
 * Runs the INA219 model against an in-memory chip and checks the numbers, error codes and bytes
 * that come out. A test puts raw 16-bit counts in the chip's register map, calls the sensor and
 * compares the result with a value worked out from the scaling. The chip logs its pointer moves
 * and writes, so tests can also check which registers were read, in what order and by which
 * transfer path. The fixture links a new chip to a new sensor before each test; tests that need no
 * link or another chip build their own.
 */
#include "qx_sdk/components/sensor/voltage/voltage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "qx_sdk/components/connector/i2c_adapter/i2c_adapter.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::sensor::voltage {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using ::testing::ElementsAre;

std::string Text(const platform::Error& err) { return qe::MustParse(err).second; }
qe::ErrorCode Code(const platform::Error& err) { return qe::MustParse(err).first; }

// An INA219 behind a plain controller: a written byte sets the register
// pointer, a read returns the pointed register, most significant byte first.
class FakeChip : public I2CController {
 public:
  platform::Error Close() override { return {}; }
  // Registers are 16 bits wide, so a single-byte read fails here instead of passing off half a
  // value.
  std::pair<uint8_t, platform::Error> ReadByte() override { return {0, platform::Error::New("unused")}; }
  std::pair<int64_t, platform::Error> ReadBytes(std::span<uint8_t> b) override {
    ++separateTransfers;
    // The failure is tied to the pointed register, so one register can fail while the other still
    // answers.
    if (failRead && *failRead == pointer) return {0, platform::Error::New("nack")};
    // A register that no test has set reads 0, because the map creates it on first use.
    const uint16_t v = regs[pointer];
    if (b.size() > 0) b[0] = static_cast<uint8_t>(v >> 8);
    if (b.size() > 1) b[1] = static_cast<uint8_t>(v);
    // At most two bytes are given, however long the buffer; the rest of it stays untouched.
    return {int64_t(std::min<size_t>(b.size(), 2)), {}};
  }
  platform::Error WriteByte(uint8_t b) override { return WriteBytes(std::span<const uint8_t>(&b, 1)).second; }
  std::pair<int64_t, platform::Error> WriteBytes(std::span<const uint8_t> bytes) override {
    ++separateTransfers;
    // A refused write is counted but leaves the log and the pointer as they were.
    if (failWrite) return {0, platform::Error::New("bus gone")};
    writes.emplace_back(bytes.begin(), bytes.end());
    // Needs at least one byte, the register number. Bytes after it are only logged in writes; regs
    // does not change.
    pointer = bytes[0];
    pointers.push_back(pointer);
    return {int64_t(bytes.size()), {}};
  }

  std::map<uint8_t, uint16_t> regs;
  uint8_t pointer = 0;
  std::vector<uint8_t> pointers;
  std::vector<std::vector<uint8_t>> writes;
  std::optional<uint8_t> failRead;
  bool failWrite = false;
  // Counts plain reads and writes, failed ones included.
  int separateTransfers = 0;
};

// The same chip behind a connection that can write the pointer and read in one exchange.
class ExchangingChip : public FakeChip, public connector::i2c_adapter::I2CRegisterReader {
 public:
  std::pair<uint8_t, platform::Error> WriteReadByte(std::span<const uint8_t>) override {
    return {0, platform::Error::New("unused")};
  }
  std::pair<int64_t, platform::Error> WriteReadBytes(std::span<const uint8_t> bytes, std::span<uint8_t> buffer) override {
    if (auto [n, err] = WriteBytes(bytes); err) return {n, err};
    auto result = ReadBytes(buffer);
    // The two inherited calls each counted one separate transfer; taking both back leaves only the
    // exchange on record. A failed write returns earlier and keeps its count of one.
    separateTransfers -= 2;
    ++exchanges;
    return result;
  }
  int exchanges = 0;
};

class INA219Test : public ::testing::Test {
 protected:
  // A failure here skips the test body, so no test runs on an unlinked sensor by accident.
  void SetUp() override { ASSERT_TRUE(sensor->SetController(chip).ok()); }
  void Registers(uint16_t shunt, uint16_t bus) {
    chip->regs[regVoltageShunt] = shunt;
    chip->regs[regVoltageBus] = bus;
  }
  // The fixture keeps its own pointer to the chip, so registers can change after the sensor is
  // linked.
  std::shared_ptr<FakeChip> chip = std::make_shared<FakeChip>();
  std::shared_ptr<INA219> sensor = NewINA219(0);
};

// Volts are the raw count divided by 8, times 0.004: 0x1F40 is 8000, so 1000 × 0.004 gives 4 V,
// and 0x1F47 gives 1000.875 × 0.004 = 4.0035 V. A reading out of range is still a success, so
// callers cannot tell it from a true 0 by the error.
TEST_F(INA219Test, BusVoltageScaling) {
  struct Case {
    uint16_t raw;
    float volts;
  };
  // The three flag bits count as a fraction; above 6.552 V reads 0 (13104
  // gives 6.5520000000000005 in 64-bit arithmetic).
  for (const Case& c : {Case{0x1F40, 4.0f}, Case{0x1F47, 4.0035f}, Case{13103, 6.5515f}, Case{13104, 0.0f},
                        Case{0xFFFF, 0.0f}, Case{0, 0.0f}}) {
    SCOPED_TRACE(c.raw);
    Registers(0, c.raw);
    auto [v, err] = sensor->Voltage();
    ASSERT_TRUE(err.ok());
    EXPECT_FLOAT_EQ(v, c.volts);
  }
}

// 0xFFF0 is -16 counts: -16 × 0.00001 V is -0.00016 V, and over 0.1 Ω that is -0.0016 A. Taken as
// unsigned it would be 65520 counts, or 6.552 A, right at the limit, and 0xFFF1 would pass it and
// read 0.
TEST_F(INA219Test, ShuntReadsAsTwosComplement) {
  struct Case {
    uint16_t raw;
    float shunt, amps;
  };
  const Case cases[] = {
      {0x03E8, 0.01f, 0.1f},
      {0x0000, 0.0f, 0.0f},
      {0x7FFF, 0.32767f, 3.2767f},
      // Slightly negative, as the chip reports a little reverse current: not
      // near full scale, so no false over-current.
      {0xFFF0, -0.00016f, -0.0016f},
      {0xFFF1, -0.00015f, -0.0015f},
      {0x8000, -0.32768f, -3.2768f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Registers(c.raw, 0x1F40);
    auto [shunt, serr] = sensor->VoltageShunt();
    ASSERT_TRUE(serr.ok());
    EXPECT_FLOAT_EQ(shunt, c.shunt);
    auto [amps, aerr] = sensor->Current();
    ASSERT_TRUE(aerr.ok());
    EXPECT_FLOAT_EQ(amps, c.amps);
  }
  // The loop left a negative count behind. With 0.01 V on the shunt and 4 V on the bus, power is
  // 0.1 A × 4 V = 0.4 W.
  Registers(0x03E8, 0x1F40);
  auto [watts, perr] = sensor->Power();
  ASSERT_TRUE(perr.ok());
  EXPECT_FLOAT_EQ(watts, 0.4f);
}

// The shunt scale is doubled to bring the limit within reach: at the normal 0.00001 V, the largest
// count, 32767, gives only 3.2767 A.
TEST_F(INA219Test, CurrentLimitIsComparedInSinglePrecision) {
  // 32760 × 0.00002 V is 0.6552 V; divided by 0.1 Ω in float32 it is
  // 6.55200005, which is not above 6.552 in float32 (it is in float64).
  ASSERT_TRUE(sensor->SetProperties(0.004, 0.00002, 0.1, regVoltageShunt, regVoltageBus).second.ok());
  Registers(32760, 0);
  EXPECT_FLOAT_EQ(sensor->Current().first, 6.552f);
  // One count more gives 6.5522 A, so the current reads 0. The shunt voltage of 0.65522 V is far
  // below the limit itself and is still reported.
  Registers(32761, 0);
  EXPECT_EQ(sensor->Current().first, 0.0f);
  EXPECT_FLOAT_EQ(sensor->VoltageShunt().first, 0.65522f);
}

TEST_F(INA219Test, SenseReadsFiveRegistersInOrder) {
  Registers(0x03E8, 0x1F40);
  auto [r, err] = sensor->Sense();
  ASSERT_TRUE(err.ok());
  EXPECT_FLOAT_EQ(r.Current, 0.1f);
  EXPECT_FLOAT_EQ(r.Power, 0.4f);
  EXPECT_FLOAT_EQ(r.Shunt, 0.01f);
  EXPECT_FLOAT_EQ(r.Voltage, 4.0f);
  // Current needs the shunt register, power needs both, and the two voltages need one each. The
  // four results share no reads, so a changing load can make them disagree slightly.
  EXPECT_THAT(chip->pointers, ElementsAre(1, 2, 1, 1, 2));
}

TEST_F(INA219Test, TransferFailuresBecomeReadFailures) {
  struct Case {
    std::string name;
    std::optional<uint8_t> failRead;
    bool failWrite;
    bool currentFails;  // the bus register is not read for a current
  };
  for (const Case& c : {Case{"bus register", regVoltageBus, false, false},
                        Case{"shunt register", regVoltageShunt, false, true},
                        Case{"pointer write", std::nullopt, true, true}}) {
    SCOPED_TRACE(c.name);
    // Both switches are set on every pass, so a failure from the case before does not carry over.
    chip->failRead = c.failRead;
    chip->failWrite = c.failWrite;
    std::vector<platform::Error> errs = {sensor->Sense().second, sensor->Power().second};
    if (c.currentFails) errs.push_back(sensor->Current().second);
    else EXPECT_TRUE(sensor->Current().second.ok());
    for (const auto& err : errs) {
      // A failed pointer write also reports the read code, since it is part of reading a register;
      // the chip's own text is replaced.
      EXPECT_EQ(Code(err), ErrCodeReadBytesFromI2CFailed);
      EXPECT_EQ(Text(err), "read bytes to device failed");
    }
  }
}

// Uses no fixture, because its SetUp would link a chip.
TEST(INA219, UnlinkedSensorRefusesEveryTransfer) {
  auto sensor = NewINA219(0);
  uint8_t buf[2];
  const platform::Error errs[] = {sensor->Voltage().second,     sensor->VoltageShunt().second,
                                  sensor->Current().second,     sensor->Power().second,
                                  sensor->Sense().second,       sensor->ReadRegBytes(1, buf).second,
                                  sensor->WriteRegBytes(5, buf).second};
  for (const auto& err : errs) {
    EXPECT_EQ(Code(err), ErrCodeNoConnectionControllerSpecified);
    EXPECT_EQ(Text(err), "no connection controller specified");
  }
}

TEST_F(INA219Test, RawRegisterAccess) {
  chip->regs[1] = 0x03E8;
  uint8_t buf[2] = {};
  testing::internal::CaptureStdout();
  auto [n, err] = sensor->ReadRegBytes(1, buf);
  // 0x03E8 goes out as 3 and 232, since 3 × 256 + 232 = 1000.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "w: [1]\nr: [3 232]\n2 byte: [3 232]\n");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(n, 2);

  const uint8_t config[] = {0x39, 0x9F};
  auto [written, werr] = sensor->WriteRegBytes(0, config);
  ASSERT_TRUE(werr.ok());
  // The chip reports three bytes written; the register number is not counted in the result.
  EXPECT_EQ(written, 2);
  EXPECT_THAT(chip->writes.back(), ElementsAre(0, 0x39, 0x9F));
  // The connection's own error comes back as it is.
  chip->failWrite = true;
  EXPECT_EQ(sensor->WriteRegBytes(0, config).second.Message(), "bus gone");
  testing::internal::CaptureStdout();
  // Unlike a raw write, a raw read replaces the connection's error with 231002. The outgoing line
  // is printed before the transfer, so it appears even though the write fails.
  EXPECT_EQ(Code(sensor->ReadRegBytes(1, buf).second), ErrCodeReadBytesFromI2CFailed);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "w: [1]\n");
}

// SetController takes a plain I2CController, so the sensor has to find the exchange ability on the
// object itself. One exchange leaves no gap in which another user of the bus could move the
// register pointer.
TEST(INA219, RegisterReadsAreOneExchangeWhereTheConnectionOffersIt) {
  auto chip = std::make_shared<ExchangingChip>();
  chip->regs[regVoltageShunt] = 0x03E8;
  chip->regs[regVoltageBus] = 0x1F40;
  auto sensor = NewINA219(0);
  ASSERT_TRUE(sensor->SetController(chip).ok());
  auto [r, err] = sensor->Sense();
  ASSERT_TRUE(err.ok());
  EXPECT_FLOAT_EQ(r.Power, 0.4f);
  EXPECT_EQ(chip->exchanges, 5);
  EXPECT_EQ(chip->separateTransfers, 0);
}

TEST(INA219, ModelScaling) {
  auto device = std::make_shared<VoltageSensor>(std::make_shared<base::Sensor>(base::BasicComponent::New(6)));
  auto p = device->GetProperties();
  EXPECT_EQ(p.LsbBus, 0);
  EXPECT_EQ(p.ShuntResist, 0);
  // Names must match exactly here, capitals included. A refused name leaves the sensor unextended,
  // so the next call can still succeed.
  auto [none, err] = ExtendToModel(device, "INA219");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(Code(err), ErrCodeWriteBytesToI2CFailed);
  EXPECT_EQ(Text(err), "Sensor model INA219 does not exist");
  EXPECT_FALSE(device->IsExtended());

  auto [same, merr] = ExtendToModel(device, "ina219");
  ASSERT_TRUE(merr.ok());
  EXPECT_EQ(same, device);
  EXPECT_TRUE(device->IsExtended());
  p = device->GetProperties();
  EXPECT_EQ(p.LsbBus, 0.004);
  EXPECT_EQ(p.LsbShunt, 0.00001);
  // The resistance is kept as a float, so it equals 0.1f and not the double 0.1; the two scales
  // are kept as doubles and compare exactly.
  EXPECT_EQ(p.ShuntResist, 0.1f);
  EXPECT_EQ(p.regVoltageShunt, 1);
  EXPECT_EQ(p.regVoltageBus, 2);

  auto model = NewINA219(7);
  // The model keeps no scaling of its own: Above() gives the sensor inside it, where SetProperties
  // also lands.
  EXPECT_EQ(model->Above()->GetProperties().LsbShunt, 0.00001);
  auto [zero, serr] = model->SetProperties(0.008, 0.00004, 0.05, 3, 4);
  EXPECT_EQ(zero, 0);
  EXPECT_TRUE(serr.ok());
  p = model->Above()->GetProperties();
  EXPECT_EQ(p.ShuntResist, 0.05f);
  EXPECT_EQ(p.regVoltageBus, 4);
  model->SetAddr(0x41);
  EXPECT_EQ(model->Addr(), 0x41);
  EXPECT_EQ(model->Freq(), 0);
}

}  // namespace
}  // namespace qx_sdk::components::sensor::voltage
