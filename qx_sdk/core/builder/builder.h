// The component builder: makes a component of any level in one step from a
// group name, a device name and a model name (through the group's factory)
// and stores it in the registry under a new descriptor.
//
// Each call takes a descriptor first; a failure after that leaves the issued
// row empty for the life of the registry (the descriptor is used up), and the
// builder destroys nothing. Failures are SDK errors 1200NN; a factory's text is
// wrapped into the builder's.
#pragma once

#include <string_view>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"

namespace qx_sdk::core::builder {

using components::base::Descriptor;

// A bare base component. (-1, the registry's error) when no descriptor can be
// issued; (0, 120005) when it cannot be stored.
std::pair<Descriptor, platform::Error> CreateBasic();
// The group itself. (0, 120001 "group %s does not exist") for an unknown
// group, with the name as given; (0, 120007) when it cannot be stored.
std::pair<Descriptor, platform::Error> CreateGroupComponent(std::string_view group);
// A device of the group. (0, 120002 wrapping the factory's error) for a device
// the group lacks; (0, 120004) when it cannot be stored.
std::pair<Descriptor, platform::Error> CreateDeviceComponent(std::string_view group, std::string_view device);
// A model of the group, chosen by the model name. (0, 120003 wrapping the
// factory's error) when it cannot be made; (0, 120006) when it cannot be stored.
std::pair<Descriptor, platform::Error> CreateModelComponent(std::string_view group, std::string_view device,
                                                            std::string_view model);

}  // namespace qx_sdk::core::builder
