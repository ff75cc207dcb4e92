/*
 * Checks the LED factory for the virtual type, an unknown type and the hardware type, using the
 * shared driver fixture for configuration and bus.
 */
#include "gripton_remote_control/models/rcm/device/led_factory/led_factory.h"

#include <gtest/gtest.h>

#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"

namespace gripton_remote_control::models::rcm::device::led_factory {
namespace {

class LEDFactoryTest : public drivers::testing::DriverTest {};

TEST_F(LEDFactoryTest, ByDeviceType) {
  LoadConfig("virtual");
  auto v = NewLED({.Name = "led", .RedPin = 13, .GreenPin = 14, .BluePin = 15}, {.Address = 0x40}, "virtual");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->GetType(), "virtual");
  // The type is refused before any driver is made, so an empty LED configuration is enough.
  auto bad = NewLED({}, {.Address = 0x40}, "simulated");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "NewLED не найден тип светодиода: 'simulated'");

  LoadConfig("hardware");
  // The bus is added before the factory call because the hardware LED must end up with a valid
  // descriptor.
  AddArmBus();
  auto h = NewLED({.Name = "led", .RedPin = 13, .GreenPin = 14, .BluePin = 15}, {.Address = 0x40}, "hardware");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ((*h)->GetType(), "hardware");
  EXPECT_GE((*h)->GetDescriptor(), 0);
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::led_factory
