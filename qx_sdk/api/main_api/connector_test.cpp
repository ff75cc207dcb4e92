// Connector operations without hardware: the argument checks, the kind tests
// and the failures that need no bus.
#include "qx_sdk/api/main_api/connector.h"

#include <gtest/gtest.h>

#include <vector>

#include "qx_sdk/api/main_api/api_test_support.h"
#include "qx_sdk/components/gpio/gpio_adapter.h"

namespace qx_sdk::api::main_api {
namespace {

using namespace testing;  // NOLINT: the API test support

using ConnectorTest = APITest;

// Descriptor 42 names no component, so the expected codes show the order of the checks: lengths 4
// and -1 fail on the length alone, and only length 3, which fits the three bytes, gets as far as
// the lookup and its 110002.
TEST_F(ConnectorTest, WriteBytesChecksItsLengthFirst) {
  const uint8_t buf[3] = {1, 2, 3};
  // Checked before the (missing) descriptor is looked up.
  EXPECT_EQ(Of(QX_SDK_connector_i2c_WriteBytes(42, 0x40, buf, 4)),
            Outcome(100003, "Buffer length parameter is larger than buffer size"));
  EXPECT_EQ(Of(QX_SDK_connector_i2c_WriteBytes(42, 0x40, buf, -1)), Outcome(1, "Buffer length parameter is negative: -1"));
  EXPECT_EQ(Of(QX_SDK_connector_i2c_WriteBytes(42, 0x40, buf, 3)), Outcome(110002, "ComponentNotFound"));

  // 8193 is the smallest size above the read limit of 8192. The code is 1 and not 110002, so the
  // size is refused before the unknown descriptor matters.
  std::vector<uint8_t> big(8193);
  auto r = QX_SDK_connector_i2c_ReadBytes(42, 0x40, big);
  EXPECT_EQ(r.errorCode, 1);
  EXPECT_EQ(r.errorText, "read length 8193 is outside 0..8192");
}

TEST_F(ConnectorTest, TransfersNeedAnOpenConnection) {
  // Nothing here calls Open, so the adapter exists but has no connection for 0x40. The error text
  // prints that address in decimal, hence 64.
  const Descriptor adapter = Model("connector", "i2c_adapter", "ch341");
  const uint8_t buf[2] = {0, 0};
  uint8_t in[2];
  const Outcome missing{211009, "Error connection address does not exist: 64"};
  EXPECT_EQ(Of(QX_SDK_connector_i2c_WriteBytes(adapter, 0x40, buf, 2)), missing);
  EXPECT_EQ(Of(QX_SDK_connector_i2c_ReadBytes(adapter, 0x40, in)), missing);
  EXPECT_EQ(Of(QX_SDK_connector_i2c_WriteByte(adapter, 0x40, 7)), missing);
  EXPECT_EQ(Of(QX_SDK_connector_i2c_ReadByte(adapter, 0x40)), missing);
  EXPECT_EQ(Of(QX_SDK_connector_i2c_Close(adapter, 0x40)), missing);
  // Closing everything succeeds with nothing open, whereas closing one named address that is not
  // open fails.
  EXPECT_EQ(Of(QX_SDK_connector_i2c_CloseAll(adapter)), kOk);
  auto state = QX_SDK_connector_i2c_State(adapter);
  EXPECT_EQ(Of(state), kOk);
  EXPECT_EQ(state.state, 0);

  // The bus may change here because no connection is open. A fresh adapter starts on bus 0, which
  // comes back as prevBus.
  auto bus = QX_SDK_connector_i2c_SetBus(adapter, 4);
  EXPECT_EQ(Of(bus), kOk);
  EXPECT_EQ(bus.nextBus, 4);
  EXPECT_EQ(bus.prevBus, 0);
  // Choosing the bus already in use is accepted and reports 4 as both the new and the previous
  // bus.
  bus = QX_SDK_connector_i2c_SetBus(adapter, 4);
  EXPECT_EQ(std::make_pair(bus.nextBus, bus.prevBus), std::make_pair(int64_t{4}, int64_t{4}));
  EXPECT_EQ(Of(QX_SDK_connector_i2c_SetBus(adapter, -1)),
            Outcome(211011, "ошибка установки шины i2c -1: значение шины отрицательное."));
}

TEST_F(ConnectorTest, I2COperationsNeedAnAdapter) {
  // The PWM model also grows from a connector group, so a refusal here depends on the missing I2C
  // capability and not on the group.
  const Descriptor pwm = Model("connector", "pwm", "pca9685");
  EXPECT_EQ(Of(QX_SDK_connector_i2c_Check_Connection(pwm)), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_connector_i2c_Open(pwm, 0x40)), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_connector_i2c_SetBus(pwm, 1)), kInvalidType);
  // Extend takes exactly a connector group, once.
  const Descriptor group = Group("connector");
  // The first Extend changes the kind of the component behind the same descriptor, so the second
  // call no longer finds a plain Connector there.
  EXPECT_EQ(Of(QX_SDK_connector_i2c_Extend(group)), kOk);
  EXPECT_EQ(Of(QX_SDK_connector_i2c_Extend(group)), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_connector_i2c_Extend(Group("sensor"))), kInvalidType);
}

TEST_F(ConnectorTest, SetAddrNeedsAnAddressableDevice) {
  const Outcome refused{100002, "component does not support I2C address configuration"};
  // A null model stands for the device before ExtendToModel; both stages of an addressable device
  // must accept an address.
  struct {
    const char* group;
    const char* device;
    const char* model;
    Outcome outcome;
  } cases[] = {
      {"connector", "pwm", "pca9685", kOk},
      {"connector", "pwm", nullptr, kOk},
      {"sensor", "voltage_sensor", "ina219", kOk},
      {"connector", "gpio_i2c_adapter", "pcf8574t", kOk},
      {"connector", "gpio_i2c_adapter", nullptr, kOk},
      {"executor", "servodrive", "mg90s", refused},
      {"connector", "i2c_adapter", "ch341", refused},
      {"sensor", "distance_sensor", "hc_sr04", refused},
  };
  for (const auto& c : cases) {
    // The trace names the failing row. The null test is needed because appending a null char
    // pointer to a std::string is undefined.
    SCOPED_TRACE(std::string(c.device) + "/" + (c.model ? c.model : "-"));
    const Descriptor d = c.model ? Model(c.group, c.device, c.model) : Device(c.group, c.device);
    EXPECT_EQ(Of(QX_SDK_Connector_GPIO_I2C_SetAddr(d, 0x41)), c.outcome);
  }
}

TEST_F(ConnectorTest, ChipPathIsTheChardevModelsOnly) {
  const Descriptor chardev = Model("connector", "gpio_adapter", "chardev");
  EXPECT_EQ(Of(QX_SDK_Connector_GPIO_chardev_SetChipPath(chardev, "/dev/gpiochip3")), kOk);
  // The backend is fetched after SetChipPath because that call puts a new one in place; a pointer
  // taken earlier would still refer to the old backend.
  auto backend = std::dynamic_pointer_cast<components::gpio::chardevBackend>(
      std::dynamic_pointer_cast<components::gpio::IGPIOAdapter>(At(chardev))->Backend());
  // ASSERT leaves the test when the cast gives null, before the next line dereferences the
  // pointer.
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->ChipPath(), "/dev/gpiochip3");

  const Outcome refused{100002, "component is not a chardev GPIO model"};
  // Sysfs is a finished model and the next case has no backend yet; both come from the same
  // gpio_adapter device, so only the exact chardev kind passes.
  EXPECT_EQ(Of(QX_SDK_Connector_GPIO_chardev_SetChipPath(Model("connector", "gpio_adapter", "sysfs"), "/x")), refused);
  EXPECT_EQ(Of(QX_SDK_Connector_GPIO_chardev_SetChipPath(Device("connector", "gpio_adapter"), "/x")), refused);
}

}  // namespace
}  // namespace qx_sdk::api::main_api
