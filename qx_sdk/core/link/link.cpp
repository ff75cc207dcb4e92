/*
 * Connects a device to the component that carries it, both named by registry descriptors. Each
 * link takes the same road: Resolve finds both components and checks their roles, the carrier's
 * LinkToController yields a controller, the device receives it through SetController, and record
 * notes the relation under the carrier. A step whose error is returned ends the call, so nothing
 * is recorded then. The mutex guards only the relation table, not the linking itself.
 */
#include "qx_sdk/core/link/link.h"

#include <memory>

#include "platform/gofmt.h"
#include "qx_sdk/core/link/linkable/linkable.h"
#include "qx_sdk/core/link/protocol/protocol.h"
#include "qx_sdk/core/registry/registry.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::core::link {

namespace qe = qx_sdk::qxsdk_error;

namespace {

// The texts of one kind of link, by step.
struct Texts {
  // Used for both failed lookups; a missing role has its own codes, set in Resolve.
  qe::ErrorCode lookupCode;
  const char* deviceLookup;   // step 1, "%v": the registry's error
  const char* carrierLookup;  // step 2
  const char* noDeviceRole;   // step 3, "%d": the device's descriptor
  const char* noCarrierRole;  // step 4, "%d": the carrier's descriptor
};

constexpr const char* kNoBind = "the specified %d component has no bind functionality";
constexpr const char* kNoProtocol = "the specified component %d does not support the bind protocol";

// Outcome of Resolve: either err is set and both pointers are null, or err is empty and both
// pointers are set.
template <class DeviceRole, class CarrierRole>
struct Linked {
  std::shared_ptr<DeviceRole> device;
  std::shared_ptr<CarrierRole> carrier;
  platform::Error err;
};

// Steps 1 to 4: both lookups, then both role checks.
template <class DeviceRole, class CarrierRole>
Linked<DeviceRole, CarrierRole> Resolve(Descriptor device, Descriptor carrier, const Texts& t) {
  auto reg = registry::Registry();
  // The device is looked up before the carrier, so when both descriptors are unknown the caller
  // hears about the device.
  auto [dc, derr] = reg->Get(device);
  if (derr) return {.err = qe::New(t.lookupCode, platform::GoSprintf(t.deviceLookup, derr))};
  auto [cc, cerr] = reg->Get(carrier);
  if (cerr) return {.err = qe::New(t.lookupCode, platform::GoSprintf(t.carrierLookup, cerr))};
  // An empty row plays no role.
  auto d = std::dynamic_pointer_cast<DeviceRole>(dc);
  // The cast tests the role by interface at run time, so a component of whatever class can be
  // linked if it implements the role.
  if (!d) return {.err = qe::New(qe::errCodeSpecifiedComponentHasNoBindFunctionality, platform::GoSprintf(t.noDeviceRole, device))};
  auto c = std::dynamic_pointer_cast<CarrierRole>(cc);
  if (!c) return {.err = qe::New(qe::errCodeSpecifiedComponentDoesNotSupportBindProtocol, platform::GoSprintf(t.noCarrierRole, carrier))};
  return {.device = std::move(d), .carrier = std::move(c)};
}

// One servo-like device to one PWM port.
platform::Error LinkToPort(Descriptor servo, Descriptor pwm, int64_t port, const Texts& t) {
  auto l = Resolve<linkable::PWModLinkableDevice, protocol::PWMod>(servo, pwm, t);
  if (l.err) return l.err;
  auto [ctrl, err] = l.carrier->LinkToController(l.device, port);
  // One text for both servo kinds; only the lookup texts in t differ between them.
  if (err) return qe::New(qe::ErrCodeErrorLinkingServoToPWM, platform::GoSprintf("error linking servo to PWM: %v", err));
  l.device->SetController(std::move(ctrl));
  return {};
}

}  // namespace

platform::Error linkDispatcher::LinkPWMToController(Descriptor pwm, Descriptor adapter, uint8_t addr) {
  static const Texts t{qe::errCodeErrorBindingPWMtoAdapter, "error binding PWM to adapter: %v",
                       "error binding PWM to adapter: %v", kNoBind, kNoProtocol};
  auto l = Resolve<linkable::I2CLinkableDevice, protocol::I2C>(pwm, adapter, t);
  if (l.err) return l.err;
  auto [ctrl, err] = l.carrier->LinkToController(l.device, addr);
  if (err) return qe::New(qe::errCodeErrorBindingPWMtoAdapter, platform::GoSprintf("error in binding PWM to adapter: %v", err));
  // Programming the chip may fail; the link stands regardless.
  (void)l.device->SetController(std::move(ctrl));
  // Recorded under the adapter as carrier; an I2C link has no ports, so only AddrB carries
  // information.
  record(adapter, pwm, relation{.Ports = {}, .AddrB = addr});
  return {};
}

platform::Error linkDispatcher::LinkServodriveToController(Descriptor servo, Descriptor pwm, int64_t port) {
  static const Texts t{qe::ErrCodeErrorLinkingServoToPWM, "error linking servo to PWM: %v",
                       "error linking servo to PWM: %v", kNoBind, kNoProtocol};
  if (auto err = LinkToPort(servo, pwm, port, t)) return err;
  // A PWM relation is the mirror of an I2C one: Ports is filled and AddrB is 0. Linking a servo to
  // port 5 notes Ports {5}.
  record(pwm, servo, relation{.Ports = {port}, .AddrB = 0});
  return {};
}

platform::Error linkDispatcher::LinkServodriveRotateToController(Descriptor servo, Descriptor pwm, int64_t port) {
  static const Texts t{qe::ErrCodeErrorLinkingServoToPWM, "error linking servo rotate to PWM: %v",
                       "error linking servo rotate to PWM: %v", kNoBind, kNoProtocol};
  if (auto err = LinkToPort(servo, pwm, port, t)) return err;
  record(pwm, servo, relation{.Ports = {port}, .AddrB = 0});
  return {};
}

platform::Error linkDispatcher::LinkLedToController(Descriptor led, Descriptor pwm, int64_t rport, int64_t gport,
                                                    int64_t bport) {
  static const Texts t{qe::ErrCodeErrorLinkingServoToPWM, "error linking servo to PWM: %v",
                       "error linking servo to PWM: %v", kNoBind, kNoProtocol};
  auto l = Resolve<linkable::PWModLinkableDevice, protocol::PWMod>(led, pwm, t);
  if (l.err) return l.err;
  // Each SetController hands the LED its next colour's channel.
  for (int64_t port : {rport, gport, bport}) {
    auto [ctrl, err] = l.carrier->LinkToController(l.device, port);
    if (err) {
      // The message names the port that failed: with ports 0, 1 and 2 and an error on 1 it begins
      // "error linking led to PWM on port 1".
      return qe::New(qe::ErrCodeErrorLinkingServoToPWMonPort,
                     platform::GoSprintf("error linking led to PWM on port %d: %v", port, err));
    }
    l.device->SetController(std::move(ctrl));
  }
  // One relation for the whole LED, made only after all three ports are linked, in the order the
  // controllers were handed over.
  record(pwm, led, relation{.Ports = {rport, gport, bport}, .AddrB = 0});
  return {};
}

platform::Error linkDispatcher::LinkVoltageSensorToController(Descriptor sensor, Descriptor adapter, uint8_t addr) {
  static const Texts t{qe::ErrCodeErrorLinkingSensorToAdapter, "error linking sensor to PWM: %v",
                       "error linking sensor to I2C:  %v", kNoBind, kNoProtocol};
  auto l = Resolve<linkable::I2CLinkableDevice, protocol::I2C>(sensor, adapter, t);
  if (l.err) return l.err;
  auto [ctrl, err] = l.carrier->LinkToController(l.device, addr);
  if (err) return qe::New(qe::ErrCodeErrorLinkingSensorToAdapter, platform::GoSprintf("error linking sensor to I2C: %v", err));
  (void)l.device->SetController(std::move(ctrl));
  record(adapter, sensor, relation{.Ports = {}, .AddrB = addr});
  return {};
}

platform::Error linkDispatcher::LinkGPIODeviceToController(Descriptor device, Descriptor adapter) {
  static const Texts t{qe::ErrCodeErrorLinkingSensorToAdapter, "failed to get GPIO-linkable device from registry: %v",
                       "failed to get GPIO adapter from registry: %v", "component %d does not implement GPIOLinkableDevice",
                       "component %d does not implement protocol.GPIO"};
  auto l = Resolve<linkable::GPIOLinkableDevice, protocol::GPIO>(device, adapter, t);
  if (l.err) return l.err;
  // No port or address is passed: the GPIO adapter is linked as a whole, and pin numbers are
  // arguments of the controller's own calls.
  auto [ctrl, err] = l.carrier->LinkToController(l.device);
  if (err) return qe::New(qe::ErrCodeErrorLinkingSensorToAdapter, platform::GoSprintf("failed to link device to GPIO adapter: %v", err));
  // Unlike in LinkPWMToController, a SetController error ends the call here, so the relation is
  // not recorded.
  if (auto serr = l.device->SetController(std::move(ctrl))) {
    return qe::New(qe::ErrCodeErrorLinkingSensorToAdapter, platform::GoSprintf("failed to set GPIO controller: %v", serr));
  }
  record(adapter, device, relation{.Ports = {}, .AddrB = 0});
  return {};
}

platform::Error linkDispatcher::LinkGPIOI2CAdapterToController(Descriptor expander, Descriptor adapter, uint8_t addr) {
  static const Texts t{qe::ErrCodeErrorLinkingGPIOI2CToAdapter, "failed to get I2C GPIO adapter from registry: %v",
                       "failed to get I2C adapter from registry: %v", "component %d does not implement I2CLinkableDevice",
                       "component %d does not implement protocol.I2C"};
  auto l = Resolve<linkable::I2CLinkableDevice, protocol::I2C>(expander, adapter, t);
  if (l.err) return l.err;
  auto [ctrl, err] = l.carrier->LinkToController(l.device, addr);
  if (err) {
    return qe::New(qe::ErrCodeErrorLinkingGPIOI2CToAdapter,
                   platform::GoSprintf("failed to link I2C GPIO adapter to I2C adapter: %v", err));
  }
  // The expander has to accept its controller before the link is recorded, as in
  // LinkGPIODeviceToController.
  if (auto serr = l.device->SetController(std::move(ctrl))) {
    return qe::New(qe::ErrCodeErrorLinkingGPIOI2CToAdapter, platform::GoSprintf("failed to set I2C controller: %v", serr));
  }
  record(adapter, expander, relation{.Ports = {}, .AddrB = addr});
  return {};
}

Relations linkDispatcher::Snapshot() const {
  std::lock_guard lock(mx);
  // The copy is made before the lock is released, so the caller can read it freely while other
  // links are being recorded.
  return relations;
}

void linkDispatcher::record(Descriptor carrier, Descriptor device, relation r) {
  std::lock_guard lock(mx);
  // Creates the carrier's row on its first device. Linking the same pair again replaces the old
  // relation: ports {2} become {5}, while the carrier's other devices stay.
  relations[carrier][device] = std::move(r);
}

linkDispatcher& Linker() {
  // Lives for the whole process (also across registry teardowns), so it is
  // never destroyed at exit while a late caller might still link.
  static auto* dispatcher = new linkDispatcher();
  // The static pointer is set once, even when first calls race, so callers share one dispatcher.
  return *dispatcher;
}

}  // namespace qx_sdk::core::link
