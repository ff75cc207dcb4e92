/*
 * Builds a component by reserving a descriptor, finding the group's factory, having it make the
 * component and storing the result in the registry. The three group-based calls share create and
 * differ in the Level they pass, which holds the codes and texts of their failures, and in the
 * function that calls the factory. CreateBasic follows the same order without a factory. The first
 * step that fails ends the build and decides the error.
 */
#include "qx_sdk/core/builder/builder.h"

#include <functional>
#include <memory>

#include "platform/gofmt.h"
#include "qx_sdk/core/builder/factory/factory.h"
#include "qx_sdk/core/registry/registry.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::core::builder {

namespace qe = qx_sdk::qxsdk_error;
using components::base::IComponent;
using factory::ComponentFactory;

namespace {

// How one level is built and what its failures say.
struct Level {
  qe::ErrorCode createCode;
  const char* createText;  // "%v": the factory's error
  qe::ErrorCode saveCode;
  const char* saveText;  // "%v": the registry's error
};

using Make = std::function<std::pair<std::shared_ptr<IComponent>, platform::Error>(const ComponentFactory&, Descriptor)>;

// Callers must look at the error before the number: 0 comes back with most failures but is also a
// valid descriptor.
std::pair<Descriptor, platform::Error> create(std::string_view group, const Level& level, const Make& make) {
  auto reg = registry::Registry();
  // The descriptor has to come first because the component is built with it. An unknown group
  // therefore uses one up too.
  auto [d, err] = reg->GetFreeDescriptor();
  if (err) return {-1, err};
  const ComponentFactory* f = factory::Factory(group);
  if (f == nullptr) {
    return {0, qe::New(qe::ErrCodeGroupDoesNotExist, platform::GoSprintf("group %s does not exist", group))};
  }
  auto [c, merr] = make(*f, d);
  if (merr) return {0, qe::New(level.createCode, platform::GoSprintf(level.createText, merr))};
  // The registry takes over this function's only reference, so on success nothing here keeps the
  // component alive.
  if (auto serr = reg->Set(d, std::move(c))) {
    return {0, qe::New(level.saveCode, platform::GoSprintf(level.saveText, serr))};
  }
  return {d, {}};
}

}  // namespace

std::pair<Descriptor, platform::Error> CreateBasic() {
  auto reg = registry::Registry();
  auto [d, err] = reg->GetFreeDescriptor();
  if (err) return {-1, err};
  if (auto serr = reg->Set(d, components::base::BasicComponent::New(d))) {
    return {0, qe::New(qe::ErrCodeFailedToSaveBaseComponentToRegistry,
                       platform::GoSprintf("failed to save base component to registry: %v", serr))};
  }
  return {d, {}};
}

std::pair<Descriptor, platform::Error> CreateGroupComponent(std::string_view group) {
  // The factory's group call returns no error, so the lambda pairs its result with success and the
  // creation code and text go unused.
  static const Level level{0, "", qe::ErrCodeCouldNotSaveGroupLevelComponentToRegistry,
                           "could not save group level component to registry: %v"};
  return create(group, level, [](const ComponentFactory& f, Descriptor d) {
    return std::pair<std::shared_ptr<IComponent>, platform::Error>{f.CreateGroupComponent(d), {}};
  });
}

std::pair<Descriptor, platform::Error> CreateDeviceComponent(std::string_view group, std::string_view device) {
  static const Level level{qe::ErrCodeFailedToCreateDeviceTypeLevelComponent,
                           "failed to create device type level component: %v",
                           qe::ErrCodeFailedToSaveDeviceTypeLevelComponentToRegistry,
                           "failed to save device type level component to registry: %v"};
  // The lambda holds only a view of the name, which is enough because create calls it before
  // returning.
  return create(group, level,
                [device](const ComponentFactory& f, Descriptor d) { return f.CreateDeviceComponent(d, device); });
}

std::pair<Descriptor, platform::Error> CreateModelComponent(std::string_view group, std::string_view device,
                                                            std::string_view model) {
  static const Level level{qe::ErrCodeFailedToCreateDeviceModelLevelComponent,
                           "failed to create device model level component: %v",
                           qe::ErrCodeFailedToSaveDeviceModelLevelComponentToRegistry,
                           "failed to save device model level component to registry: %v"};
  // The device name is passed on as well; what it counts for is up to the factory.
  return create(group, level, [device, model](const ComponentFactory& f, Descriptor d) {
    return f.CreateModelComponent(d, device, model);
  });
}

}  // namespace qx_sdk::core::builder
