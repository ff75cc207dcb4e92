// The builder with its factories: what each name builds, name normalisation,
// and how failures use up descriptors.
#include "qx_sdk/core/builder/builder.h"

#include <gtest/gtest.h>

#include <typeindex>
#include <typeinfo>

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
#include "qx_sdk/core/builder/factory/factory.h"
#include "qx_sdk/core/builder/model_list/model_list.h"
#include "qx_sdk/core/registry/registry.h"

namespace qx_sdk::core::builder {
namespace {

namespace qe = qx_sdk::qxsdk_error;
namespace base = components::base;
namespace exec = components::executor;
namespace i2c = components::connector::i2c_adapter;

// The registry is shared by the whole process, so it is destroyed around each test. Descriptors
// then start again at 0, which the tests below rely on when they predict numbers.
class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(registry::DestroyRegistry(true)); }
  void TearDown() override { registry::DestroyRegistry(true); }

  // An empty row gives a null pointer without an error, so callers have to allow for null.
  static std::shared_ptr<base::IComponent> At(Descriptor d) {
    auto [c, err] = registry::Registry()->Get(d);
    EXPECT_FALSE(err) << err.Message();
    return c;
  }
  static std::type_index TypeAt(Descriptor d) {
    auto c = At(d);
    // typeid on the dereferenced pointer gives the object's real class, not IComponent.
    // Dereferencing null there would throw, so an empty row reports void and simply fails the
    // comparison.
    return c ? std::type_index(typeid(*c)) : std::type_index(typeid(void));
  }
};

// One build and the exact class it must give. A null model picks the device-level call.
struct Built {
  const char* group;
  const char* device;
  const char* model;  // nullptr: device level
  std::type_index type;
};

TEST_F(BuilderTest, EveryNameBuildsItsComponent) {
  namespace sd = exec::servodrive::models;
  // Types are compared exactly, so a model row passes only if the registry holds the model itself
  // and not the device level inside it.
  const Built cases[] = {
      {"connector", "pwm", nullptr, typeid(components::pwm::PWM)},
      {"connector", "i2c_adapter", nullptr, typeid(i2c::I2CAdapter)},
      {"connector", "gpio_adapter", nullptr, typeid(components::gpio::GPIOAdapter)},
      {"connector", "gpio_i2c_adapter", nullptr, typeid(components::gpio_i2c::I2CGPIOAdapter)},
      {"connector", "i2c_adapter", "ch341", typeid(i2c::ch341::CH341)},
      {"connector", "i2c_adapter", "cp2112", typeid(i2c::cp2112::CP2112)},
      {"connector", "gpio_adapter", "sysfs", typeid(components::gpio::SysfsGPIO)},
      {"connector", "gpio_adapter", "chardev", typeid(components::gpio::ChardevGPIO)},
      {"connector", "pwm", "pca9685", typeid(components::pwm::pca9685::PCA9685)},
      {"connector", "gpio_i2c_adapter", "pcf8574t", typeid(components::gpio_i2c::PCF8574T)},
      {"executor", "servodrive", nullptr, typeid(exec::servodrive::Servodrive)},
      {"executor", "servodrive_rotate", nullptr, typeid(exec::servodrive_rotate::ServodriveRotate)},
      {"executor", "led", nullptr, typeid(exec::led::Led)},
      {"executor", "servodrive", "mg90s", typeid(sd::MG90S)},
      {"executor", "servodrive", "q7350", typeid(sd::Q7350)},
      {"executor", "servodrive", "mg996", typeid(sd::MG996)},
      {"executor", "servodrive", "corona_sb9039", typeid(sd::CoronaSB9039)},
      {"executor", "servodrive", "corona_ds238mg", typeid(sd::CoronaDS238MG)},
      {"executor", "servodrive", "corona_ds843mg", typeid(sd::CoronaDS843MG)},
      {"executor", "servodrive", "corona_ds929mg", typeid(sd::CoronaDS929MG)},
      {"executor", "servodrive_rotate", "mg996r", typeid(exec::servodrive_rotate::mg996r::MG996R)},
      {"executor", "led", "ky016", typeid(exec::led::ky016::KY016)},
      {"sensor", "voltage_sensor", nullptr, typeid(components::sensor::voltage::VoltageSensor)},
      {"sensor", "distance_sensor", nullptr, typeid(components::sensor::distance::DistanceSensor)},
      {"sensor", "voltage_sensor", "ina219", typeid(components::sensor::voltage::INA219)},
      {"sensor", "distance_sensor", "hc_sr04", typeid(components::sensor::distance::HCSR04)},
  };
  // Each successful build takes one descriptor, so the numbers run 0, 1, 2 and so on in table
  // order.
  Descriptor next = 0;
  for (const auto& c : cases) {
    // A null model is shown as "-", since a null pointer cannot be appended to a string.
    SCOPED_TRACE(std::string(c.group) + "/" + c.device + "/" + (c.model ? c.model : "-"));
    auto [d, err] = c.model ? CreateModelComponent(c.group, c.device, c.model) : CreateDeviceComponent(c.group, c.device);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(d, next++);
    EXPECT_EQ(TypeAt(d), c.type);
    auto basic = std::dynamic_pointer_cast<base::IBasicComponent>(At(d));
    ASSERT_TRUE(basic);
    // The component must carry the number of the row it is stored in; the two are set in separate
    // steps of the build.
    EXPECT_EQ(basic->Descriptor(), d);
    // A one-step build leaves the outermost level unextended, models included.
    EXPECT_FALSE(basic->IsExtended());
  }
}

TEST_F(BuilderTest, BasicAndGroups) {
  auto [b, berr] = CreateBasic();
  ASSERT_FALSE(berr);
  // The first descriptor after a reset is 0, so 0 alone does not mean failure.
  EXPECT_EQ(b, 0);
  EXPECT_EQ(TypeAt(b), typeid(base::BasicComponent));

  const std::pair<const char*, std::type_index> groups[] = {
      {"connector", typeid(base::Connector)}, {"executor", typeid(exec::Executor)}, {"sensor", typeid(base::Sensor)}};
  for (const auto& [name, type] : groups) {
    auto [d, err] = CreateGroupComponent(name);
    ASSERT_FALSE(err) << name;
    EXPECT_EQ(TypeAt(d), type) << name;
  }
}

// Covers spaces, a tab and capitals in group, device and model names. The model call also gets a
// device name that does not exist and still succeeds.
TEST_F(BuilderTest, NamesAreTrimmedAndLowerCased) {
  auto [d, err] = CreateDeviceComponent(" \tSENSOR  ", "Distance_Sensor");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(TypeAt(d), typeid(components::sensor::distance::DistanceSensor));

  auto [m, merr] = CreateModelComponent(" Executor", "ignored", " MG90S ");
  ASSERT_FALSE(merr) << merr.Message();
  EXPECT_EQ(TypeAt(m), typeid(exec::servodrive::models::MG90S));
}

TEST_F(BuilderTest, TheModelNameAloneSelectsTheModel) {
  // The device says led, yet a servo drive is built: within the group, only the model name counts.
  auto [d, err] = CreateModelComponent("executor", "led", "mg90s");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(TypeAt(d), typeid(exec::servodrive::models::MG90S));
  // The model wraps its device level, so Above() has to be followed to reach the servo's
  // properties. Finding the expected impulse there shows that the model's settings were applied,
  // not just its class chosen.
  auto servo = std::dynamic_pointer_cast<exec::servodrive::Servodrive>(
      std::dynamic_pointer_cast<exec::servodrive::models::MG90S>(At(d))->Above());
  ASSERT_TRUE(servo);
  EXPECT_EQ(servo->GetProperties().maxImpulse, 2590);
}

// The null fields decide which builder call is made, from the group level down to the model.
struct Failure {
  const char* group;
  const char* device;  // nullptr: group level
  const char* model;   // nullptr: device or group level
  qe::ErrorCode code;
  const char* text;
};

TEST_F(BuilderTest, FailuresUseUpTheirDescriptor) {
  // The first row shows that the error quotes the group name untrimmed, hence the double spaces.
  // The pca9685 and mg90s rows name models that do exist, but in another group: a factory knows
  // only its own.
  const Failure cases[] = {
      {" NoSuch ", nullptr, nullptr, qe::ErrCodeGroupDoesNotExist, "group  NoSuch  does not exist"},
      {"gadget", "pwm", nullptr, qe::ErrCodeGroupDoesNotExist, "group gadget does not exist"},
      {"connector", "servodrive", nullptr, qe::ErrCodeFailedToCreateDeviceTypeLevelComponent,
       "failed to create device type level component: unknown device type"},
      {"executor", "pwm", "pca9685", qe::ErrCodeFailedToCreateDeviceModelLevelComponent,
       "failed to create device model level component: unknown device model"},
      {"sensor", "voltage_sensor", "mg90s", qe::ErrCodeFailedToCreateDeviceModelLevelComponent,
       "failed to create device model level component: unknown device model"},
  };
  // Follows the row each failed build uses up, because the returned descriptor is 0 every time and
  // does not tell.
  Descriptor expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The most specific name present wins: model, then device, then group.
    auto [d, err] = c.model    ? CreateModelComponent(c.group, c.device, c.model)
                    : c.device ? CreateDeviceComponent(c.group, c.device)
                               : CreateGroupComponent(c.group);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(qe::MustParse(err), std::make_pair(c.code, std::string(c.text)));
    // The failed build took a row and left it empty.
    auto [empty, gerr] = registry::Registry()->Get(expected);
    // The row was issued, so reading it is no error; it merely holds nothing.
    EXPECT_FALSE(gerr);
    EXPECT_EQ(empty, nullptr);
    ++expected;
  }
  auto [d, err] = CreateBasic();
  ASSERT_FALSE(err);
  // Five failures used up 0 to 4, so the next build gets 5: the numbers are not handed out again.
  EXPECT_EQ(d, expected);
}

// The model list names only models the builder makes, each in one group.
TEST_F(BuilderTest, EveryListedModelIsBuilt) {
  for (const auto& row : model_list::kModelTable) {
    std::string_view models = row.models;
    // Each pass takes one name off the front of the comma-separated list: "a,b" gives a, then b.
    // Without a comma the rest is the last name, and the emptied view ends the loop.
    while (!models.empty()) {
      const auto comma = models.find(',');
      const std::string model(models.substr(0, comma));
      models = comma == std::string_view::npos ? std::string_view() : models.substr(comma + 1);
      int built = 0;
      // Every group is tried with the same name and exactly one may accept it. Zero would mean a
      // listed model that cannot be built, two a name that is ambiguous between groups. The
      // refused tries use up descriptors, which does not matter here.
      for (const char* group : {"connector", "executor", "sensor"}) {
        if (!CreateModelComponent(group, row.deviceType, model).second) ++built;
      }
      EXPECT_EQ(built, 1) << row.deviceType << " " << model;
    }
  }
}

TEST(Factory, SelectsByNormalisedGroupName) {
  EXPECT_NE(factory::Factory("connector"), nullptr);
  // Both spellings must give the same factory object, not just one of the same kind.
  EXPECT_EQ(factory::Factory(" EXECUTOR\n"), factory::Factory("executor"));
  EXPECT_NE(factory::Factory("Sensor"), nullptr);
  // Only whole names match: a plural or an empty name gives null, which the builder turns into its
  // unknown-group error.
  EXPECT_EQ(factory::Factory("sensors"), nullptr);
  EXPECT_EQ(factory::Factory(""), nullptr);
  // Only the outer blanks go; the underscore inside the name stays.
  EXPECT_EQ(factory::Normalize("  Ab_C \t"), "ab_c");
}

}  // namespace
}  // namespace qx_sdk::core::builder
