// Life-cycle operations: SDK start and end, creating, destroying and linking
// components, the model list, the group-level Extend operations and the
// executor group's state.
#pragma once

#include <cstdint>
#include <string_view>

#include "qx_sdk/api/main_api/results.h"

namespace qx_sdk::api::main_api {

// A level above 0 becomes the SDK's log level, 0 keeps it; a negative level
// fails with 100001 "UndefinedInitMode". Then the registry is created if it
// does not exist.
Result QX_SDK_InitSDK(int64_t logLevel);
// Tears the registry down: without isForce 110005 while it holds rows;
// otherwise every component's destructor runs, last descriptor first, and the
// next operation finds a fresh registry issuing 0 again. Must not run
// alongside any other operation.
Result QX_SDK_DestroySDK(bool isForce);

// A bare base component under a new descriptor.
DescriptorResult QX_SDK_CreateBasic();
DescriptorResult QX_SDK_CreateGroupComponent(std::string_view group);
DescriptorResult QX_SDK_CreateDeviceComponent(std::string_view group, std::string_view device);
// The model name selects the model; the device name is not consulted.
DescriptorResult QX_SDK_CreateModelComponent(std::string_view group, std::string_view device, std::string_view model);
// Runs the component's destructor and empties its row; the descriptor is not
// given out again. Destroying an empty row succeeds.
Result QX_SDK_DestroyComponent(Descriptor descriptor);

// The comma-joined model names of the device type; another type: 140001
// "Invalid device type".
ModelListResult QX_SDK_Device_ModelList(std::string_view deviceType);

// Extend a bare base component to a group; the descriptor given is returned.
DescriptorResult QX_SDK_connector_Extend(Descriptor basicDescriptor);
DescriptorResult QX_SDK_executor_Extend(Descriptor basicDescriptor);
DescriptorResult QX_SDK_Sensor_Extend(Descriptor basicDescriptor);

// The bare executor group's state (exactly `Executor`, not a servo or LED).
StateResult QX_SDK_executor_State(Descriptor desrciptor);

// The links of the link dispatcher.
Result QX_SDK_LinkPWMToController(Descriptor pwmDescriptor, Descriptor controllerDescriptor, uint8_t addr);
Result QX_SDK_LinkServodriveToController(Descriptor servodriveDescriptor, Descriptor pwmDescriptor, int64_t port);
Result QX_SDK_LinkRServodriveToController(Descriptor servodriveDescriptor, Descriptor pwmDescriptor, int64_t port);
Result QX_SDK_LinkLedToController(Descriptor ledDescriptor, Descriptor pwmDescriptor, int64_t rport, int64_t gport,
                                  int64_t bport);
Result QX_SDK_LinkVoltageSensorToController(Descriptor sensorDescriptor, Descriptor i2cAdapterDescriptor,
                                            uint8_t addr);
Result QX_SDK_LinkGPIODeviceToController(Descriptor deviceDescriptor, Descriptor gpioAdapterDescriptor);
Result QX_SDK_LinkGPIOI2CAdapterToController(Descriptor gpioI2CDescriptor, Descriptor i2cAdapterDescriptor,
                                             uint8_t addr);

}  // namespace qx_sdk::api::main_api
