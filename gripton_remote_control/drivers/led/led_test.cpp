// The LED driver: virtual without any SDK call, hardware on the real qxsdk.bin
// over the simulated bus (red, green and blue on PCA9685 outputs 13, 14, 15).
#include "gripton_remote_control/drivers/led/led.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"
#include "gripton_remote_control/drivers/sdk/client.h"

namespace gripton_remote_control::drivers::led {
namespace {

using namespace std::chrono_literals;
using testing::DriverTest;
using ::testing::StartsWith;
using Channel = tests::sim::Pca9685::Channel;

// Rgb() in the hardware fixture reads outputs 13, 14 and 15 by number, so changed pins must be
// changed there too.
const LEDConfig kConfig{.Name = "led", .RedPin = 13, .GreenPin = 14, .BluePin = 15};

// Pins truncation rather than rounding: 999,999 ns is one nanosecond short of a millisecond and
// still gives 0.
TEST(ConvertTime, WholeMilliseconds) {
  EXPECT_EQ(convertTime(1500us), 1);
  EXPECT_EQ(convertTime(0ns), 0);
  EXPECT_EQ(convertTime(999999ns), 0);
  EXPECT_EQ(convertTime(2s), 2000);
}

class LEDTest : public DriverTest {};

TEST_F(LEDTest, VirtualLedMakesNoSdkCall) {
  LoadConfig("virtual");
  auto l = NewVirtualLED(kConfig);
  ASSERT_TRUE(l);
  auto& led = **l;
  const lm::Flashing flashing{lm::Red, 100ms, 100ms, 5};
  // A braced list is evaluated left to right, so the calls run in the order written and Connect
  // comes before Disconnect.
  for (auto err : {led.SinglePulse(lm::Green, 1s), led.FlashingWithPause(flashing, 3),
                   led.FlashingWithFrequency(flashing), led.Flicker({lm::Blue, 1s}, 2), led.Stop(), led.Connect(),
                   led.Disconnect()}) {
    EXPECT_FALSE(err) << err.Message();
  }
  // Still -1 although Connect was called: for a virtual LED it returns before any descriptor is
  // assigned.
  EXPECT_EQ(led.String(), "Светодиод (led [-1])");
  // Client() starts the plugin on first use, so a count of zero shows that no call got as far as
  // the SDK.
  EXPECT_EQ(PluginChildren(), 0);
}

class HardwareLEDTest : public LEDTest {
 protected:
  // The bus is added before a test builds its LED, so the adapter is there when the PWM tries its
  // link.
  void SetUp() override {
    LEDTest::SetUp();
    LoadConfig("hardware");
    bus_ = &AddArmBus();
  }
  // The cast is unchecked and relies on the chip at 0x40 being a PCA9685, the same address the
  // tests give the PWM.
  tests::sim::Pca9685& Chip() { return *static_cast<tests::sim::Pca9685*>(bus_->ChipAt(0x40)); }
  std::array<Channel, 3> Rgb() { return {Chip().ChannelAt(13), Chip().ChannelAt(14), Chip().ChannelAt(15)}; }
  // Waits until `done` holds for the three outputs (the plugin lights the LED
  // on a thread of its own).
  bool WaitForRgb(const std::function<bool(const std::array<Channel, 3>&)>& done) {
    // The frames passed in are ignored; the channels are read afresh at each check, for at most 10
    // s.
    return Testbed().WaitForFrames([&](const auto&) { return done(Rgb()); }, 10s);
  }
  // An output is dark when its full-off bit is set or when it switches on and off at the same
  // count. On 0 with off 800 is lit; on 0 with off 0 is dark.
  static bool Lit(const Channel& c) { return (c.off & tests::sim::Pca9685::kFullBit) == 0 && c.off != c.on; }

  tests::sim::Bus* bus_ = nullptr;
};

TEST_F(HardwareLEDTest, LightsTheConfiguredOutputs) {
  auto l = NewHardwareLED(kConfig, {.Address = 0x40});
  ASSERT_TRUE(l) << l.error().Message();
  auto& led = **l;
  EXPECT_GE(led.GetDescriptor(), 0);

  // 60 s outlasts the waits that follow, so red goes out because it was replaced and not because
  // its time ran out.
  ASSERT_FALSE(led.SinglePulse(lm::Red, 60s));
  ASSERT_TRUE(WaitForRgb([](const auto& rgb) { return Lit(rgb[0]); }));
  EXPECT_FALSE(Lit(Rgb()[1]));
  EXPECT_FALSE(Lit(Rgb()[2]));
  for (int other : {0, 1, 12}) EXPECT_FALSE(Lit(Chip().ChannelAt(other))) << other;

  // The next light replaces the running one.
  ASSERT_FALSE(led.Flicker({lm::Green, 1s}, 0));
  // All three outputs are in one condition, because the old colour may still be lit for a moment
  // after the new call returns.
  ASSERT_TRUE(WaitForRgb([](const auto& rgb) { return !Lit(rgb[0]) && Lit(rgb[1]) && !Lit(rgb[2]); }));
  ASSERT_FALSE(led.FlashingWithFrequency({lm::Blue, 0ns, 0ns, 2}));
  ASSERT_TRUE(WaitForRgb([](const auto& rgb) { return !Lit(rgb[0]) && !Lit(rgb[1]) && Lit(rgb[2]); }));

  ASSERT_FALSE(led.Stop());
  ASSERT_TRUE(WaitForRgb([](const auto& rgb) { return !Lit(rgb[0]) && !Lit(rgb[1]) && !Lit(rgb[2]); }));
  Testbed().ClearFrames();
  // Three pulses with one write on and one off make 3 × 2 = 6, the least the last wait accepts.
  ASSERT_FALSE(led.FlashingWithPause({lm::Color{0, 0, 255}, 50ms, 50ms, 0}, 3));
  ASSERT_TRUE(WaitForRgb([](const auto& rgb) { return Lit(rgb[2]); }));
  // Three flashes, each lighting blue and switching it off again.
  ASSERT_TRUE(WaitForRgb([&](const auto& rgb) { return !Lit(rgb[2]) && PwmWrites().size() >= 6; }));
}

TEST_F(HardwareLEDTest, DisconnectAndConnect) {
  auto l = NewHardwareLED(kConfig, {.Address = 0x40});
  ASSERT_TRUE(l);
  auto& led = **l;
  // Kept to show below that Connect makes a new component instead of reviving this one.
  const int64_t old = led.GetDescriptor();
  ASSERT_FALSE(led.Disconnect());
  EXPECT_EQ(led.GetDescriptor(), -1);
  EXPECT_FALSE(led.Disconnect()) << "no LED component left; the PWM driver is disconnected again";
  // With descriptor -1 the call still reaches the SDK, whose refusal is wrapped with the LED's
  // name.
  EXPECT_THAT(led.Stop().Message(), StartsWith("не удалось выключить светодиод Светодиод (led [-1]): [errorCode:"));
  EXPECT_THAT(led.SinglePulse(lm::Red, 1s).Message(),
              StartsWith("не удалось выполнить непрерывное свечение светодиодом Светодиод (led [-1]):  [errorCode:"));

  ASSERT_FALSE(led.Connect());
  EXPECT_GE(led.GetDescriptor(), 0);
  EXPECT_NE(led.GetDescriptor(), old);
  // A valid descriptor alone would not prove the link; green lighting up on output 14 does.
  ASSERT_FALSE(led.SinglePulse(lm::Green, 60s));
  ASSERT_TRUE(WaitForRgb([](const auto& rgb) { return Lit(rgb[1]); }));
}

// The chip's outputs run from 0 to 15, so 16 is the first that doesn't exist. Green and blue are
// valid, which leaves red as the cause, and the expected text is that of the link step, not of
// component creation.
TEST_F(HardwareLEDTest, LinkToAMissingOutputFails) {
  auto l = NewHardwareLED({.Name = "led", .RedPin = 16, .GreenPin = 14, .BluePin = 15}, {.Address = 0x40});
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().Message(),
              StartsWith("не удалось подключить светодиод к ШИМ контроллеру при создании LED-компонента: [errorCode:"));
}

}  // namespace
}  // namespace gripton_remote_control::drivers::led
