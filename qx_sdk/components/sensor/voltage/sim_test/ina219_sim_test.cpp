// The INA219 read through a CH341 adapter on the simulated bus: the link opens
// the chip's address on /dev/i2c-N and every reading is a pointer write and a
// two-byte read that the register model answers.
#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qx_sdk/components/connector/i2c_adapter/ch341/ch341.h"
#include "qx_sdk/components/sensor/voltage/voltage.h"
#include "qx_sdk/core/link/link.h"
#include "qx_sdk/core/registry/registry.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"
#include "tests/support/sim_i2c/sim_i2c.h"

namespace qx_sdk::components::sensor::voltage {
namespace {

namespace qe = qx_sdk::qxsdk_error;
namespace sim = tests::sim;
using ::testing::ElementsAre;

// Builds a fresh simulated bus and registry for each test, with the adapter as component 0 and the
// sensor as component 1, linked at 0x41.
class INA219SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first, because the rest of the set-up relies on the emulation being active in this
    // process.
    ASSERT_TRUE(sim::Testbed::InProcessEmulation()) << "the test executable does not run under umockdev's preload";
    auto tb = sim::Testbed::Create();
    ASSERT_TRUE(tb) << tb.error();
    tb_ = std::move(*tb);
    bus_ = &tb_->AddBus({.number = 3});
    // The same address must be used when linking below, or the sensor would talk to no chip.
    chip_ = &bus_->AddIna219(0x41);

    ASSERT_TRUE(core::registry::DestroyRegistry(true).ok());
    auto reg = core::registry::Registry();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(reg->GetFreeDescriptor().second.ok());
    ASSERT_TRUE(reg->Set(0, connector::i2c_adapter::ch341::NewCH341(0)).ok());
    sensor_ = NewINA219(1);
    ASSERT_TRUE(reg->Set(1, sensor_).ok());
    ASSERT_TRUE(core::link::Linker().LinkVoltageSensorToController(1, 0, 0x41).ok());
  }
  void TearDown() override {
    // Closes the adapter's bus device before the testbed goes.
    (void)core::registry::DestroyRegistry(true);
  }

  std::unique_ptr<sim::Testbed> tb_;
  // Plain pointers to objects the testbed hands out by reference; the fixture does not free them.
  sim::Bus* bus_ = nullptr;
  sim::Chip* chip_ = nullptr;
  std::shared_ptr<INA219> sensor_;
};

TEST_F(INA219SimTest, SenseReadsTheChipsRegisters) {
  // 0x03E8 is 1000 counts, read as 0.01 V; over the shunt that makes 0.1 A. 0x1F40 is 8000 counts,
  // read as 4.0 V, so the power is 0.1 × 4.0 = 0.4 W.
  chip_->SetRegister(sim::Ina219::kShuntVoltage, 0x03E8);
  chip_->SetRegister(sim::Ina219::kBusVoltage, 0x1F40);
  // Drops the traffic recorded so far, so that the list below holds this call's frames alone.
  tb_->ClearFrames();
  auto [r, err] = sensor_->Sense();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_FLOAT_EQ(r.Current, 0.1f);
  EXPECT_FLOAT_EQ(r.Power, 0.4f);
  EXPECT_FLOAT_EQ(r.Shunt, 0.01f);
  EXPECT_FLOAT_EQ(r.Voltage, 4.0f);
  // In order: current (shunt), power (bus, then shunt), shunt voltage, bus voltage. Nothing is
  // cached between them.
  EXPECT_THAT(sim::ToStrings(tb_->Frames()),
              ElementsAre("W 0x41 [01]", "R 0x41 [03 E8]", "W 0x41 [02]", "R 0x41 [1F 40]", "W 0x41 [01]",
                          "R 0x41 [03 E8]", "W 0x41 [01]", "R 0x41 [03 E8]", "W 0x41 [02]", "R 0x41 [1F 40]"));
}

TEST_F(INA219SimTest, ReverseCurrentReadsSmallAndNegative) {
  // 0xFFF0 is -16 in two's complement: -0.00016 V on the shunt, or -0.0016 A.
  chip_->SetRegister(sim::Ina219::kShuntVoltage, 0xFFF0);
  auto [amps, err] = sensor_->Current();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_FLOAT_EQ(amps, -0.0016f);
}

TEST_F(INA219SimTest, BusFaultsAreReadFailures) {
  chip_->SetFailure(ENXIO);
  auto err = sensor_->Voltage().second;
  // The cause is replaced by the sensor's general read error.
  EXPECT_EQ(qe::MustParse(err), std::make_pair(ErrCodeReadBytesFromI2CFailed, std::string("read bytes to device failed")));
  chip_->SetFailure(0);
  // The sensor keeps no error state: once the fault is gone, the same link works again.
  EXPECT_TRUE(sensor_->Voltage().second.ok());

  bus_->Unplug();
  EXPECT_EQ(qe::MustParse(sensor_->Current().second).first, ErrCodeReadBytesFromI2CFailed);
  bus_->Plug();
}

}  // namespace
}  // namespace qx_sdk::components::sensor::voltage
