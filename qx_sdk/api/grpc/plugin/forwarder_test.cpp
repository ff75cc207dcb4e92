// The forwarder over the real API, without hardware: called through the
// interface the RPC server uses, each method reaches the operation of its own
// name, and the byte reads and the voltage line behave as the plugin's host
// relies on.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qx_sdk/api/grpc/plugin/forwarder.h"
#include "qxsdk_client/proto/vexo_sdk_api.h"

namespace qx_sdk::api::grpc::plugin {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A descriptor the registry never issued.
constexpr int64_t kUnknown = 1'000'000;

class ForwarderTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running. Nothing tears the SDK down between
  // tests, so each test makes the components it needs and relies on no particular descriptor
  // number.
  void SetUp() override { ASSERT_TRUE(api().QX_SDK_InitSDK(0).ok()); }

  // What the RPC server holds.
  qxsdk_client::proto::VexoSdkApi& api() { return forwarder; }

  // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. After a
  // failure the test goes on with whatever descriptor came back.
  int64_t NewBasic() {
    auto r = api().QX_SDK_CreateBasic();
    EXPECT_TRUE(r.ok()) << r.errorText;
    return r.descriptor;
  }

  // Held as the concrete type because the GPIO adapter's methods are called on it directly; the
  // other calls go through api().
  VexoSdkApi forwarder;
};

// Built step by step through the forwarder, each device kind refuses a model
// it does not know with its own family's code: every Extend and ExtendToModel
// method reaches the operation of its own name.
TEST_F(ForwarderTest, StepwiseBuildingReachesEachFamily) {
  // One device kind's way from a basic component to a refused model. The first two steps return
  // the descriptor from the reply, so the loop below can check that extending a component keeps
  // its number.
  struct Family {
    const char* name;
    std::function<int64_t(int64_t)> group;   // base -> group
    std::function<int64_t(int64_t)> device;  // group -> device
    std::function<std::pair<int64_t, std::string>(int64_t)> unknown_model;
    // The error code expected for the unknown model.
    int64_t code;
  };
  auto& a = api();
  // The connector and executor replies spell this field `desrciptor`, the sensor reply
  // `descriptor`. These helpers hide the difference from the table.
  auto connector = [&](int64_t d) { return a.QX_SDK_Connector_Extend(d).desrciptor; };
  auto executor = [&](int64_t d) { return a.QX_SDK_Executor_Extend(d).desrciptor; };
  auto sensor = [&](int64_t d) { return a.QX_SDK_Sensor_Extend(d).descriptor; };
  // Generic, because each ExtendToModel method may return a result type of its own; only the code
  // and the text matter here.
  auto code_of = [](const auto& r) { return std::pair(r.errorCode, r.errorText); };
  // Each code differs from the others, so a method forwarded to the wrong family's operation shows
  // up as a wrong code. The I2C adapter is the one that answers with the general code 1. The GPIO
  // adapter's row calls `forwarder` where the others call `a`.
  const std::vector<Family> families = {
      {"i2c adapter", connector, [&](int64_t d) { return a.QX_SDK_Connector_I2C_Extend(d).descriptor; },
       [&](int64_t d) { return code_of(a.QX_SDK_Connector_I2C_ExtendToModel(d, "nope")); }, 1},
      {"pwm", connector, [&](int64_t d) { return a.QX_SDK_Sigmod_PWM_Extend(d).descriptor; },
       [&](int64_t d) { return code_of(a.QX_SDK_Sigmod_PWM_ExtendToModel(d, "nope")); }, 212101},
      {"gpio expander", connector, [&](int64_t d) { return a.QX_SDK_Connector_GPIO_I2C_Extend(d).descriptor; },
       [&](int64_t d) { return code_of(a.QX_SDK_Connector_GPIO_I2C_ExtendToModel(d, "nope")); }, 214000},
      {"gpio adapter", connector, [&](int64_t d) { return forwarder.QX_SDK_Connector_GPIO_Extend(d).descriptor; },
       [&](int64_t d) { return code_of(forwarder.QX_SDK_Connector_GPIO_ExtendToModel(d, "nope", "")); }, 213002},
      {"servo", executor, [&](int64_t d) { return a.QX_SDK_Exec_ServoDrive_Extend(d).descriptor; },
       [&](int64_t d) { return code_of(a.QX_SDK_Exec_ServoDrive_ExtendToModel(d, "nope")); }, 221001},
      {"rotation servo", executor, [&](int64_t d) { return a.QX_SDK_Exec_RServoDrive_Extend(d).descriptor; },
       [&](int64_t d) { return code_of(a.QX_SDK_Exec_RServoDrive_ExtendToModel(d, "nope")); }, 223101},
      {"led", executor, [&](int64_t d) { return a.QX_SDK_Exec_RGB_LED_Extend(d).descriptor; },
       [&](int64_t d) { return code_of(a.QX_SDK_Exec_RGB_LED_ExtendToModel(d, "nope")); }, 222101},
      {"voltage sensor", sensor, [&](int64_t d) { return a.QX_SDK_Sensor_VoltageSensor_Extend(d).descriptor; },
       [&](int64_t d) { return code_of(a.QX_SDK_Sensor_VoltageSensor_ExtendToModel(d, "nope")); }, 231001},
      {"distance sensor", sensor, [&](int64_t d) { return a.QX_SDK_Sensor_DistanceSensor_Extend(d).descriptor; },
       [&](int64_t d) { return code_of(a.QX_SDK_Sensor_DistanceSensor_ExtendToModel(d, "nope")); }, 232000},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    // A fresh component for each family, since every step extends what the previous one left under
    // the same descriptor.
    const int64_t d = NewBasic();
    EXPECT_EQ(f.group(d), d);
    EXPECT_EQ(f.device(d), d);
    // The model name must come back in the text, which shows that the argument itself got through
    // and not just the call.
    auto [code, text] = f.unknown_model(d);
    EXPECT_EQ(code, f.code) << text;
    EXPECT_THAT(text, HasSubstr("nope"));
  }
}

TEST_F(ForwarderTest, TheExecutorGroupsStateAndTheModelList) {
  const int64_t d = NewBasic();
  ASSERT_TRUE(api().QX_SDK_Executor_Extend(d).ok());
  auto state = api().QX_SDK_Executor_State(d);
  EXPECT_TRUE(state.ok()) << state.errorText;
  // A group that has just been extended and has run nothing reports state 0.
  EXPECT_EQ(state.state, 0);

  // The model list is asked by device type and takes no descriptor, so it does not depend on the
  // component built above.
  auto led = api().QX_SDK_Device_ModelList("led");
  EXPECT_EQ((std::pair(led.modelList, led.errorCode)), (std::pair(std::string("ky016"), int64_t{0})));
  auto bad = api().QX_SDK_Device_ModelList("x");
  EXPECT_EQ((std::pair(bad.errorText, bad.errorCode)), (std::pair(std::string("Invalid device type"), int64_t{140001})));
}

// The GPIO adapter's methods answer when called directly on the forwarder.
TEST_F(ForwarderTest, GpioAdapterMethods) {
  const int64_t d = NewBasic();
  // The GPIO adapter extends a connector group, so this step has to come first.
  ASSERT_EQ(api().QX_SDK_Connector_Extend(d).desrciptor, d);
  auto ext = forwarder.QX_SDK_Connector_GPIO_Extend(d);
  EXPECT_TRUE(ext.ok()) << ext.errorText;
  EXPECT_EQ(ext.descriptor, d);
  // The sysfs model is accepted with an empty chip path.
  auto model = forwarder.QX_SDK_Connector_GPIO_ExtendToModel(d, "sysfs", "");
  EXPECT_TRUE(model.ok()) << model.errorText;
  EXPECT_EQ(model.descriptor, d);
  // The component is now a sysfs model, so the call meant for chardev models is refused. The
  // refusal is the operation's own answer, with its code and text, and therefore callError stays
  // false.
  auto path = forwarder.QX_SDK_Connector_GPIO_chardev_SetChipPath(d, "/dev/gpiochip0");
  EXPECT_EQ((std::pair(path.errorText, path.errorCode)),
            (std::pair(std::string("component is not a chardev GPIO model"), int64_t{100002})));
  EXPECT_FALSE(path.callError);
}

// The three byte reads return a buffer of the asked length whatever the
// outcome, and an empty one for length 0.
TEST_F(ForwarderTest, ByteReadsReturnTheAskedLength) {
  using Read = std::function<std::pair<std::string, int64_t>(int64_t len)>;
  auto& a = api();
  const std::vector<std::pair<const char*, Read>> reads = {
      {"i2c adapter",
       [&](int64_t len) {
         // An unknown descriptor makes the read fail without any hardware, which is enough to see
         // what the buffer holds after a failure.
         auto r = a.QX_SDK_Connector_I2C_ReadBytes(kUnknown, 0x40, len);
         return std::pair(r.buf, r.errorCode);
       }},
      {"pwm",
       [&](int64_t len) {
         auto r = a.QX_SDK_Sigmod_PWM_ReadRegBytes(kUnknown, 0x06, len);
         return std::pair(r.buf, r.errorCode);
       }},
      {"voltage sensor",
       [&](int64_t len) {
         auto r = a.QX_SDK_Sensor_VoltageSensor_ReadRegBytes(kUnknown, 0x02, len);
         return std::pair(r.buf, r.errorCode);
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    // The lookup fails and nothing is read, yet the caller still gets four bytes, all zero.
    auto [buf, code] = read(4);
    EXPECT_EQ(buf, std::string(4, '\0'));
    EXPECT_EQ(code, 110002);  // ComponentNotFound
    std::tie(buf, code) = read(0);
    EXPECT_THAT(buf, IsEmpty());
    // A negative length is refused before the descriptor is looked up: the code is 1, not the
    // 110002 that the same descriptor gave for length 4.
    std::tie(buf, code) = read(-1);
    EXPECT_THAT(buf, IsEmpty());
    EXPECT_EQ(code, 1);
  }
}

TEST_F(ForwarderTest, EveryVoltageReadingWritesOneLine) {
  // Created before the capture starts, so that output from building the sensor cannot count as a
  // reading's line. It is never linked to a bus, so its readings can only fail.
  const int64_t sensor = api().QX_SDK_CreateModelComponent("sensor", "voltage_sensor", "ina219").descriptor;
  ::testing::internal::CaptureStdout();
  // The first of two Voltage calls, and so of two expected lines; the four other readings between
  // them must add none.
  auto unlinked = api().QX_SDK_Sensor_VoltageSensor_Voltage(sensor);
  api().QX_SDK_Sensor_VoltageSensor_Sense(sensor);
  api().QX_SDK_Sensor_VoltageSensor_Current(sensor);
  api().QX_SDK_Sensor_VoltageSensor_Power(sensor);
  api().QX_SDK_Sensor_VoltageSensor_VoltageShunt(sensor);
  // The line is written even when the descriptor is unknown and no sensor is reached.
  auto unknown = api().QX_SDK_Sensor_VoltageSensor_Voltage(kUnknown);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "SKD: result\nSKD: result\n");
  // Only the failure matters here, so the exact code is left open.
  EXPECT_NE(unlinked.errorCode, 0);
  EXPECT_EQ(unknown.errorCode, 110002);
  EXPECT_FALSE(unknown.callError);
}

}  // namespace
}  // namespace qx_sdk::api::grpc::plugin
