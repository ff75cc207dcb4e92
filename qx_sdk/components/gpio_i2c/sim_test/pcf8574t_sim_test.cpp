// The PCF8574T driven through a CH341 adapter on the simulated bus: every pin
// change is one port byte written to the chip, every read one byte back.
#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qx_sdk/components/connector/i2c_adapter/ch341/ch341.h"
#include "qx_sdk/components/gpio_i2c/gpio_i2c.h"
#include "qx_sdk/core/link/link.h"
#include "qx_sdk/core/registry/registry.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"
#include "tests/support/sim_i2c/sim_i2c.h"

namespace qx_sdk::components::gpio_i2c {
namespace {

namespace qe = qx_sdk::qxsdk_error;
namespace sim = tests::sim;
using ::testing::ElementsAre;

class PCF8574TSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Testbed::InProcessEmulation()) << "the test executable does not run under umockdev's preload";
    auto tb = sim::Testbed::Create();
    ASSERT_TRUE(tb) << tb.error();
    tb_ = std::move(*tb);
    chip_ = &tb_->AddBus({.number = 2}).AddPcf8574(0x27);

    ASSERT_TRUE(core::registry::DestroyRegistry(true).ok());
    auto reg = core::registry::Registry();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(reg->GetFreeDescriptor().second.ok());
    ASSERT_TRUE(reg->Set(0, connector::i2c_adapter::ch341::NewCH341(0)).ok());
    expander_ = NewPCF8574T(1);
    ASSERT_TRUE(reg->Set(1, expander_).ok());
    ASSERT_TRUE(core::link::Linker().LinkGPIOI2CAdapterToController(1, 0, 0x27).ok());
  }
  void TearDown() override { (void)core::registry::DestroyRegistry(true); }

  std::unique_ptr<sim::Testbed> tb_;
  sim::Pcf8574* chip_ = nullptr;
  std::shared_ptr<PCF8574T> expander_;
};

TEST_F(PCF8574TSimTest, PinChangesSetThePortLatch) {
  // Nothing is sent before the first pin operation.
  EXPECT_TRUE(tb_->Frames().empty());
  ASSERT_TRUE(expander_->Init(3, "out").ok());
  EXPECT_EQ(chip_->Latch(), 0xF7);
  ASSERT_TRUE(expander_->WritePin(3, 1).ok());
  EXPECT_EQ(chip_->Latch(), 0xFF);
  EXPECT_THAT(sim::ToStrings(tb_->Frames()), ElementsAre("W 0x27 [F7]", "W 0x27 [FF]"));
}

TEST_F(PCF8574TSimTest, ReadsTheLevelsTheChipSees) {
  chip_->SetInputs(0xFF & ~(1u << 5));
  ASSERT_TRUE(expander_->Init(4, "in").ok());
  ASSERT_TRUE(expander_->Init(5, "in").ok());
  EXPECT_EQ(expander_->ReadPin(4), std::make_pair(int64_t{1}, platform::Error()));
  EXPECT_EQ(expander_->ReadPin(5), std::make_pair(int64_t{0}, platform::Error()));
  // An output written low reads low while nothing else drives it.
  ASSERT_TRUE(expander_->WritePin(2, 0).ok());
  EXPECT_EQ(expander_->ReadPin(2), std::make_pair(int64_t{0}, platform::Error()));
}

TEST_F(PCF8574TSimTest, AChipThatStopsAnsweringFailsTheTransfer) {
  chip_->SetFailure(ENXIO);
  auto err = expander_->Init(0, "out");
  EXPECT_EQ(qe::MustParse(err).first, ErrCodeWritePinFailed);
  EXPECT_THAT(qe::MustParse(err).second, ::testing::StartsWith("pcf8574t: failed to write port state 0xFE: "));
  auto [v, rerr] = expander_->ReadPin(0);
  EXPECT_EQ(qe::MustParse(rerr).first, ErrCodeReadPinFailed);
  chip_->SetFailure(0);
  ASSERT_TRUE(expander_->WritePin(1, 1).ok());
  // The state changed by the failed write goes out with the next one.
  EXPECT_EQ(chip_->Latch(), 0xFE);
}

}  // namespace
}  // namespace qx_sdk::components::gpio_i2c
