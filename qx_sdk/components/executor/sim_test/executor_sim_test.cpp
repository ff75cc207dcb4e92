// The executing devices on a PCA9685 behind a CH341 adapter on the simulated
// bus, built and linked as the API does it (registry and link dispatcher): the
// channel frames on the bus and the chip's registers after each command.
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qx_sdk/components/connector/i2c_adapter/ch341/ch341.h"
#include "qx_sdk/components/executor/led/ky016/ky016.h"
#include "qx_sdk/components/executor/servodrive/models/models.h"
#include "qx_sdk/components/executor/servodrive_rotate/mg996r/mg996r.h"
#include "qx_sdk/components/pwm/pca9685/pca9685.h"
#include "qx_sdk/core/link/link.h"
#include "qx_sdk/core/registry/registry.h"
#include "tests/support/sim_i2c/sim_i2c.h"

namespace qx_sdk::components::executor {
namespace {

namespace qe = qx_sdk::qxsdk_error;
namespace sim = tests::sim;
namespace registry = core::registry;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The longest wait for frames or for a blocked call; both waits end as soon as their condition
// holds.
constexpr auto kBound = std::chrono::seconds(20);

// The five-byte frame of channel `n` with off count `off` (on is always 0).
std::string Frame(int n, int off) {
  // Each channel has four registers from 6 on, and the off count goes low byte first. Channel 5
  // with 524 (0x20C) gives 1A 00 00 0C 02.
  char text[64];
  std::snprintf(text, sizeof text, "W 0x40 [%02X 00 00 %02X %02X]", 6 + 4 * n, off & 0xFF, (off >> 8) & 0xFF);
  return text;
}

// Sets up what the tests share: a simulated bus with the chip at 0x40, and the adapter and PWM
// component registered and linked. A test adds its own device and links it to channels of pwm_.
class ExecutorSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Testbed::InProcessEmulation()) << "the test executable does not run under umockdev's preload";
    auto tb = sim::Testbed::Create();
    ASSERT_TRUE(tb) << tb.error();
    tb_ = std::move(*tb);
    // The testbed owns the chip; chip_ is valid until TearDown resets tb_.
    chip_ = &tb_->AddBus({.number = 3}).AddPca9685(0x40);
    // Every test starts in a process that has not programmed the chip.
    (void)pwm::NewPWM(-1)->Destructor();
    adapter_ = Store(connector::i2c_adapter::ch341::NewCH341(0));
    auto reg = registry::Registry();
    // The PWM component takes its descriptor when it is built, so the number is fetched first and
    // Store, which picks one itself, does not fit.
    auto [d, derr] = reg->GetFreeDescriptor();
    ASSERT_FALSE(derr);
    auto [p, err] = pwm::pca9685::NewPCA9685(d);
    ASSERT_FALSE(err);
    ASSERT_FALSE(reg->Set(d, p));
    pwm_ = d;
    ASSERT_FALSE(core::link::Linker().LinkPWMToController(pwm_, adapter_, 0x40));
    ASSERT_EQ(chip_->PreScale(), 95);
    // Linking has already programmed the chip. Its frames are dropped so that a test sees only
    // those of its own commands.
    tb_->ClearFrames();
  }
  void TearDown() override {
    // Components release their workers and bus devices before the bus goes.
    registry::DestroyRegistry(true);
    tb_.reset();
  }

  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one.
  base::Descriptor Store(std::shared_ptr<base::IComponent> c) {
    auto reg = registry::Registry();
    auto [d, err] = reg->GetFreeDescriptor();
    EXPECT_FALSE(err);
    EXPECT_FALSE(reg->Set(d, std::move(c)));
    return d;
  }
  // Gives null when the component is not a T, so callers check the pointer before they use it.
  template <class T>
  std::shared_ptr<T> Get(base::Descriptor d) {
    auto [c, err] = registry::Registry()->Get(d);
    EXPECT_FALSE(err);
    return std::dynamic_pointer_cast<T>(c);
  }
  std::vector<std::string> Frames() { return sim::ToStrings(tb_->Frames()); }

  std::unique_ptr<sim::Testbed> tb_;
  sim::Pca9685* chip_ = nullptr;
  base::Descriptor adapter_ = -1, pwm_ = -1;
};

TEST_F(ExecutorSimTest, PositionalServoWritesTheServoCounts) {
  auto reg = registry::Registry();
  auto [d, derr] = reg->GetFreeDescriptor();
  ASSERT_FALSE(derr);
  ASSERT_FALSE(reg->Set(d, servodrive::models::NewModel(d, "q7350")));
  // The linker is given descriptors, not objects, so the device has to be in the registry before
  // this call.
  ASSERT_FALSE(core::link::Linker().LinkServodriveToController(d, pwm_, 0));
  auto servo = Get<servodrive::IServo>(d);
  ASSERT_NE(servo, nullptr);

  ASSERT_FALSE(servo->TurnByPulse(1500));
  EXPECT_THAT(Frames(), ElementsAre("W 0x40 [06 00 00 88 01]"));  // 392 counts
  EXPECT_EQ(chip_->ChannelAt(0), (sim::Pca9685::Channel{0, 392}));
  EXPECT_EQ(servo->GetCurrentAngle(), 90);

  tb_->ClearFrames();
  ASSERT_FALSE(servo->SetPositionToMidWorkingRange());
  EXPECT_EQ(chip_->ChannelAt(0).off, 391);

  // 91°, 92°, 93°: 1501, 1512, 1523 µs.
  tb_->ClearFrames();
  // One frame per degree, starting from the 90° of the middle position.
  ASSERT_FALSE(servo->Turn(3, 666, false));
  EXPECT_THAT(Frames(), ElementsAre(Frame(0, 393), Frame(0, 395), Frame(0, 398)));
  EXPECT_EQ(servo->GetCurrentAngle(), 93);

  tb_->ClearFrames();
  ASSERT_FALSE(servo->Reset());
  EXPECT_THAT(Frames(), ElementsAre(Frame(0, 0)));
}

TEST_F(ExecutorSimTest, ResetEndsASynchronousTurnOnTheChip) {
  auto reg = registry::Registry();
  auto [d, derr] = reg->GetFreeDescriptor();
  ASSERT_FALSE(derr);
  auto servo = servodrive::models::NewModel(d, "mg996");
  ASSERT_FALSE(reg->Set(d, servo));
  ASSERT_FALSE(core::link::Linker().LinkServodriveToController(d, pwm_, 15));
  ASSERT_FALSE(servo->TurnByPulse(350));
  auto turn = std::async(std::launch::async, [&] { return servo->Turn(200, 5, false); });
  // The first frame belongs to TurnByPulse, the second to the turn's first step. Two frames
  // therefore show that the turn is under way when Reset comes.
  ASSERT_TRUE(tb_->WaitForFrames([](const auto& f) { return f.size() >= 2; }, kBound));
  ASSERT_FALSE(servo->Reset());
  ASSERT_EQ(turn.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(turn.get());
  // An off count of 0 shows that no step was written after Reset had switched the channel off.
  EXPECT_EQ(chip_->ChannelAt(15), (sim::Pca9685::Channel{0, 0}));
  EXPECT_EQ(servo->State(), StateIdle);
}

TEST_F(ExecutorSimTest, RotationServoWritesThePortFractionAndSwitchesOff) {
  auto reg = registry::Registry();
  auto [d, derr] = reg->GetFreeDescriptor();
  ASSERT_FALSE(derr);
  ASSERT_FALSE(reg->Set(d, servodrive_rotate::mg996r::NewMG996R(d)));
  ASSERT_FALSE(core::link::Linker().LinkServodriveRotateToController(d, pwm_, 5));
  auto servo = Get<servodrive_rotate::IServodriveRotate>(d);
  ASSERT_NE(servo, nullptr);

  ASSERT_FALSE(servo->RotateByPulseOverTime(2000, 20, false));
  // The rotation servo goes through the port's fraction formula, so its counts can differ from the
  // positional servo's: 1500 µs is 392 there and 393 by the fraction.
  EXPECT_THAT(Frames(), ElementsAre("W 0x40 [1A 00 00 0C 02]", "W 0x40 [1A 00 00 00 00]"));  // 524, then off

  tb_->ClearFrames();
  ASSERT_FALSE(servo->RotateWithRelativeSpeed(0, 100, true));  // 415 µs: 108 counts
  // The asynchronous call may return before the worker's first frame, so the register is read only
  // after one has arrived.
  ASSERT_TRUE(tb_->WaitForFrames([](const auto& f) { return !f.empty(); }, kBound));
  EXPECT_EQ(chip_->ChannelAt(5).off, 108);
  EXPECT_EQ(servo->State(), StateMoving);
  ASSERT_FALSE(servo->Reset());
  EXPECT_EQ(chip_->ChannelAt(5).off, 0);
  EXPECT_EQ(qe::MustParse(servo->RotateByPulse(1475, false)).first, 223001);
}

TEST_F(ExecutorSimTest, LedSinglePulseAndFlashingOnThreeChannels) {
  auto reg = registry::Registry();
  auto [d, derr] = reg->GetFreeDescriptor();
  ASSERT_FALSE(derr);
  ASSERT_FALSE(reg->Set(d, led::ky016::NewKY016(d)));
  ASSERT_FALSE(core::link::Linker().LinkLedToController(d, pwm_, 8, 9, 10));
  auto led = Get<led::ILed>(d);
  ASSERT_NE(led, nullptr);

  ASSERT_FALSE(led->SinglePulse(255, 0, 128, 30ms, false));
  // Each change of colour takes three frames, one per channel, even for a colour of 0. Full
  // brightness, 255, is 104 counts and 128 is 52.
  EXPECT_THAT(Frames(), ElementsAre(Frame(8, 104), Frame(9, 0), Frame(10, 52),  // lit
                                    Frame(8, 0), Frame(9, 0), Frame(10, 0)));   // off
  tb_->ClearFrames();
  ASSERT_FALSE(led->FlashingWithFrequency(0, 255, 0, 2, 50, false));  // 10 ms lit, 10 ms dark
  // Two flashes of six frames each, then a closing switch-off of three: 15 in all.
  EXPECT_THAT(Frames(), ElementsAre(Frame(8, 0), Frame(9, 104), Frame(10, 0), Frame(8, 0), Frame(9, 0), Frame(10, 0),
                                    Frame(8, 0), Frame(9, 104), Frame(10, 0), Frame(8, 0), Frame(9, 0), Frame(10, 0),
                                    Frame(8, 0), Frame(9, 0), Frame(10, 0)));

  // Held until another thread resets it.
  auto held = std::async(std::launch::async, [&] { return led->SinglePulse(0, 0, 255, 0ns, false); });
  // The 15 flashing frames are still on record, so 18 means that the three frames of the held
  // pulse are out.
  ASSERT_TRUE(tb_->WaitForFrames([](const auto& f) { return f.size() >= 18; }, kBound));
  EXPECT_EQ(chip_->ChannelAt(10).off, 104);
  ASSERT_FALSE(led->Reset());
  ASSERT_EQ(held.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(held.get());
  EXPECT_EQ(chip_->ChannelAt(10).off, 0);
  EXPECT_EQ(led->Port(), std::make_tuple(int64_t{8}, int64_t{9}, int64_t{10}, platform::Error()));
}

TEST_F(ExecutorSimTest, LedExtendedAfterLinkingGetsTheRangeOnItsPorts) {
  auto reg = registry::Registry();
  auto [d, derr] = reg->GetFreeDescriptor();
  ASSERT_FALSE(derr);
  auto device = std::make_shared<led::Led>(std::make_shared<Executor>(base::BasicComponent::New(d)));
  ASSERT_FALSE(reg->Set(d, device));
  // The plain Led is linked before it has a model. The extension below must pass the model's range
  // on to the ports already linked, or the brightness could not be turned into counts.
  ASSERT_FALSE(core::link::Linker().LinkLedToController(d, pwm_, 0, 1, 2));
  auto [m, err] = led::ky016::ExtendToModel(device, "ky016");
  ASSERT_FALSE(err);
  // The model takes over the descriptor, so the Get below finds it in place of the plain device.
  ASSERT_FALSE(reg->Update(d, m));
  ASSERT_FALSE(Get<led::ILed>(d)->Flicker(100, 0, 0, 1, 50ms, false));  // 10 steps of 10
  auto frames = Frames();
  // Three channels, each with a starting frame, ten steps up and ten down, and a switch-off: 66
  // frames.
  ASSERT_EQ(frames.size(), 3u * (1 + 20 + 1));
  // The tenth group after the starting one is the peak, and its first frame is channel 0.
  EXPECT_EQ(frames[3 * 10], Frame(0, 41));  // 100 of 255
  EXPECT_EQ(chip_->ChannelAt(0).off, 0);
}

}  // namespace
}  // namespace qx_sdk::components::executor
