// The life-cycle operations, the lookup frame and the stepwise road, without
// hardware.
#include "qx_sdk/api/main_api/lifecycle.h"

#include <gtest/gtest.h>

#include <functional>

#include "qx_sdk/api/main_api/api_test_support.h"
#include "qx_sdk/components/connector/i2c_adapter/ch341/ch341.h"
#include "qx_sdk/components/connector/i2c_adapter/cp2112/cp2112.h"
#include "qx_sdk/components/executor/led/ky016/ky016.h"
#include "qx_sdk/components/executor/servodrive/models/models.h"
#include "qx_sdk/components/executor/servodrive_rotate/mg996r/mg996r.h"
#include "qx_sdk/components/gpio/gpio_adapter.h"
#include "qx_sdk/components/gpio_i2c/gpio_i2c.h"
#include "qx_sdk/components/pwm/pca9685/pca9685.h"
#include "qx_sdk/components/sensor/distance/distance.h"
#include "qx_sdk/components/sensor/voltage/voltage.h"
#include "qx_sdk/helpers/vexolog/vexolog.h"

namespace qx_sdk::api::main_api {
namespace {

using namespace testing;  // NOLINT: the API test support
namespace base = components::base;
namespace exec = components::executor;

using LifecycleTest = APITest;

// The level is set to 3 beforehand so that each mode's effect shows: mode 0 succeeds and leaves 3
// in place, mode 5 makes it 5, and -1 is refused with 100001 before the level changes, so 5
// remains.
TEST_F(LifecycleTest, InitSDK) {
  helpers::vexolog::Init(3);
  EXPECT_EQ(Of(QX_SDK_InitSDK(0)), kOk);
  EXPECT_EQ(helpers::vexolog::LogLevel(), 3);
  EXPECT_EQ(Of(QX_SDK_InitSDK(5)), kOk);
  EXPECT_EQ(helpers::vexolog::LogLevel(), 5);
  EXPECT_EQ(Of(QX_SDK_InitSDK(-1)), Outcome(100001, "UndefinedInitMode"));
  EXPECT_EQ(helpers::vexolog::LogLevel(), 5);

  // A second start keeps the registry and its components.
  const Descriptor d = QX_SDK_CreateBasic().descriptor;
  EXPECT_EQ(Of(QX_SDK_InitSDK(1)), kOk);
  EXPECT_TRUE(IsExactlyAt<base::BasicComponent>(d));
}

// Follows descriptors through creation, linking, removal and teardown. The literal numbers 0, 1
// and 2 hold only because the registry is empty at the start and rows are handed out in order; a
// component created earlier in the test would shift them all.
TEST_F(LifecycleTest, CreateDestroyAndTearDown) {
  auto basic = QX_SDK_CreateBasic();
  ASSERT_TRUE(basic.ok());
  EXPECT_EQ(basic.descriptor, 0);
  const Descriptor pwm = Model("connector", "pwm", "pca9685");
  const Descriptor servo = Model("executor", "servodrive", "mg90s");
  EXPECT_EQ(pwm, 1);
  EXPECT_EQ(servo, 2);

  // A PCA9685 has its ports before it is linked to an adapter.
  EXPECT_EQ(Of(QX_SDK_LinkServodriveToController(servo, pwm, 3)), kOk);
  // Linking alone starts no movement: the servo is still idle and its angle is 0.
  EXPECT_EQ(QX_SDK_exec_ServoDrive_GetState(servo).state, 0);
  EXPECT_EQ(QX_SDK_exec_ServoDrive_GetCurrentAngle(servo).angle, 0);
  // The port is taken now.
  EXPECT_EQ(QX_SDK_LinkServodriveToController(Model("executor", "servodrive", "q7350"), pwm, 3).errorCode, 130004);

  // Destroying empties the row but does not remove it. The descriptor therefore still resolves to
  // a row, and the next operation answers kInvalidType instead of 110002.
  EXPECT_EQ(Of(QX_SDK_DestroyComponent(servo)), kOk);
  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_GetState(servo)), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_DestroyComponent(servo)), kOk);  // an empty row goes again

  // Without force the rows, filled or emptied, keep the registry.
  EXPECT_EQ(Of(QX_SDK_DestroySDK(false)), Outcome(110005, "ComponentRegistryIsNotEmpty"));
  // The refused teardown must have removed nothing, so the modulator is still found under its old
  // descriptor.
  EXPECT_TRUE(IsExactlyAt<components::pwm::pca9685::PCA9685>(pwm));
  EXPECT_EQ(Of(QX_SDK_DestroySDK(true)), kOk);
  EXPECT_EQ(QX_SDK_CreateBasic().descriptor, 0);
  // Compare with the same call after DestroyComponent above. The forced teardown dropped the rows
  // themselves and numbering restarted at 0, so descriptor 2 now has no row at all and gives
  // 110002, not kInvalidType.
  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_GetState(2)), Outcome(110002, "ComponentNotFound"));

  // An empty registry goes without force.
  EXPECT_EQ(Of(QX_SDK_DestroySDK(true)), kOk);
  EXPECT_EQ(Of(QX_SDK_DestroySDK(false)), kOk);
}

// Three failed builds take descriptors 0, 1 and 2, so the first successful one gets 3. A
// maintainer who made failed builds give their row back would break this numbering.
TEST_F(LifecycleTest, BuilderFailuresKeepTheirDescriptorUsedUp) {
  // The trailing space is deliberate: the name is neither trimmed nor altered, which is why the
  // expected text has two spaces before "does".
  auto r = QX_SDK_CreateGroupComponent("Gadget ");
  EXPECT_EQ(Of(r), Outcome(120001, "group Gadget  does not exist"));
  // The device type and model are both valid, but under "connector"; asked for under "executor"
  // they are unknown. The next case does the same one level up, with "led" under "sensor".
  EXPECT_EQ(Of(QX_SDK_CreateModelComponent("executor", "pwm", "pca9685")),
            Outcome(120003, "failed to create device model level component: unknown device model"));
  EXPECT_EQ(Of(QX_SDK_CreateDeviceComponent("sensor", "led")),
            Outcome(120002, "failed to create device type level component: unknown device type"));
  EXPECT_EQ(QX_SDK_CreateGroupComponent("sensor").descriptor, 3);
  // The device type does not have to match the model here: "mg90s" asked for under "led" still
  // builds the MG90S servo.
  EXPECT_TRUE(IsExactlyAt<exec::servodrive::models::MG90S>(Model("executor", "led", "mg90s")));
}

TEST_F(LifecycleTest, ModelList) {
  auto r = QX_SDK_Device_ModelList("servodrive");
  EXPECT_EQ(Of(r), kOk);
  // The whole string is compared, so the order of the names and the comma without a space are part
  // of what callers may rely on. Adding a servo model means extending this text.
  EXPECT_EQ(r.modelList, "mg90s,q7350,mg996,corona_ds929mg,corona_sb9039,corona_ds843mg,corona_ds238mg");
  EXPECT_EQ(QX_SDK_Device_ModelList("gpio_adapter").modelList, "sysfs,chardev");
  // "x" is simply unknown, while "Servodrive" differs from the accepted name only in its first
  // letter, which shows that the lookup is case-sensitive.
  for (const char* type : {"x", "Servodrive"}) {
    auto bad = QX_SDK_Device_ModelList(type);
    EXPECT_EQ(Of(bad), Outcome(140001, "Invalid device type")) << type;
    EXPECT_EQ(bad.modelList, "") << type;
  }
}

// A per-component operation of every family, called on a descriptor.
struct Operation {
  const char* name;
  std::function<Outcome(Descriptor)> call;
};

// The operations return different result types; each lambda passes its result through Of, so that
// one loop can call them all and compare plain Outcomes.
std::vector<Operation> OneOperationPerFamily() {
  // Static because the lambdas run after this function has returned. It also lets them use the
  // buffer without capturing it.
  static uint8_t buf[2];
  return {
      {"executor_State", [](Descriptor d) { return Of(QX_SDK_executor_State(d)); }},
      {"connector_i2c_State", [](Descriptor d) { return Of(QX_SDK_connector_i2c_State(d)); }},
      {"connector_i2c_ReadBytes", [](Descriptor d) { return Of(QX_SDK_connector_i2c_ReadBytes(d, 0x40, buf)); }},
      {"Connector_GPIO_I2C_SetAddr", [](Descriptor d) { return Of(QX_SDK_Connector_GPIO_I2C_SetAddr(d, 0x27)); }},
      {"sigmod_PWM_GetFreq", [](Descriptor d) { return Of(QX_SDK_sigmod_PWM_GetFreq(d)); }},
      {"exec_ServoDrive_Turn", [](Descriptor d) { return Of(QX_SDK_exec_ServoDrive_Turn(d, 10, 10, true)); }},
      {"exec_RServoDrive_GetState", [](Descriptor d) { return Of(QX_SDK_exec_RServoDrive_GetState(d)); }},
      {"exec_RGB_LED_GetColor", [](Descriptor d) { return Of(QX_SDK_exec_RGB_LED_GetColor(d)); }},
      {"sensor_VoltageSensor_Voltage", [](Descriptor d) { return Of(QX_SDK_sensor_VoltageSensor_Voltage(d)); }},
      {"Sensor_DistanceSensor_Distance", [](Descriptor d) { return Of(QX_SDK_Sensor_DistanceSensor_Distance(d)); }},
      {"connector_i2c_Extend", [](Descriptor d) { return Of(QX_SDK_connector_i2c_Extend(d)); }},
      {"exec_ServoDrive_ExtendToModel",
       [](Descriptor d) { return Of(QX_SDK_exec_ServoDrive_ExtendToModel(d, "mg90s")); }},
  };
}

// Tells apart the ways a descriptor can fail: 7 lies past the last row (110002), -1 is no valid
// number (110006), and rows 0 and 1 exist but hold nothing (100002).
TEST_F(LifecycleTest, EveryOperationLooksItsDescriptorUp) {
  // Has to be the first component created. The failed build below then lands in row 1, which the
  // loop addresses by number, and the link error at the end quotes this descriptor as 0.
  const Descriptor removed = Device("sensor", "voltage_sensor");
  ASSERT_EQ(Of(QX_SDK_DestroyComponent(removed)), kOk);
  ASSERT_FALSE(QX_SDK_CreateGroupComponent("nothing").ok());  // leaves row 1 empty
  for (const auto& op : OneOperationPerFamily()) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(7), Outcome(110002, "ComponentNotFound"));
    EXPECT_EQ(op.call(-1), Outcome(110006, "Invalid descriptor of component"));
    // A destroyed component and a row a failed build left empty are of no kind.
    const char* text = std::string_view(op.name) == "Connector_GPIO_I2C_SetAddr"
                           ? "component does not support I2C address configuration"
                           : "Invalid component type";
    // The code is 100002 for every family; only the address operation words its refusal
    // differently, hence the text chosen above.
    EXPECT_EQ(op.call(removed), Outcome(100002, text));
    EXPECT_EQ(op.call(1), Outcome(100002, text));
  }
  // A link reports the link dispatcher's own error.
  EXPECT_EQ(Of(QX_SDK_LinkServodriveToController(removed, Model("connector", "pwm", "pca9685"), 0)),
            Outcome(130002, "the specified 0 component has no bind functionality"));
}

// The stepwise road: base, group, device, model under one descriptor.
struct Road {
  const char* name;
  // Called in this order on one descriptor. The device step is also tried too early, on the bare
  // base, and again together with the group step once the model is in place.
  std::function<DescriptorResult(Descriptor)> group, device, model;
  std::function<bool(Descriptor)> isModel;
};

// Wraps the type check in a std::function, so that roads ending in different classes fit the same
// isModel field.
template <class T>
std::function<bool(Descriptor)> Exactly() {
  return [](Descriptor d) { return APITest::IsExactlyAt<T>(d); };
}

TEST_F(LifecycleTest, StepwiseRoads) {
  namespace i2c = components::connector::i2c_adapter;
  // Group and device steps need only a descriptor and are stored as they are; model steps also
  // take a name, so a lambda supplies it. The two i2c roads share their first steps and part only
  // at the model.
  const Road roads[] = {
      {"i2c ch341", QX_SDK_connector_Extend, QX_SDK_connector_i2c_Extend,
       [](Descriptor d) { return QX_SDK_connector_i2c_ExtendToModel(d, "ch341"); }, Exactly<i2c::ch341::CH341>()},
      {"i2c cp2112", QX_SDK_connector_Extend, QX_SDK_connector_i2c_Extend,
       [](Descriptor d) { return QX_SDK_connector_i2c_ExtendToModel(d, "cp2112"); }, Exactly<i2c::cp2112::CP2112>()},
      {"pwm", QX_SDK_connector_Extend, QX_SDK_sigmod_PWM_Extend,
       [](Descriptor d) { return QX_SDK_sigmod_PWM_ExtendToModel(d, "pca9685"); },
       Exactly<components::pwm::pca9685::PCA9685>()},
      {"gpio sysfs", QX_SDK_connector_Extend, QX_SDK_Connector_GPIO_Extend,
       [](Descriptor d) { return QX_SDK_Connector_GPIO_ExtendToModel(d, "sysfs", "/ignored"); },
       Exactly<components::gpio::SysfsGPIO>()},
      {"gpio chardev without chip path", QX_SDK_connector_Extend, QX_SDK_Connector_GPIO_Extend,
       [](Descriptor d) { return QX_SDK_Connector_GPIO_ExtendToModel(d, "chardev", ""); },
       Exactly<components::gpio::ChardevGPIO>()},
      {"expander", QX_SDK_connector_Extend, QX_SDK_Connector_GPIO_I2C_Extend,
       [](Descriptor d) { return QX_SDK_Connector_GPIO_I2C_ExtendToModel(d, "pcf8574t"); },
       // The expander's model stays inside the expander.
       Exactly<components::gpio_i2c::I2CGPIOAdapter>()},
      {"servo", QX_SDK_executor_Extend, QX_SDK_exec_ServoDrive_Extend,
       [](Descriptor d) { return QX_SDK_exec_ServoDrive_ExtendToModel(d, "corona_ds843mg"); },
       Exactly<exec::servodrive::models::CoronaDS843MG>()},
      {"rotation servo", QX_SDK_executor_Extend, QX_SDK_exec_RServoDrive_Extend,
       [](Descriptor d) { return QX_SDK_exec_RServoDrive_ExtendToModel(d, "mg996r"); },
       Exactly<exec::servodrive_rotate::mg996r::MG996R>()},
      {"led", QX_SDK_executor_Extend, QX_SDK_exec_RGB_LED_Extend,
       [](Descriptor d) { return QX_SDK_exec_RGB_LED_ExtendToModel(d, "ky016"); }, Exactly<exec::led::ky016::KY016>()},
      {"voltage sensor", QX_SDK_Sensor_Extend, QX_SDK_sensor_VoltageSensor_Extend,
       [](Descriptor d) { return QX_SDK_sensor_VoltageSensor_ExtendToModel(d, "ina219"); },
       Exactly<components::sensor::voltage::VoltageSensor>()},
      {"distance sensor", QX_SDK_Sensor_Extend, QX_SDK_Sensor_DistanceSensor_Extend,
       [](Descriptor d) { return QX_SDK_Sensor_DistanceSensor_ExtendToModel(d, "hc_sr04"); },
       Exactly<components::sensor::distance::HCSR04>()},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const Descriptor d = QX_SDK_CreateBasic().descriptor;
    // Taken before the first step, so that the loop can check that the component found after each
    // step still stands on this same base object and was not given a new one.
    auto basic = std::dynamic_pointer_cast<base::IBasicComponent>(At(d))->Basic();
    // Each step requires exactly the level below it.
    EXPECT_EQ(Of(road.device(d)), kInvalidType);
    // The order matters, since each step accepts only what the one before it left behind.
    for (const auto& step : {road.group, road.device, road.model}) {
      auto r = step(d);
      // An assertion, not an expectation: once a step fails, the later ones have nothing to build
      // on. It ends the whole test, so the roads after this one are not run.
      ASSERT_EQ(Of(r), kOk);
      EXPECT_EQ(r.descriptor, d);
      // The mark is read from the base object held since the start, and it is already set after
      // the group step.
      EXPECT_TRUE(basic->IsExtended());
      EXPECT_EQ(std::dynamic_pointer_cast<base::IBasicComponent>(At(d))->Basic(), basic);
    }
    EXPECT_TRUE(road.isModel(d));
    // A finished model no longer counts as a bare base or a bare group, so a road cannot be walked
    // a second time on the same descriptor.
    EXPECT_EQ(Of(road.group(d)), kInvalidType);
    EXPECT_EQ(Of(road.device(d)), kInvalidType);
  }
  // A component built in one step is not marked.
  const Descriptor one = Model("executor", "led", "ky016");
  EXPECT_FALSE(std::dynamic_pointer_cast<base::IBasicComponent>(At(one))->IsExtended());
}

// Most names are near misses that a lenient comparison would accept: other letter case ("CH341",
// "MG90S"), an added or dropped separator ("ky-016", "hcsr04"), or a model of another device type
// ("mg996" is listed for servodrive, not for servodrive_rotate).
TEST_F(LifecycleTest, ExtendToModelRefusesOtherNamesAndKeepsTheDevice) {
  struct Case {
    const char* device;
    std::function<DescriptorResult(Descriptor)> extend;
    Outcome refusal;
  };
  // Each family has its own code and wording, compared in full. The i2c adapter is the exception
  // in using plain code 1 where the others have six-digit codes, and the pwm text is in Russian.
  const Case cases[] = {
      {"i2c_adapter", [](Descriptor d) { return QX_SDK_connector_i2c_ExtendToModel(d, "CH341"); },
       {1, "There is no model CH341 for i2c adapter"}},
      {"pwm", [](Descriptor d) { return QX_SDK_sigmod_PWM_ExtendToModel(d, "PCA9685"); },
       {212101, "Модели PCA9685 для pwm-модулятора не существует"}},
      {"gpio_adapter", [](Descriptor d) { return QX_SDK_Connector_GPIO_ExtendToModel(d, "gpiod", ""); },
       {213002, "GPIO adapter model gpiod does not exist"}},
      {"gpio_i2c_adapter", [](Descriptor d) { return QX_SDK_Connector_GPIO_I2C_ExtendToModel(d, "PCF8574T"); },
       {214000, "I2C GPIO expander model PCF8574T does not exist"}},
      {"servodrive", [](Descriptor d) { return QX_SDK_exec_ServoDrive_ExtendToModel(d, "MG90S"); },
       {221001, "Servo model MG90S does not exist"}},
      {"servodrive_rotate", [](Descriptor d) { return QX_SDK_exec_RServoDrive_ExtendToModel(d, "mg996"); },
       {223101, "Servo model mg996 does not exist"}},
      {"led", [](Descriptor d) { return QX_SDK_exec_RGB_LED_ExtendToModel(d, "ky-016"); },
       {222101, "Model ky-016 for LED does not exist"}},
      {"voltage_sensor", [](Descriptor d) { return QX_SDK_sensor_VoltageSensor_ExtendToModel(d, "INA219"); },
       {231001, "Sensor model INA219 does not exist"}},
      {"distance_sensor", [](Descriptor d) { return QX_SDK_Sensor_DistanceSensor_ExtendToModel(d, "hcsr04"); },
       {232000, "distance sensor model hcsr04 does not exist"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    // Derives the group from the device name: "servodrive_rotate" starts with "servo" and "led" is
    // named outright, so both give executor; "distance_sensor" ends in "sensor"; what is left,
    // such as "gpio_i2c_adapter", is a connector. A new case whose name fits none of these
    // patterns needs its own branch.
    const char* group = std::string_view(c.device).starts_with("servo") || std::string_view(c.device) == "led"
                            ? "executor"
                        : std::string_view(c.device).ends_with("sensor") ? "sensor"
                                                                          : "connector";
    const Descriptor d = Device(group, c.device);
    // Comparing the pointer is stricter than comparing the type: a refused step may not even swap
    // in an equal device. Holding it here also keeps the old object alive, so a new one cannot
    // turn up at the same address.
    auto before = At(d);
    EXPECT_EQ(Of(c.extend(d)), c.refusal);
    EXPECT_EQ(At(d), before);
  }
}

// The state operation accepts only a component that is exactly the executor group. A servo or an
// LED built within that group is refused, because each has a state operation of its own family or
// none.
TEST_F(LifecycleTest, ExecutorStateIsTheBareGroupsOnly) {
  const Descriptor group = Group("executor");
  auto r = QX_SDK_executor_State(group);
  EXPECT_EQ(Of(r), kOk);
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(Of(QX_SDK_executor_State(Model("executor", "servodrive", "mg90s"))), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_executor_State(Device("executor", "led"))), kInvalidType);
}

}  // namespace
}  // namespace qx_sdk::api::main_api
