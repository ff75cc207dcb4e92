/*
 * Exposes the SDK's start and end, component creation and destruction, group extension and linking
 * as operations that answer with a result struct instead of throwing. The functions hold little
 * logic of their own: they pass their arguments to the entry, builder, registry or link module
 * inside a fault boundary. Run serves calls that give just an error, Build those that also give a
 * descriptor, and the Extend template swaps a registry row in place. Components are created first;
 * their descriptors are then used to extend, link and finally destroy them.
 */
#include "qx_sdk/api/main_api/lifecycle.h"

#include <memory>

#include "qx_sdk/api/main_api/frame.h"
#include "qx_sdk/components/executor/executor.h"
#include "qx_sdk/core/builder/builder.h"
#include "qx_sdk/core/builder/model_list/model_list.h"
#include "qx_sdk/core/entry/entry.h"
#include "qx_sdk/core/link/link.h"
#include "qx_sdk/core/registry/registry.h"

namespace qx_sdk::api::main_api {

namespace base = components::base;
using components::executor::Executor;

namespace {

// An operation that gives nothing but its failure.
template <class F>
Result Run(F&& f) {
  // The call is made inside the boundary, so even a fault while obtaining the registry or linker
  // becomes code 1. It runs before Run returns, which is why callers may capture their parameters
  // by reference.
  return handlePanic<Result>([&]() -> Result {
    if (platform::Error err = f()) return Fail<Result>(err);
    return {};
  });
}

// A builder call.
template <class F>
DescriptorResult Build(F&& f) {
  return handlePanic<DescriptorResult>([&]() -> DescriptorResult {
    auto [d, err] = f();
    if (err) {
      auto r = Fail<DescriptorResult>(err);
      // Fail sets just the code and the text, so the descriptor the builder returned along with
      // its error is copied over separately.
      r.descriptor = d;
      return r;
    }
    return {.descriptor = d};
  });
}

}  // namespace

Result QX_SDK_InitSDK(int64_t logLevel) {
  return Run([&] { return core::entry::InitQxSDK(logLevel); });
}

Result QX_SDK_DestroySDK(bool isForce) {
  // Goes to the registry module, not through Registry(), because the registry as a whole is torn
  // down and not one of its rows.
  return Run([&] { return core::registry::DestroyRegistry(isForce); });
}

DescriptorResult QX_SDK_CreateBasic() {
  return Build([] { return core::builder::CreateBasic(); });
}

DescriptorResult QX_SDK_CreateGroupComponent(std::string_view group) {
  return Build([&] { return core::builder::CreateGroupComponent(group); });
}

DescriptorResult QX_SDK_CreateDeviceComponent(std::string_view group, std::string_view device) {
  return Build([&] { return core::builder::CreateDeviceComponent(group, device); });
}

DescriptorResult QX_SDK_CreateModelComponent(std::string_view group, std::string_view device, std::string_view model) {
  return Build([&] { return core::builder::CreateModelComponent(group, device, model); });
}

Result QX_SDK_DestroyComponent(Descriptor descriptor) {
  return Run([&] { return core::registry::Registry()->Remove(descriptor); });
}

// Uses the boundary directly because neither Run nor Build can carry the list in its result.
ModelListResult QX_SDK_Device_ModelList(std::string_view deviceType) {
  return handlePanic<ModelListResult>([&]() -> ModelListResult {
    auto [list, err] = core::builder::model_list::GetModelList(deviceType);
    if (err) return Fail<ModelListResult>(err);
    return {.modelList = std::move(list)};
  });
}

// Works once per descriptor: afterwards the row holds a Connector, which is no longer exactly a
// BasicComponent, so a second Extend to any group is refused with 100002. The same holds for the
// executor and sensor variants below.
DescriptorResult QX_SDK_connector_Extend(Descriptor basicDescriptor) {
  return Extend<base::BasicComponent>(basicDescriptor, [](const std::shared_ptr<base::BasicComponent>& b) {
    return std::make_shared<base::Connector>(b);
  });
}

DescriptorResult QX_SDK_executor_Extend(Descriptor basicDescriptor) {
  return Extend<base::BasicComponent>(
      basicDescriptor, [](const std::shared_ptr<base::BasicComponent>& b) { return std::make_shared<Executor>(b); });
}

DescriptorResult QX_SDK_Sensor_Extend(Descriptor basicDescriptor) {
  return Extend<base::BasicComponent>(
      basicDescriptor, [](const std::shared_ptr<base::BasicComponent>& b) { return std::make_shared<base::Sensor>(b); });
}

StateResult QX_SDK_executor_State(Descriptor desrciptor) {
  // Reading the state gives no error of its own, so a failure here comes from the lookup, the kind
  // test or a fault.
  return WithExactly<StateResult, Executor>(desrciptor, [](const std::shared_ptr<Executor>& e, StateResult& r) {
    r.state = e->State();
    return platform::Error{};
  });
}

// No lookup or kind test is done here; both descriptors go to the linker as they are, and its
// error becomes the result. This holds for all the links below. An address wider than 8 bits is
// cut by conversion at the call: 0x140 would arrive as 0x40.
Result QX_SDK_LinkPWMToController(Descriptor pwmDescriptor, Descriptor controllerDescriptor, uint8_t addr) {
  return Run([&] { return core::link::Linker().LinkPWMToController(pwmDescriptor, controllerDescriptor, addr); });
}

Result QX_SDK_LinkServodriveToController(Descriptor servodriveDescriptor, Descriptor pwmDescriptor, int64_t port) {
  return Run([&] {
    return core::link::Linker().LinkServodriveToController(servodriveDescriptor, pwmDescriptor, port);
  });
}

Result QX_SDK_LinkRServodriveToController(Descriptor servodriveDescriptor, Descriptor pwmDescriptor, int64_t port) {
  // Differs from the servo link above in the linker method it calls, so the two must not be
  // interchanged.
  return Run([&] {
    return core::link::Linker().LinkServodriveRotateToController(servodriveDescriptor, pwmDescriptor, port);
  });
}

Result QX_SDK_LinkLedToController(Descriptor ledDescriptor, Descriptor pwmDescriptor, int64_t rport, int64_t gport,
                                  int64_t bport) {
  return Run([&] {
    // The three ports share one type, so a swapped pair would compile and exchange colours; keep
    // the order red, green, blue.
    return core::link::Linker().LinkLedToController(ledDescriptor, pwmDescriptor, rport, gport, bport);
  });
}

Result QX_SDK_LinkVoltageSensorToController(Descriptor sensorDescriptor, Descriptor i2cAdapterDescriptor,
                                            uint8_t addr) {
  return Run([&] {
    // The device comes first and its adapter second. Both are plain descriptors, so the compiler
    // does not notice an exchange.
    return core::link::Linker().LinkVoltageSensorToController(sensorDescriptor, i2cAdapterDescriptor, addr);
  });
}

// Takes neither an address nor a port, unlike the other links.
Result QX_SDK_LinkGPIODeviceToController(Descriptor deviceDescriptor, Descriptor gpioAdapterDescriptor) {
  return Run([&] {
    return core::link::Linker().LinkGPIODeviceToController(deviceDescriptor, gpioAdapterDescriptor);
  });
}

Result QX_SDK_LinkGPIOI2CAdapterToController(Descriptor gpioI2CDescriptor, Descriptor i2cAdapterDescriptor,
                                             uint8_t addr) {
  return Run([&] {
    return core::link::Linker().LinkGPIOI2CAdapterToController(gpioI2CDescriptor, i2cAdapterDescriptor, addr);
  });
}

}  // namespace qx_sdk::api::main_api
