// The factories of the component builder: one per group ("connector",
// "executor", "sensor"), each making a component of its group at the group,
// device or model level over one new BasicComponent with the descriptor given.
//
// Names are compared after trimming white space and lower-casing, so
// " Executor " selects the executor factory. A model is selected by its name
// alone: the device name that accompanies it is not consulted, only the group
// has to be the model's.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::core::builder::factory {

using components::base::Descriptor;
using components::base::IComponent;

class ComponentFactory {
 public:
  virtual ~ComponentFactory() = default;
  // A device of the group; a name the group has no device of: 120008
  // "unknown device type".
  virtual std::pair<std::shared_ptr<IComponent>, platform::Error> CreateDeviceComponent(Descriptor d,
                                                                                         std::string_view device) const = 0;
  // The group itself; cannot fail.
  virtual std::shared_ptr<IComponent> CreateGroupComponent(Descriptor d) const = 0;
  // A model of the group, by `model` only; a name the group has no model of:
  // 120009 "unknown device model" (or the model's own construction error).
  virtual std::pair<std::shared_ptr<IComponent>, platform::Error> CreateModelComponent(Descriptor d,
                                                                                        std::string_view device,
                                                                                        std::string_view model) const = 0;
};

// The groups that have a factory.
enum class Group { kConnector, kExecutor, kSensor };

// The factory of one group: the same three operations over that group's tables.
template <Group G>
class GroupFactory final : public ComponentFactory {
 public:
  std::pair<std::shared_ptr<IComponent>, platform::Error> CreateDeviceComponent(Descriptor d,
                                                                                 std::string_view device) const override;
  std::shared_ptr<IComponent> CreateGroupComponent(Descriptor d) const override;
  std::pair<std::shared_ptr<IComponent>, platform::Error> CreateModelComponent(Descriptor d, std::string_view device,
                                                                                std::string_view model) const override;
};

using ConnectorFactory = GroupFactory<Group::kConnector>;
using ExecutorFactory = GroupFactory<Group::kExecutor>;
using SensorFactory = GroupFactory<Group::kSensor>;

// The factory of the group named `group` (trimmed, lower-cased), or nullptr.
// Factories hold no state; the one returned lives for the whole process.
const ComponentFactory* Factory(std::string_view group);

// Leading and trailing white space removed, ASCII letters lower-cased.
std::string Normalize(std::string_view name);

}  // namespace qx_sdk::core::builder::factory
