// The adapter driver on the real qxsdk.bin, virtual and over the simulated bus.
#include "gripton_remote_control/drivers/i2c/i2c.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"
#include "gripton_remote_control/drivers/sdk/client.h"
#include "qxsdk_client/launcher/descriptor_generation.h"

namespace gripton_remote_control::drivers::i2c {
namespace {

using qxsdk_client::launcher::DescriptorGeneration;
using testing::DriverTest;

class I2CTest : public DriverTest {};

// Runs creation and Reboot under the virtual setting and expects descriptor -1 with no error from
// both. The plugin starts on the first SDK call, so a child count of 0 at the end shows that
// neither made one.
TEST_F(I2CTest, VirtualDeviceMakesNoSdkCall) {
  LoadConfig("virtual");
  I2C adapter = NewI2C(ModelCH341);
  EXPECT_EQ(adapter.GetDescriptor(), -1);
  EXPECT_EQ(adapter.GetModel(), "ch341");
  auto [d, err] = adapter.Reboot();
  EXPECT_EQ(d, -1);
  EXPECT_FALSE(err);
  EXPECT_EQ(PluginChildren(), 0) << "no plugin was started";
}

// A fresh plugin has no SDK: the first create answers 110001, the driver
// initialises the SDK and makes the component. After a real plugin reset the
// old descriptor is refused locally, and Reboot recovers the same way.
TEST_F(I2CTest, RecoversFromUninitialisedSdkAcrossAPluginReset) {
  LoadConfig("hardware");
  // Has to come before NewI2C: that makes the first SDK call, and the plugin sees only a bus set
  // up before it starts.
  AddArmBus();
  I2C adapter = NewI2C(ModelCH341);
  ASSERT_GE(adapter.GetDescriptor(), 0);
  // Kept for the comparison after the reset, where a higher generation tells a new descriptor from
  // the old one.
  const int64_t firstGeneration = DescriptorGeneration(adapter.GetDescriptor());
  EXPECT_EQ(adapter.CheckConnection(), std::make_pair(true, int64_t{0}));
  EXPECT_FALSE(adapter.Open(0x40));
  EXPECT_FALSE(adapter.Close(0x40));

  // Drops the plugin but leaves the adapter object alone, so it still holds a descriptor of the
  // earlier generation.
  ResetClient();
  EXPECT_EQ(adapter.CheckConnection(), std::make_pair(false, int64_t{110001}));
  EXPECT_EQ(adapter.Open(0x40).Message(),
            "не удалось открыть подключение на i2c: errorCode:110001 - errorText:ComponentRegisterNotDefined");
  EXPECT_EQ(adapter.Close(0x40).Message(),
            "закрытия соединения произошло некорректно на i2c: errorCode:110001 - errorText:ComponentRegisterNotDefined");

  auto [d, err] = adapter.Reboot();
  ASSERT_FALSE(err) << err.Message();
  // Reboot must store the descriptor it returns, or the calls below would go out with the old one.
  EXPECT_EQ(d, adapter.GetDescriptor());
  EXPECT_GT(DescriptorGeneration(d), firstGeneration) << "a descriptor of the new plugin";
  EXPECT_EQ(adapter.CheckConnection(), std::make_pair(true, int64_t{0}));
  EXPECT_FALSE(adapter.Open(0x40));

  // Delete ignores the destroy result, so the descriptor going back to -1 is the visible effect.
  EXPECT_FALSE(adapter.Delete());
  EXPECT_EQ(adapter.GetDescriptor(), -1);
}

TEST_F(I2CTest, UnreachablePluginAndAbsentAdapter) {
  LoadConfig("hardware");
  // The bus carries a CP2112 alone, so the CH341 driver must report no connection while the CP2112
  // one succeeds.
  AddArmBus(tests::sim::AdapterKind::kCp2112);
  I2C ch341 = NewI2C(ModelCH341);
  EXPECT_EQ(ch341.CheckConnection().first, false) << "no CH341 on the bus";
  I2C cp2112 = NewI2C(ModelCP2112);
  EXPECT_EQ(cp2112.CheckConnection(), std::make_pair(true, int64_t{0}));

  Client()->KillPlugin();
  // The code alone cannot tell success from failure: a call that never got an answer gives 0 too,
  // so the bool decides.
  EXPECT_EQ(cp2112.CheckConnection(), std::make_pair(false, int64_t{0})) << "a call error has no code";
  I2C none = NewI2C(ModelCH341);
  // NewI2C returns no error to its caller, which leaves the descriptor as the place to see the
  // failure.
  EXPECT_EQ(none.GetDescriptor(), -1) << "a failed create leaves the driver empty";
}

}  // namespace
}  // namespace gripton_remote_control::drivers::i2c
