// The servo position manager on the real qxsdk.bin over the simulated bus.
// The manager is one per process, so its whole life is one test.
#include "gripton_remote_control/servo_position_manager/servo_position_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"
#include "gripton_remote_control/drivers/sdk/client.h"

namespace gripton_remote_control::servo_position_manager {
namespace {

using drivers::testing::DriverTest;
using ::testing::StartsWith;
using Chip = tests::sim::Pca9685;

class ServoPositionManagerTest : public DriverTest {};

// The PCA9685 counts of the mg996's mid pulse, (350 + 2550) / 2 µs, with the
// SDK's PCA9685 at 64 Hz.
constexpr uint16_t kMid = 1450 * (4096 * 2550 / (1000000 / 64)) / 2550;

TEST_F(ServoPositionManagerTest, AllSixteenOutputsToMidRangeAndOff) {
  LoadConfig("hardware");
  Testbed();  // no bus yet; the plugin will see the one added below
  // The servo drivers initialise the plugin's SDK at start; the manager
  // relies on that.
  ASSERT_FALSE(drivers::SDKResultError(drivers::Client()->VexoSdkApi->QX_SDK_InitSDK(1)));

  // No adapter yet: making the manager fails, and is tried again next time.
  auto none = GetServoPositionManager();
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(),
              StartsWith("инициализация компонентов сервопривода: не удалось повторно связывать компонент PWM с I2C: "
                         "errorCode:"));

  // Only a CP2112 present, with the PCA9685 at 0x40.
  auto& bus = Testbed().AddBus({.number = 3, .adapter = tests::sim::AdapterKind::kCp2112});
  auto& chip = bus.AddPca9685(0x40);
  auto m = GetServoPositionManager();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Model(), "mg996");
  EXPECT_EQ((*m)->Descriptors().servos.size(), 16u);
  EXPECT_EQ(*GetServoPositionManager(), *m) << "one manager";

  // A fault on output 5 stops the run there.
  std::array<Chip::Channel, 16> before;
  for (int output = 0; output < 16; ++output) before[output] = chip.ChannelAt(output);
  Testbed().SetFaultRule([](const tests::sim::Frame& f) {
    return !f.bytes.empty() && f.bytes[0] == Chip::kLed0OnL + 4 * 5 ? EIO : 0;
  });
  auto err = (*m)->UseCalibrateValues();
  EXPECT_THAT(err.Message(),
              StartsWith("поворот сервопривода до среднего значения: не удалось осуществить поворот по углу, "
                         "определенному значением импульса: errorCode:"));
  for (int output = 0; output < 16; ++output) {
    const Chip::Channel expected = output < 5 ? Chip::Channel{0, kMid} : before[output];
    EXPECT_EQ(chip.ChannelAt(output), expected) << output;
  }

  Testbed().SetFaultRule({});
  ASSERT_FALSE((*m)->UseCalibrateValues());
  for (int output = 0; output < 16; ++output) EXPECT_EQ(chip.ChannelAt(output), (Chip::Channel{0, kMid})) << output;

  ASSERT_FALSE((*m)->ClearPosition());
  for (int output = 0; output < 16; ++output) EXPECT_EQ(chip.ChannelAt(output), Chip::Channel{}) << "off: " << output;

  // After a plugin reset its components are gone for good.
  drivers::ResetClient();
  EXPECT_THAT((*m)->ClearPosition().Message(),
              StartsWith("не удалось сбросить скважность для всех портов: errorCode:110001"));
}

}  // namespace
}  // namespace gripton_remote_control::servo_position_manager
