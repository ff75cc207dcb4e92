/*
 * Makes components by name for the connector, executor and sensor groups. Factory normalises the
 * group name and hands out a static factory; that factory takes its group's parts from partsOf and
 * either calls the group maker or looks the normalised name up in a device or model table. Each
 * table entry is a function that builds a new component for the descriptor it is given, so no
 * device or model is constructed until its name has matched. Tables are built on first use and not
 * changed afterwards.
 */
#include "qx_sdk/core/builder/factory/factory.h"

#include <cctype>
#include <functional>
#include <map>
#include <string>

#include "qx_sdk/components/connector/i2c_adapter/ch341/ch341.h"
#include "qx_sdk/components/connector/i2c_adapter/cp2112/cp2112.h"
#include "qx_sdk/components/connector/i2c_adapter/i2c_adapter.h"
#include "qx_sdk/components/executor/executor.h"
#include "qx_sdk/components/executor/led/ky016/ky016.h"
#include "qx_sdk/components/executor/led/led.h"
#include "qx_sdk/components/executor/servodrive/models/models.h"
#include "qx_sdk/components/executor/servodrive/servodrive.h"
#include "qx_sdk/components/executor/servodrive_rotate/mg996r/mg996r.h"
#include "qx_sdk/components/executor/servodrive_rotate/servodrive_rotate.h"
#include "qx_sdk/components/gpio/gpio_adapter.h"
#include "qx_sdk/components/gpio_i2c/gpio_i2c.h"
#include "qx_sdk/components/pwm/pca9685/pca9685.h"
#include "qx_sdk/components/pwm/pwm.h"
#include "qx_sdk/components/sensor/distance/distance.h"
#include "qx_sdk/components/sensor/voltage/voltage.h"

namespace qx_sdk::core::builder::factory {

namespace qe = qx_sdk::qxsdk_error;
namespace base = components::base;
namespace i2c = components::connector::i2c_adapter;
namespace exec = components::executor;
namespace gpio = components::gpio;
namespace gpio_i2c = components::gpio_i2c;
namespace pwm = components::pwm;
namespace voltage = components::sensor::voltage;
namespace distance = components::sensor::distance;

namespace {

using Made = std::pair<std::shared_ptr<IComponent>, platform::Error>;
using Maker = std::function<Made(Descriptor)>;
// Keyed by the normalised name.
using Table = std::map<std::string, Maker, std::less<>>;

// Widens a pointer of a concrete type to IComponent and pairs it with an empty error, so that
// makers of different types fit the one Maker signature.
template <class T>
Made made(std::shared_ptr<T> c) {
  return {std::move(c), {}};
}

// Shared lookup behind device and model, which differ only in the code and text for an unknown
// name. Keys have to be in Normalize's form, or no name could match them: " INA219 " is looked up
// as "ina219".
Made build(const Table& table, std::string_view name, Descriptor d, qe::ErrorCode code, const char* text) {
  const auto it = table.find(Normalize(name));
  if (it == table.end()) return {nullptr, qe::New(code, text)};
  return it->second(d);
}
Made device(const Table& table, std::string_view name, Descriptor d) {
  return build(table, name, d, qe::ErrCodeUnknownDeviceType, "unknown device type");
}
Made model(const Table& table, std::string_view name, Descriptor d) {
  return build(table, name, d, qe::ErrCodeUnknownDeviceModel, "unknown device model");
}

// Groups over a new base.
std::shared_ptr<base::Connector> connector(Descriptor d) {
  return std::make_shared<base::Connector>(base::BasicComponent::New(d));
}
std::shared_ptr<exec::Executor> executor(Descriptor d) {
  return std::make_shared<exec::Executor>(base::BasicComponent::New(d));
}
std::shared_ptr<base::Sensor> sensor(Descriptor d) {
  return std::make_shared<base::Sensor>(base::BasicComponent::New(d));
}

const Table& connectorDevices() {
  // A function-local static is initialised once, on the first call, even if threads race for it,
  // and does not depend on the initialisation order of other files.
  static const Table t{
      {"pwm", [](Descriptor d) { return made(pwm::NewPWM(d)); }},
      {"i2c_adapter", [](Descriptor d) { return made(i2c::NewI2CAdapter(d)); }},
      {"gpio_adapter", [](Descriptor d) { return made(std::make_shared<gpio::GPIOAdapter>(connector(d))); }},
      {"gpio_i2c_adapter",
       [](Descriptor d) { return made(std::make_shared<gpio_i2c::I2CGPIOAdapter>(connector(d))); }},
  };
  return t;
}

const Table& connectorModels() {
  static const Table t{
      {"ch341", [](Descriptor d) { return made(i2c::ch341::NewCH341(d)); }},
      {"cp2112", [](Descriptor d) { return made(i2c::cp2112::NewCP2112(d)); }},
      {"sysfs", [](Descriptor d) { return made(gpio::NewSysfsGPIO(d)); }},
      {"chardev", [](Descriptor d) { return made(gpio::NewChardevGPIO(d)); }},
      {"pca9685",
       [](Descriptor d) -> Made {
         // Unlike its neighbours, this maker may return an error, which then reaches the caller of
         // CreateModelComponent in place of the unknown-model one.
         auto [m, err] = pwm::pca9685::NewPCA9685(d);
         if (err) return {nullptr, err};
         return made(std::move(m));
       }},
      {"pcf8574t", [](Descriptor d) { return made(gpio_i2c::NewPCF8574T(d)); }},
  };
  return t;
}

const Table& executorDevices() {
  static const Table t{
      {"servodrive", [](Descriptor d) { return made(std::make_shared<exec::servodrive::Servodrive>(executor(d))); }},
      {"servodrive_rotate",
       [](Descriptor d) {
         return made(std::make_shared<exec::servodrive_rotate::ServodriveRotate>(executor(d)));
       }},
      {"led", [](Descriptor d) { return made(std::make_shared<exec::led::Led>(executor(d))); }},
  };
  return t;
}

const Table& executorModels() {
  // Built by a lambda because the servo models come from kModels in a loop; once it returns, the
  // table is const.
  static const Table t = [] {
    Table models{
        {"mg996r", [](Descriptor d) { return made(exec::servodrive_rotate::mg996r::NewMG996R(d)); }},
        {"ky016", [](Descriptor d) { return made(exec::led::ky016::NewKY016(d)); }},
    };
    for (const auto& m : exec::servodrive::models::kModels) {
      // Entered as written, without Normalize, so names in kModels have to be trimmed and
      // lower-case already.
      const std::string name(m.name);
      // The name is captured by value, since the maker runs after the loop variable is gone.
      // emplace keeps an entry already present, so a repeated name would not replace the earlier
      // maker.
      models.emplace(name, [name](Descriptor d) { return made(exec::servodrive::models::NewModel(d, name)); });
    }
    return models;
  }();
  return t;
}

const Table& sensorDevices() {
  static const Table t{
      {"voltage_sensor", [](Descriptor d) { return made(std::make_shared<voltage::VoltageSensor>(sensor(d))); }},
      {"distance_sensor", [](Descriptor d) { return made(std::make_shared<distance::DistanceSensor>(sensor(d))); }},
  };
  return t;
}

const Table& sensorModels() {
  static const Table t{
      {"ina219", [](Descriptor d) { return made(voltage::NewINA219(d)); }},
      {"hc_sr04", [](Descriptor d) { return made(distance::NewHCSR04(d)); }},
  };
  return t;
}

}  // namespace

std::string Normalize(std::string_view name) {
  // isspace and tolower are undefined for negative values other than EOF; the cast keeps bytes
  // above 127, such as UTF-8 text, in range where char is signed.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// What a group's factory makes its components from.
struct GroupParts {
  std::shared_ptr<IComponent> (*group)(Descriptor);
  const Table& (*devices)();
  const Table& (*models)();
};

template <Group G>
const GroupParts& partsOf() {
  static const GroupParts parts = [] {
    switch (G) {
      case Group::kConnector:
        // The return type is spelled out because connector gives a shared_ptr to Connector, while
        // the function pointer needs exactly a shared_ptr to IComponent.
        return GroupParts{[](Descriptor d) -> std::shared_ptr<IComponent> { return connector(d); }, connectorDevices,
                          connectorModels};
      case Group::kExecutor:
        return GroupParts{[](Descriptor d) -> std::shared_ptr<IComponent> { return executor(d); }, executorDevices,
                          executorModels};
      case Group::kSensor:
        // Leaves the switch for the return below, so every path yields a value. A new group needs
        // its own case, or it would get the sensor parts.
        break;
    }
    return GroupParts{[](Descriptor d) -> std::shared_ptr<IComponent> { return sensor(d); }, sensorDevices,
                      sensorModels};
  }();
  return parts;
}

}  // namespace

template <Group G>
std::pair<std::shared_ptr<IComponent>, platform::Error> GroupFactory<G>::CreateDeviceComponent(
    Descriptor d, std::string_view name) const {
  return device(partsOf<G>().devices(), name, d);
}

template <Group G>
std::shared_ptr<IComponent> GroupFactory<G>::CreateGroupComponent(Descriptor d) const {
  return partsOf<G>().group(d);
}

template <Group G>
std::pair<std::shared_ptr<IComponent>, platform::Error> GroupFactory<G>::CreateModelComponent(
    Descriptor d, std::string_view, std::string_view name) const {
  return model(partsOf<G>().models(), name, d);
}

// The member templates are defined in this source file, so each group has to be instantiated here
// for other files to link against it.
template class GroupFactory<Group::kConnector>;
template class GroupFactory<Group::kExecutor>;
template class GroupFactory<Group::kSensor>;

const ComponentFactory* Factory(std::string_view group) {
  static const ConnectorFactory connectorFactory;
  static const ExecutorFactory executorFactory;
  static const SensorFactory sensorFactory;
  // A blank name becomes empty here and ends in nullptr.
  const std::string name = Normalize(group);
  if (name == "connector") return &connectorFactory;
  if (name == "executor") return &executorFactory;
  if (name == "sensor") return &sensorFactory;
  return nullptr;
}

}  // namespace qx_sdk::core::builder::factory
