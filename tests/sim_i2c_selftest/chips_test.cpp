// The register models and the frame log, driven through Bus::Transfer (no device node).
#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/sim_i2c/sim_i2c.h"

namespace tests::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Drives simulated I2C chips through Bus::Transfer and checks their registers, the frame log,
// injected failures and the JSON state, then the parsers for chip and bus specs. The fixture owns
// a Testbed with bus 1; tests add chips to it, talk to them by address and compare what the bus
// returns with what the model object holds. Write hands the error code back for the test to judge,
// while Read itself expects success. Only one Testbed can exist at a time, so one test's fixture
// must be gone before the next sets up.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tb = Testbed::Create();
    ASSERT_TRUE(tb) << tb.error();
    tb_ = std::move(*tb);
    bus_ = &tb_->AddBus({.number = 1});
  }

  // Gives 0 or an errno value such as ENXIO and asserts nothing itself, so that tests can also
  // expect a failure.
  int Write(uint8_t address, std::vector<uint8_t> bytes) { return bus_->Transfer(address, Direction::kWrite, bytes); }
  // A failed transfer marks the test as failed but does not stop it; the caller still gets a
  // buffer of count bytes.
  std::vector<uint8_t> Read(uint8_t address, size_t count) {
    std::vector<uint8_t> out(count);
    EXPECT_EQ(bus_->Transfer(address, Direction::kRead, out), 0);
    return out;
  }

  std::unique_ptr<Testbed> tb_;
  // Borrowed from tb_, which owns the bus; not to be used once tb_ is gone.
  Bus* bus_ = nullptr;
};

using Pca9685Test = ModelTest;

TEST_F(Pca9685Test, PowerOnStateAndReadsWithoutAutoIncrement) {
  Pca9685& pwm = bus_->AddPca9685();
  EXPECT_EQ(pwm.Mode1(), 0x11);  // SLEEP | ALLCALL
  EXPECT_EQ(pwm.Mode2(), 0x04);
  EXPECT_EQ(pwm.PreScale(), 0x1E);
  // A Channel is the pair {on, off}. The 0x1000 in off is bit 4 of the high byte, the full-off
  // flag, so no output is driven at power-on.
  for (int n = 0; n < Pca9685::kChannels; ++n) EXPECT_EQ(pwm.ChannelAt(n), (Pca9685::Channel{0, 0x1000})) << n;
  // AI is off at power-on: the pointer stays on MODE1.
  ASSERT_EQ(Write(0x40, {0x00}), 0);
  EXPECT_THAT(Read(0x40, 3), ElementsAre(0x11, 0x11, 0x11));
}

TEST_F(Pca9685Test, ProgrammingSequenceSetsPrescaleAndWakes) {
  Pca9685& pwm = bus_->AddPca9685();
  ASSERT_EQ(Write(0x40, {0x00, 0xA1}), 0);  // restart (cleared by the write), AI, ALLCALL
  ASSERT_EQ(Write(0x40, {0x00}), 0);
  EXPECT_THAT(Read(0x40, 1), ElementsAre(0x21));
  // The prescale register takes writes only while the SLEEP bit 0x10 is set, so the order is 0x31,
  // prescale, 0x21. Without the first write the 95 would be dropped.
  ASSERT_EQ(Write(0x40, {0x00, 0x31}), 0);  // sleep
  ASSERT_EQ(Write(0x40, {0xFE, 95}), 0);
  ASSERT_EQ(Write(0x40, {0x00, 0x21}), 0);  // awake
  EXPECT_EQ(pwm.Mode1(), 0x21);
  EXPECT_EQ(pwm.PreScale(), 95);
}

TEST_F(Pca9685Test, PrescaleTakesWritesOnlyWhileAsleepAndNeverBelowThree) {
  Pca9685& pwm = bus_->AddPca9685();
  ASSERT_EQ(Write(0x40, {0xFE, 0x01}), 0);  // asleep at power-on
  EXPECT_EQ(pwm.PreScale(), 3);
  ASSERT_EQ(Write(0x40, {0x00, 0x01}), 0);  // awake
  // Dropped because the chip is awake: the 3 left by the earlier write, which was raised from 1,
  // stays.
  ASSERT_EQ(Write(0x40, {0xFE, 0x79}), 0);
  EXPECT_EQ(pwm.PreScale(), 3);
}

TEST_F(Pca9685Test, ChannelFrameWithAutoIncrementLandsInTheChannel) {
  Pca9685& pwm = bus_->AddPca9685();
  ASSERT_EQ(Write(0x40, {0x00, 0x21}), 0);
  // Channel n starts at register 0x06 + 4n, here 0x12, with the bytes ON low, ON high, OFF low,
  // OFF high. 0x9C and 0x01 therefore give off = 0x019C.
  ASSERT_EQ(Write(0x40, {0x06 + 4 * 3, 0x00, 0x00, 0x9C, 0x01}), 0);
  EXPECT_EQ(pwm.ChannelAt(3), (Pca9685::Channel{0x0000, 0x019C}));
  ASSERT_EQ(Write(0x40, {0x06 + 4 * 3, 0x00, 0x00, 0x00, 0x10}), 0);  // full off, as a reset writes it
  EXPECT_EQ(pwm.ChannelAt(3), (Pca9685::Channel{0x0000, 0x1000}));
  ASSERT_EQ(Write(0x40, {0x06 + 4 * 5, 0xFF, 0xFF, 0x00, 0x00}), 0);  // reserved high bits are dropped
  EXPECT_EQ(pwm.ChannelAt(5), (Pca9685::Channel{0x1FFF, 0x0000}));
  EXPECT_EQ(pwm.ChannelAt(4), (Pca9685::Channel{0, 0x1000}));
  // The frame began at 0x1A and its four data bytes moved the pointer to 0x1E, the start of
  // channel 6.
  EXPECT_EQ(pwm.Pointer(), 0x06 + 4 * 6);
  // The frame reads back the same way.
  ASSERT_EQ(Write(0x40, {0x06 + 4 * 3}), 0);
  EXPECT_THAT(Read(0x40, 4), ElementsAre(0x00, 0x00, 0x00, 0x10));
}

TEST_F(Pca9685Test, ChannelFrameWithoutAutoIncrementHitsOneRegister) {
  Pca9685& pwm = bus_->AddPca9685();
  // Auto-increment is off at power-on, so the four data bytes land on register 0x12 one after
  // another and the last, 0x04, remains as the low byte of on.
  ASSERT_EQ(Write(0x40, {0x06 + 4 * 3, 0x01, 0x02, 0x03, 0x04}), 0);
  EXPECT_EQ(pwm.Register(0x12), 0x04);
  EXPECT_EQ(pwm.ChannelAt(3), (Pca9685::Channel{0x0004, 0x1000}));
}

TEST_F(Pca9685Test, PointerWrapsAndAllLedReachesEveryChannel) {
  Pca9685& pwm = bus_->AddPca9685();
  ASSERT_EQ(Write(0x40, {0x00, 0x21}), 0);
  // LED15_OFF_H wraps to MODE1.
  ASSERT_EQ(Write(0x40, {0x44, 0x07, 0x08, 0x21, 0x05}), 0);
  // Channel 15's OFF bytes are at 0x44 and 0x45, so the next two bytes of the frame go to MODE1
  // and MODE2. The 0x21 for MODE1 keeps auto-increment on for the frames that follow.
  EXPECT_EQ(pwm.ChannelAt(15).off, 0x0807);
  EXPECT_EQ(pwm.Mode1(), 0x21);
  EXPECT_EQ(pwm.Mode2(), 0x05);
  // ALL_LED_OFF_H wraps to ALL_LED_ON_L; every channel takes the values.
  ASSERT_EQ(Write(0x40, {0xFC, 0x34, 0x02, 0x12, 0x01}), 0);
  // 0x34 and 0x02 go to 0xFC and 0xFD (off = 0x0234), then 0x12 and 0x01 to 0xFA and 0xFB (on =
  // 0x0112). The wrap comes before 0xFE, so the prescale is not touched.
  for (int n = 0; n < Pca9685::kChannels; ++n) EXPECT_EQ(pwm.ChannelAt(n), (Pca9685::Channel{0x0112, 0x0234})) << n;
  // ALL_LED and the reserved range read 0 and take no writes.
  ASSERT_EQ(Write(0x40, {0xFA}), 0);
  EXPECT_THAT(Read(0x40, 4), ElementsAre(0, 0, 0, 0));
  ASSERT_EQ(Write(0x40, {0x50, 0x77}), 0);
  ASSERT_EQ(Write(0x40, {0x50}), 0);
  EXPECT_THAT(Read(0x40, 1), ElementsAre(0));
}

TEST_F(Pca9685Test, RestartIsSetBySleepingWhileDrivingAndClearedByWritingOne) {
  Pca9685& pwm = bus_->AddPca9685();
  ASSERT_EQ(Write(0x40, {0x00, 0x21}), 0);
  // off becomes 0x0100 without the full-off flag. A driven channel is what makes the next sleep
  // set the restart bit: 0x31 | 0x80 = 0xB1. In the prescale sequence above, with the channels
  // full off, sleeping leaves no such bit.
  ASSERT_EQ(Write(0x40, {0x06, 0x00, 0x00, 0x00, 0x01}), 0);  // channel 0 driving
  ASSERT_EQ(Write(0x40, {0x00, 0x31}), 0);
  EXPECT_EQ(pwm.Mode1(), 0xB1);
  ASSERT_EQ(Write(0x40, {0x00, 0x21}), 0);  // waking alone keeps the flag
  EXPECT_EQ(pwm.Mode1(), 0xA1);
  ASSERT_EQ(Write(0x40, {0x00, 0xA1}), 0);
  EXPECT_EQ(pwm.Mode1(), 0x21);
}

TEST_F(Pca9685Test, RawAccessAndReset) {
  Pca9685& pwm = bus_->AddPca9685();
  pwm.SetRegister(Pca9685::kPreScale, 0x01);  // bypasses the chip's rules
  EXPECT_EQ(pwm.PreScale(), 0x01);
  pwm.Reset();
  EXPECT_EQ(pwm.PreScale(), 0x1E);
  EXPECT_EQ(pwm.Registers()[Pca9685::kMode1], 0x11);
}

using Ina219Test = ModelTest;

TEST_F(Ina219Test, RegistersReadBigEndianFromTheLastPointer) {
  Ina219& sensor = bus_->AddIna219(0x41);
  sensor.SetRegister(Ina219::kBusVoltage, 0x1F40);
  sensor.SetRegister(Ina219::kShuntVoltage, 0x03E8);
  ASSERT_EQ(Write(0x41, {Ina219::kBusVoltage}), 0);
  EXPECT_THAT(Read(0x41, 2), ElementsAre(0x1F, 0x40));
  EXPECT_THAT(Read(0x41, 2), ElementsAre(0x1F, 0x40));  // the pointer stays
  ASSERT_EQ(Write(0x41, {Ina219::kShuntVoltage}), 0);
  // A read longer than the 16-bit register repeats it, high byte first, instead of moving on to
  // the next register.
  EXPECT_THAT(Read(0x41, 4), ElementsAre(0x03, 0xE8, 0x03, 0xE8));
  ASSERT_EQ(Write(0x41, {Ina219::kConfig}), 0);
  EXPECT_THAT(Read(0x41, 2), ElementsAre(0x39, 0x9F));
}

TEST_F(Ina219Test, OnlyConfigurationAndCalibrationAreWritable) {
  Ina219& sensor = bus_->AddIna219(0x41);
  // The pointer byte is followed by the value, high byte first: 0x1001 is sent and 0x1000 is kept.
  ASSERT_EQ(Write(0x41, {Ina219::kCalibration, 0x10, 0x01}), 0);
  EXPECT_EQ(sensor.Register(Ina219::kCalibration), 0x1000u);  // bit 0 does not exist
  // A write to a read-only register is still acknowledged with 0; only the register shows that it
  // was ignored.
  ASSERT_EQ(Write(0x41, {Ina219::kShuntVoltage, 0x12, 0x34}), 0);
  EXPECT_EQ(sensor.Register(Ina219::kShuntVoltage), 0u);
  ASSERT_EQ(Write(0x41, {Ina219::kConfig, 0x01, 0x9F}), 0);
  EXPECT_EQ(sensor.Register(Ina219::kConfig), 0x019Fu);
  // Bit 15 resets the whole chip rather than being stored, so the calibration written above goes
  // back to 0 as well.
  ASSERT_EQ(Write(0x41, {Ina219::kConfig, 0x80, 0x00}), 0);  // reset bit
  EXPECT_EQ(sensor.Register(Ina219::kConfig), Ina219::kConfigDefault);
  EXPECT_EQ(sensor.Register(Ina219::kCalibration), 0u);
}

TEST_F(Ina219Test, CurrentAndPowerFollowCalibrationUnlessSet) {
  Ina219& sensor = bus_->AddIna219(0x41);
  sensor.SetRegister(Ina219::kShuntVoltage, 1000);
  sensor.SetRegister(Ina219::kBusVoltage, 8000);  // 1000 after the three flag bits
  EXPECT_EQ(sensor.Register(Ina219::kCurrent), 0u);  // uncalibrated
  EXPECT_EQ(sensor.Register(Ina219::kPower), 0u);
  sensor.SetRegister(Ina219::kCalibration, 4096);
  // Current is shunt * calibration / 4096 = 1000 * 4096 / 4096 = 1000. Power is current * bus /
  // 5000 = 1000 * 1000 / 5000 = 200, with the bus value taken without its flag bits (8000 >> 3).
  EXPECT_EQ(sensor.Register(Ina219::kCurrent), 1000u);
  EXPECT_EQ(sensor.Register(Ina219::kPower), 200u);
  sensor.SetRegister(Ina219::kShuntVoltage, static_cast<uint16_t>(-1000));
  EXPECT_EQ(sensor.Register(Ina219::kCurrent), static_cast<uint16_t>(-1000));
  // Power uses the magnitude of the current, so a reversed sign leaves it at 200.
  EXPECT_EQ(sensor.Register(Ina219::kPower), 200u);
  // A value set directly takes the place of the computed one, which would be -1000 here.
  sensor.SetRegister(Ina219::kCurrent, 77);
  EXPECT_EQ(sensor.Register(Ina219::kCurrent), 77u);
}

using Pcf8574Test = ModelTest;

TEST_F(Pcf8574Test, WritesSetTheLatchAndReadsSeeLatchAndInputs) {
  Pcf8574& port = bus_->AddPcf8574();
  EXPECT_THAT(Read(0x27, 1), ElementsAre(0xFF));
  ASSERT_EQ(Write(0x27, {0xF7}), 0);  // pin 3 driven low
  EXPECT_EQ(port.Latch(), 0xF7);
  EXPECT_THAT(Read(0x27, 2), ElementsAre(0xF7, 0xF7));
  port.SetInputs(0xFE);  // something pulls pin 0 low
  // A pin reads high only if both the latch and the outside level are high: 0xF7 & 0xFE = 0xF6.
  // The latch itself is not changed by inputs.
  EXPECT_EQ(port.Pins(), 0xF6);
  EXPECT_THAT(Read(0x27, 1), ElementsAre(0xF6));
  ASSERT_EQ(Write(0x27, {0x01, 0x02, 0x0F}), 0);  // every byte is a port write; the last stays
  EXPECT_EQ(port.Latch(), 0x0F);
}

using FrameLogTest = ModelTest;

TEST_F(FrameLogTest, LogsEveryMessageInOrderWithItsOutcome) {
  bus_->AddPca9685();
  ASSERT_EQ(Write(0x40, {0x00, 0xA1}), 0);
  ASSERT_EQ(Write(0x40, {0x00}), 0);
  Read(0x40, 1);
  EXPECT_EQ(Write(0x55, {0x00}), ENXIO);
  std::vector<uint8_t> two(2);
  // The refused read is logged with its buffer as it stood, two zero bytes.
  EXPECT_EQ(bus_->Transfer(0x55, Direction::kRead, two), ENXIO);
  EXPECT_THAT(ToStrings(tb_->Frames()),
              ElementsAre("W 0x40 [00 A1]", "W 0x40 [00]", "R 0x40 [21]", "W 0x55 [00] ENXIO", "R 0x55 [00 00] ENXIO"));
  const auto frames = tb_->Frames();
  // Transfers made without a transaction number get separate ones; passing one number to both
  // calls, as below, groups a write and a read.
  EXPECT_NE(frames[0].transaction, frames[1].transaction);
  EXPECT_EQ(frames[3].bus, 1);

  const uint64_t txn = bus_->NewTransaction();
  ASSERT_EQ(bus_->Transfer(0x40, Direction::kWrite, two, txn), 0);
  ASSERT_EQ(bus_->Transfer(0x40, Direction::kRead, two, txn), 0);
  // Five frames were logged before this pair, hence indexes 5 and 6.
  EXPECT_EQ(tb_->Frames()[5].transaction, tb_->Frames()[6].transaction);

  tb_->ClearFrames();
  EXPECT_EQ(tb_->FrameCount(), 0u);
}

TEST_F(FrameLogTest, FailuresLeaveTheModelUntouched) {
  Ina219& sensor = bus_->AddIna219(0x41);
  sensor.SetRegister(Ina219::kBusVoltage, 0x1F40);
  // A rule that fails reads of the bus-voltage register; it may look at the chip.
  tb_->SetFaultRule([&](const Frame& attempt) {
    // A read frame does not name its register, so the rule asks the chip's pointer. A nonzero
    // result becomes the transfer's error; 0 lets it through.
    return attempt.direction == Direction::kRead && sensor.Pointer() == Ina219::kBusVoltage ? EIO : 0;
  });
  ASSERT_EQ(Write(0x41, {Ina219::kShuntVoltage}), 0);
  // Passes while the rule is active, because the pointer is on the shunt register.
  Read(0x41, 2);
  ASSERT_EQ(Write(0x41, {Ina219::kBusVoltage}), 0);
  std::vector<uint8_t> two(2);
  EXPECT_EQ(bus_->Transfer(0x41, Direction::kRead, two), EIO);
  tb_->SetFaultRule({});
  // Read without setting the pointer again, which shows that the failed read changed neither the
  // pointer nor the value.
  EXPECT_THAT(Read(0x41, 2), ElementsAre(0x1F, 0x40));

  sensor.SetFailure(ENXIO);
  EXPECT_EQ(Write(0x41, {Ina219::kConfig}), ENXIO);
  // The refused write would have moved the pointer to the configuration register.
  EXPECT_EQ(sensor.Pointer(), Ina219::kBusVoltage);
  sensor.SetFailure(0);
  bus_->RemoveChip(0x41);
  EXPECT_EQ(Write(0x41, {Ina219::kConfig}), ENXIO);
  EXPECT_EQ(bus_->ChipAt(0x41), nullptr);
  EXPECT_EQ(sensor.Register(Ina219::kBusVoltage), 0x1F40u);  // still a valid object
  EXPECT_EQ(tb_->Frames().back().error, ENXIO);
}

TEST_F(FrameLogTest, StateJsonDescribesBusesChipsAndFrames) {
  bus_->AddPca9685();
  bus_->AddIna219(0x45).SetRegister(Ina219::kBusVoltage, 0x1F40);
  // bus_ is used again after this, so adding a bus must leave pointers to existing buses valid.
  tb_->AddBus({.number = 4, .adapter = AdapterKind::kCp2112}).AddPcf8574(0x20);
  ASSERT_EQ(Write(0x40, {0x00, 0x21}), 0);
  const auto state = nlohmann::json::parse(tb_->StateJson());
  EXPECT_EQ(state["umockdev_dir"], tb_->RootDir());
  ASSERT_EQ(state["buses"].size(), 2u);
  EXPECT_EQ(state["buses"][0]["device"], "/dev/i2c-1");
  EXPECT_EQ(state["buses"][0]["adapter"], "ch341");
  EXPECT_EQ(state["buses"][0]["chips"][0]["type"], "pca9685");
  EXPECT_EQ(state["buses"][0]["chips"][0]["mode1"], 0x21);
  EXPECT_EQ(state["buses"][0]["chips"][0]["channels"][3]["off"], 0x1000);
  EXPECT_EQ(state["buses"][0]["chips"][1]["address"], 0x45);
  EXPECT_EQ(state["buses"][0]["chips"][1]["registers"]["bus_voltage"], 0x1F40);
  EXPECT_EQ(state["buses"][1]["name"], kCp2112AdapterName);
  EXPECT_EQ(state["buses"][1]["chips"][0]["latch"], 0xFF);
  // Only the Write above is a frame; SetRegister changes the model without going over the bus.
  ASSERT_EQ(state["frames"].size(), 1u);
  EXPECT_EQ(state["frames"][0]["direction"], "w");
  EXPECT_EQ(state["frames"][0]["bytes"], nlohmann::json({0, 0x21}));
  EXPECT_FALSE(nlohmann::json::parse(tb_->StateJson(false)).contains("frames"));
}

TEST(SimSpecTest, ChipListsAndBuses) {
  // Blanks after a comma are skipped, and an entry without an address gets its type's default:
  // 0x27 for pcf8574t, 0x41 for ina219.
  auto chips = ParseChipList("pca9685@0x40, ina219@0x45,pcf8574t,ina219");
  ASSERT_TRUE(chips) << chips.error();
  ASSERT_EQ(chips->size(), 4u);
  EXPECT_EQ((*chips)[0].type, ChipType::kPca9685);
  EXPECT_EQ((*chips)[1].address, 0x45);
  EXPECT_EQ((*chips)[2].type, ChipType::kPcf8574);
  EXPECT_EQ((*chips)[2].address, 0x27);
  EXPECT_EQ((*chips)[3].address, 0x41);
  // In turn: an address beyond 7 bits, an unknown chip, a malformed number and an empty address.
  for (const char* bad : {"pca9685@0x80", "lm75@0x48", "ina219@x41", "ina219@"}) {
    EXPECT_FALSE(ParseChipList(bad)) << bad;
  }

  // The second argument is the bus number to use when the spec gives none: "cp2112:4" keeps 4,
  // while plain "ch341" below takes the 7.
  auto bus = ParseBusSpec("cp2112:4", 1);
  ASSERT_TRUE(bus) << bus.error();
  EXPECT_EQ(bus->adapter, AdapterKind::kCp2112);
  EXPECT_EQ(bus->number, 4);
  EXPECT_EQ(ParseBusSpec("ch341", 7)->number, 7);
  EXPECT_FALSE(ParseBusSpec("ftdi:1", 1));
  EXPECT_FALSE(ParseBusSpec("ch341:two", 1));
}

TEST(SimTestbedTest, OneTestbedPerProcess) {
  auto first = Testbed::Create();
  ASSERT_TRUE(first) << first.error();
  auto second = Testbed::Create();
  EXPECT_FALSE(second);
  // Resets the unique_ptr inside the result, which destroys the first Testbed and frees the place
  // for the third.
  first->reset();
  auto third = Testbed::Create();
  EXPECT_TRUE(third) << third.error();
}

}  // namespace
}  // namespace tests::sim
