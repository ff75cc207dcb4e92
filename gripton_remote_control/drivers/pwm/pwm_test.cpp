// The PWM driver on the real qxsdk.bin, virtual and over the simulated bus.
#include "gripton_remote_control/drivers/pwm/pwm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"
#include "gripton_remote_control/drivers/sdk/client.h"

namespace gripton_remote_control::drivers::pwm {
namespace {

using testing::DriverTest;
using ::testing::StartsWith;

class PWMTest : public DriverTest {};

TEST_F(PWMTest, VirtualDeviceMakesNoSdkCall) {
  LoadConfig("virtual");
  auto p = NewPWM({.Address = 0x40});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetAddress(), 0x40);
  EXPECT_EQ(p->GetDescriptor(), -1);
  EXPECT_EQ(p->GetI2CDescriptor(), -1);
  EXPECT_EQ(p->GetI2CModel(), "");
  // The types are spelled out because make_pair would otherwise deduce int, and the pair would not
  // have the method's own type.
  EXPECT_EQ(p->Reboot(), std::make_pair(int64_t{-1}, platform::Error()));
  EXPECT_EQ(p->CheckState(), std::make_pair(uint8_t{0}, platform::Error()));
  EXPECT_FALSE(p->Disconnect()) << "holds nothing: no destroy call";
  // The address is printed in decimal: 0x40 is 64.
  EXPECT_EQ(p->String(), "ШИМ (-1 Адрес: [64])");
  EXPECT_EQ(PluginChildren(), 0);
}

// Which adapter the PCA9685 ends linked through, by the adapters present.
TEST_F(PWMTest, LinksThroughTheAdapterPresent) {
  // An empty bus means no adapter at all; readable says whether CheckState should get through to
  // the chip.
  struct Case {
    const char* name;
    std::optional<tests::sim::AdapterKind> bus;
    const char* model;
    bool readable;
  };
  const Case cases[] = {
      {"ch341", tests::sim::AdapterKind::kCh341, "ch341", true},
      {"cp2112 only", tests::sim::AdapterKind::kCp2112, "cp2112", true},
      {"no adapter", std::nullopt, "cp2112", false},
  };
  LoadConfig("hardware");
  // Moves on only after a case that added a bus, so each added bus gets its own number.
  int number = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a plugin of its own that sees only its bus.
    ResetClient();
    // Null in the case without a bus; only the readable branch dereferences it.
    tests::sim::Chip* chip = c.bus ? AddArmBus(*c.bus, number).ChipAt(0x40) : nullptr;
    auto p = NewPWM({.Address = 0x40});
    // Holds without an adapter too: both links fail, yet NewPWM returns the PWM with its CP2112
    // adapter, and only the read below shows the failure.
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->GetI2CModel(), c.model);
    EXPECT_GE(p->GetDescriptor(), 0);
    EXPECT_GE(p->GetI2CDescriptor(), 0) << "the CP2112 adapter is kept even when its link failed";
    auto [mode1, err] = p->CheckState();
    if (c.readable) {
      EXPECT_FALSE(err) << err.Message();
      // Compared with the simulated chip's own register instead of a constant, so the test doesn't
      // depend on which mode bits the link sets.
      EXPECT_EQ(mode1, chip->Register(tests::sim::Pca9685::kMode1)) << "the chip's MODE1, as the link set it up";
    } else {
      EXPECT_THAT(err.Message(), StartsWith("не удалось считать байт данных с регистра: errorCode:"));
    }
    (void)p->Delete();
    // The next case's bus replaces this one.
    if (c.bus) {
      // Unplugged so that the CH341 of the first case can't answer in the second, where the
      // fallback is to be tested.
      Testbed().FindBus(number)->Unplug();
      ++number;
    }
  }
}

TEST_F(PWMTest, RebootMakesNewComponents) {
  LoadConfig("hardware");
  AddArmBus();
  auto p = NewPWM({.Address = 0x40});
  ASSERT_TRUE(p);
  // Saved before Reboot overwrites them; the old PWM descriptor is read again below to show that
  // its component was destroyed.
  const int64_t oldPwm = p->GetDescriptor(), oldAdapter = p->GetI2CDescriptor();
  auto [d, err] = p->Reboot();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(d, p->GetDescriptor());
  EXPECT_NE(d, oldPwm);
  EXPECT_NE(p->GetI2CDescriptor(), oldAdapter);
  // Shows that the new pair is linked as well as created, which Reboot's own result does not tell.
  EXPECT_FALSE(p->CheckState().second);
  // The old components are gone.
  auto& api = *Client()->VexoSdkApi;
  EXPECT_NE(api.QX_SDK_Sigmod_PWM_ReadByte(oldPwm, Mode1).errorCode, 0);

  EXPECT_FALSE(p->Disconnect());
  EXPECT_EQ(p->GetDescriptor(), -1);
  EXPECT_EQ(p->GetI2CDescriptor(), -1);
  // d is a copy, so it still names the destroyed component after Disconnect has set the object's
  // descriptor to -1.
  EXPECT_NE(api.QX_SDK_Sigmod_PWM_ReadByte(d, Mode1).errorCode, 0);
}

// Constructed directly instead of through NewPWM, which would create components under the hardware
// configuration. With both descriptors at -1, Disconnect must not reach Client(), and so no plugin
// is started.
TEST_F(PWMTest, DisconnectOfNothingMakesNoSdkCall) {
  LoadConfig("hardware");
  PWM p(0x40, -1, -1, "ch341");
  EXPECT_FALSE(p.Disconnect());
  EXPECT_EQ(PluginChildren(), 0);
}

}  // namespace
}  // namespace gripton_remote_control::drivers::pwm
