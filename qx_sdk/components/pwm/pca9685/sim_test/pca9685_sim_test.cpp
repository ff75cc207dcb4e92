// The PCA9685 linked to a CH341 adapter on the simulated bus through the link
// dispatcher, as the API does it: the bytes on the bus and the chip's
// registers after each operation.
#include <cerrno>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qx_sdk/components/connector/i2c_adapter/ch341/ch341.h"
#include "qx_sdk/components/pwm/pca9685/pca9685.h"
#include "qx_sdk/core/link/link.h"
#include "qx_sdk/core/registry/registry.h"
#include "tests/support/sim_i2c/sim_i2c.h"

namespace qx_sdk::components::pwm::pca9685 {
namespace {

namespace qe = qx_sdk::qxsdk_error;
namespace sim = tests::sim;
namespace registry = core::registry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

qe::ErrorCode code(const platform::Error& e) { return qe::MustParse(e).first; }

const std::vector<std::string> kProgramming = {"W 0x40 [00 A1]", "W 0x40 [00]",    "R 0x40 [21]",
                                               "W 0x40 [00 31]", "W 0x40 [FE 5F]", "W 0x40 [00 21]"};

class PCA9685SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Testbed::InProcessEmulation()) << "the test executable does not run under umockdev's preload";
    auto tb = sim::Testbed::Create();
    ASSERT_TRUE(tb) << tb.error();
    tb_ = std::move(*tb);
    chip_ = &tb_->AddBus({.number = 3}).AddPca9685(0x40);
    // Every test starts in a process that has not programmed the chip.
    (void)NewPWM(-1)->Destructor();
    ASSERT_TRUE(IsFirstConn());
  }
  void TearDown() override {
    // Components release their bus devices before the simulated bus goes.
    registry::DestroyRegistry(true);
    tb_.reset();
  }

  base::Descriptor Store(std::shared_ptr<base::IComponent> c) {
    auto reg = registry::Registry();
    auto [d, err] = reg->GetFreeDescriptor();
    EXPECT_FALSE(err);
    EXPECT_FALSE(reg->Set(d, std::move(c)));
    return d;
  }

  // A CH341 and a PCA9685 in the registry, linked at 0x40.
  std::shared_ptr<PCA9685> Linked() {
    auto adapter = connector::i2c_adapter::ch341::NewCH341(0);
    const auto a = Store(adapter);
    auto reg = registry::Registry();
    auto [d, derr] = reg->GetFreeDescriptor();
    auto [pwm, err] = NewPCA9685(d);
    EXPECT_FALSE(err);
    EXPECT_FALSE(reg->Set(d, pwm));
    EXPECT_FALSE(core::link::Linker().LinkPWMToController(d, a, 0x40));
    return pwm;
  }

  std::vector<std::string> Frames() { return sim::ToStrings(tb_->Frames()); }

  std::unique_ptr<sim::Testbed> tb_;
  sim::Pca9685* chip_ = nullptr;
};

TEST_F(PCA9685SimTest, LinkProgramsTheChip) {
  auto pwm = Linked();
  EXPECT_EQ(Frames(), kProgramming);
  EXPECT_EQ(chip_->PreScale(), 95);
  EXPECT_EQ(chip_->Mode1(), 0x21);
  EXPECT_FALSE(IsFirstConn());
  auto [mode1, err] = pwm->ReadRegByte(0);
  EXPECT_FALSE(err);
  EXPECT_EQ(mode1, 0x21);
}

TEST_F(PCA9685SimTest, ChannelWritesAreOneFrameEach) {
  auto pwm = Linked();
  tb_->ClearFrames();
  EXPECT_FALSE(pwm->SetDutyCycle(3, 0, 4096));
  EXPECT_FALSE(pwm->SetDutyCycle(15, 100, 2000));
  EXPECT_THAT(Frames(), ElementsAre("W 0x40 [12 00 00 00 10]", "W 0x40 [42 64 00 D0 07]"));
  EXPECT_EQ(chip_->ChannelAt(3), (sim::Pca9685::Channel{0, 0x1000}));
  EXPECT_EQ(chip_->ChannelAt(15), (sim::Pca9685::Channel{100, 2000}));
}

TEST_F(PCA9685SimTest, FractionsAt64Hz) {
  auto pwm = Linked();
  auto [servo, err] = pwm->LinkToController(nullptr, 0);
  ASSERT_FALSE(err);
  servo->SetMinPulse(415);
  servo->SetMaxPulse(2530);
  const std::pair<float, uint16_t> cases[] = {
      {0.0f, 108}, {1.0f, 663}, {(1500.0f - 415.0f) / (2530.0f - 415.0f), 393}};
  for (auto [f, off] : cases) {
    ASSERT_FALSE(servo->SetFraction(f));
    EXPECT_EQ(chip_->ChannelAt(0), (sim::Pca9685::Channel{0, off})) << f;
  }
}

TEST_F(PCA9685SimTest, RefusedChannelsAndPrescalesSendNothing) {
  auto pwm = Linked();
  tb_->ClearFrames();
  for (int64_t chn : {int64_t(16), int64_t(-1)}) {
    EXPECT_EQ(code(pwm->SetDutyCycle(chn, 0, 100)), 212006) << chn;
    EXPECT_EQ(code(pwm->LinkToController(nullptr, chn).second), 212006) << chn;
  }
  EXPECT_EQ(code(pwm->SetDutyCycle(0, 0, 4097)), 212004);
  EXPECT_EQ(code(pwm->SetDutyCycle(0, -1, 0)), 212003);
  (void)NewPWM(-1)->Destructor();
  // 20 Hz needs prescaler 305, which the register cannot hold; 2500 Hz needs
  // less than 3.
  EXPECT_EQ(code(pwm->SetFreq(20)), 212001);
  EXPECT_EQ(code(pwm->SetFreq(2500)), 212001);
  EXPECT_THAT(Frames(), IsEmpty());
  EXPECT_EQ(chip_->PreScale(), 95);
  EXPECT_TRUE(IsFirstConn());
  // A frequency the chip can take is programmed now.
  EXPECT_FALSE(pwm->SetFreq(50));
  EXPECT_EQ(chip_->PreScale(), 122);
}

TEST_F(PCA9685SimTest, AFailedProgrammingIsRetried) {
  chip_->SetFailure(ENXIO);
  auto pwm = Linked();  // the link stands; the programming failed
  EXPECT_TRUE(IsFirstConn());
  EXPECT_THAT(Frames(), ElementsAre("W 0x40 [00 A1] ENXIO"));
  chip_->SetFailure(0);
  tb_->ClearFrames();
  // The next programming request reaches the chip; the channel writes work.
  EXPECT_FALSE(pwm->SetFreq(64));
  EXPECT_EQ(Frames(), kProgramming);
  EXPECT_FALSE(IsFirstConn());
  EXPECT_FALSE(pwm->SetDutyCycle(1, 0, 300));
  EXPECT_EQ(chip_->ChannelAt(1).off, 300);
}

TEST_F(PCA9685SimTest, DestroyResetsEveryChannelAndClosesTheConnection) {
  auto pwm = Linked();
  ASSERT_FALSE(pwm->SetDutyCycle(5, 0, 1000));
  tb_->ClearFrames();
  EXPECT_FALSE(pwm->Destructor());
  EXPECT_TRUE(IsFirstConn());
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 16u);
  EXPECT_EQ(frames[0], "W 0x40 [06 00 00 00 00]");
  EXPECT_EQ(frames[15], "W 0x40 [42 00 00 00 00]");
  EXPECT_EQ(chip_->ChannelAt(5), (sim::Pca9685::Channel{0, 0}));
  // The connection is closed; writes now fail.
  EXPECT_EQ(pwm->SetDutyCycle(5, 0, 10).Message(), "write /dev/i2c-3: file already closed");
}

// A register read holds the bus from the pointer write to the read: channel
// writes from executor threads never move the pointer in between.
TEST_F(PCA9685SimTest, RegisterReadsDuringChannelWrites) {
  auto pwm = Linked();
  constexpr int kRounds = 150;
  std::thread executor([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_FALSE(pwm->SetDutyCycle(i % 16, 0, i));
  });
  for (int i = 0; i < kRounds; ++i) {
    auto [prescale, err] = pwm->ReadRegByte(0xFE);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(prescale, 95) << "round " << i;
  }
  executor.join();
}

}  // namespace
}  // namespace qx_sdk::components::pwm::pca9685
