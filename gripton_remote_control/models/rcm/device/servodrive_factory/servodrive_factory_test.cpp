/*
 * Checks the factory's three outcomes in one test: a virtual servo, an unknown type, and a
 * hardware servo made against a simulated bus.
 */
#include "gripton_remote_control/models/rcm/device/servodrive_factory/servodrive_factory.h"

#include <gtest/gtest.h>

#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"

namespace gripton_remote_control::models::rcm::device::servodrive_factory {
namespace {

namespace sd = drivers::servodrive;

class ServoDriveFactoryTest : public drivers::testing::DriverTest {};

TEST_F(ServoDriveFactoryTest, ByDeviceType) {
  LoadConfig("virtual");
  auto [v, verr] = NewServoDrive(sd::ConfigOf(sd::GTServo::Claw), {.Address = 0x40}, "virtual", "mg996");
  ASSERT_FALSE(verr) << verr.Message();
  EXPECT_EQ(v->GetType(), "virtual");
  EXPECT_EQ(v->String(), "Сервопривод (claw [-1])");
  // The capital H is the point: the type is compared exactly, so "Hardware" is unknown although
  // "hardware" is valid.
  auto [bad, err] = NewServoDrive(sd::ConfigOf(sd::GTServo::Claw), {.Address = 0x40}, "Hardware", "mg996");
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(err.Message(), "не найден тип сервопривода: 'Hardware'");

  LoadConfig("hardware");
  // The simulated bus has to be there before the servo is made, because the last check reads the
  // chip at 0x40 for what the new driver wrote.
  auto& bus = AddArmBus();
  auto [h, herr] = NewServoDrive(sd::ConfigOf(sd::GTServo::Claw), {.Address = 0x40}, "hardware", "mg996");
  ASSERT_FALSE(herr) << herr.Message();
  EXPECT_EQ(h->GetType(), "hardware");
  EXPECT_TRUE(h->GetState());
  // Claw is on output 3, at its start position.
  EXPECT_NE(static_cast<tests::sim::Pca9685*>(bus.ChipAt(0x40))->ChannelAt(3).off, 0);
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::servodrive_factory
