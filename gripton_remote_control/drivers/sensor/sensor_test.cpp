// The current-sensor driver on the real qxsdk.bin, virtual and over the
// simulated bus with an INA219 at 0x41.
#include "gripton_remote_control/drivers/sensor/sensor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"
#include "gripton_remote_control/drivers/sdk/client.h"

namespace gripton_remote_control::drivers::sensor {
namespace {

using testing::DriverTest;
using ::testing::FloatNear;
using ::testing::MatchesRegex;
using Ina = tests::sim::Ina219;

const SensorConfig kConfig{.Address = 0x41, .PossibleCurrent = 2.8f, .TimerServodriveEmergencyShutdown = 3,
                           .TimerNormalizeServodrive = 5};

class SensorTest : public DriverTest {
 protected:
  // 0.25 A through the 0.1 Ω shunt, 5 V on the bus.
  static void SetReadings(tests::sim::Bus& bus) {
    bus.ChipAt(0x41)->SetRegister(Ina::kShuntVoltage, 2500);
    bus.ChipAt(0x41)->SetRegister(Ina::kBusVoltage, 10000);
  }
};

TEST_F(SensorTest, VirtualDeviceReadsNothing) {
  LoadConfig("virtual");
  auto s = NewSensor(kConfig);
  EXPECT_EQ(s->GetDescriptor(), -1);
  EXPECT_EQ(s->String(), "Датчик тока (-1 Адрес: [65])");
  auto [a, aerr] = s->Current();
  EXPECT_EQ(aerr.Message(), "не удалось считать текущие показатели датчика тока (сила тока)");
  EXPECT_EQ(a, Ampere(0));
  auto [v, verr] = s->Voltage();
  EXPECT_EQ(verr.Message(), "не удалось считать показатели датчика тока (напряжение)");
  EXPECT_FALSE(s->Disconnect());
  EXPECT_EQ(PluginChildren(), 0);
}

// The adapter the sensor ends linked through, by the adapters present.
TEST_F(SensorTest, ReadsThroughTheAdapterPresent) {
  for (auto kind : {tests::sim::AdapterKind::kCh341, tests::sim::AdapterKind::kCp2112}) {
    SCOPED_TRACE(tests::sim::AdapterKindName(kind));
    LoadConfig("hardware");
    ResetClient();
    const int number = kind == tests::sim::AdapterKind::kCh341 ? 1 : 2;
    if (auto* earlier = Testbed().FindBus(1); earlier != nullptr && number == 2) earlier->Unplug();
    auto& bus = AddArmBus(kind, number);
    SetReadings(bus);
    auto s = NewSensor(kConfig);
    EXPECT_GE(s->GetDescriptor(), 0);
    EXPECT_GE(s->GetI2CDescriptor(), 0);
    auto [a, aerr] = s->Current();
    ASSERT_FALSE(aerr) << aerr.Message();
    EXPECT_THAT(a.value, FloatNear(0.25f, 1e-4f));
    auto [v, verr] = s->Voltage();
    ASSERT_FALSE(verr) << verr.Message();
    EXPECT_THAT(v.value, FloatNear(5.0f, 1e-4f));
    (void)s->Disconnect();
  }
}

// Neither link works: the INA219 component is kept without an adapter and the
// readings carry the SDK's error.
TEST_F(SensorTest, NoAdapterLinked) {
  LoadConfig("hardware");
  Testbed();  // no bus yet; the plugin will see the one added below
  auto s = NewSensor(kConfig);
  EXPECT_GE(s->GetDescriptor(), 0);
  EXPECT_EQ(s->GetI2CDescriptor(), -1);
  auto [a, err] = s->Current();
  EXPECT_THAT(err.Message(), MatchesRegex("не удалось считать текущие показатели датчика тока \\(сила тока\\): "
                                          "\\[.+ \\| [0-9]+\\]:errorCode:[0-9]+ - errorText:.+"));
  auto [v, verr] = s->Voltage();
  EXPECT_THAT(verr.Message(), MatchesRegex("не удалось считать показатели датчика тока \\(напряжение\\): "
                                           "\\[.+ \\| [0-9]+\\]:errorCode:[0-9]+ - errorText:.+"));

  // Connect makes new components and succeeds even though nothing links;
  // with the bus plugged in it reads.
  auto& bus = AddArmBus();
  SetReadings(bus);
  const int64_t old = s->GetDescriptor();
  EXPECT_FALSE(s->Connect());
  EXPECT_NE(s->GetDescriptor(), old);
  EXPECT_GE(s->GetI2CDescriptor(), 0);
  EXPECT_THAT(s->Current().first.value, FloatNear(0.25f, 1e-4f));

  EXPECT_FALSE(s->Disconnect());
  EXPECT_EQ(s->GetDescriptor(), -1);
  EXPECT_EQ(s->GetI2CDescriptor(), -1);
  EXPECT_EQ(s->Current().second.Message(), "не удалось считать текущие показатели датчика тока (сила тока)");
  ResetClient();
  EXPECT_FALSE(s->Disconnect()) << "holds nothing";
  EXPECT_EQ(PluginChildren(), 0) << "a second disconnect makes no SDK call";
}

}  // namespace
}  // namespace gripton_remote_control::drivers::sensor
