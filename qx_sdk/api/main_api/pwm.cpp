/*
 * Turns calls that name a PWM modulator by descriptor into calls on the object behind it, and
 * packs the answer into a flat result. The shared frame looks the descriptor up and runs a lambda,
 * which fills in the value fields and returns the error, empty on success. The two Extend
 * operations instead ask for one exact type and must come first, group to modulator and then
 * modulator to model; before the model step the resolution is 0 and every port is refused.
 * Settings and recorded duty cycles live in the modulator and its ports, none of them here.
 */
#include "qx_sdk/api/main_api/pwm.h"

#include <memory>

#include "qx_sdk/api/main_api/frame.h"
#include "qx_sdk/components/pwm/pwm.h"
#include "qx_sdk/core/builder/extend/extend.h"

namespace qx_sdk::api::main_api {

namespace qe = qx_sdk::qxsdk_error;
namespace base = components::base;
namespace pwm = components::pwm;
using pwm::IComponentPWM;

namespace {

// The port object of `port`, or 212006 for a number outside the modulator's
// port count (there is no port object to call, and the chip is left alone).
std::pair<std::shared_ptr<pwm::PWMPort>, platform::Error> portOf(IComponentPWM& m, int64_t port) {
  auto p = m.Port(port);
  if (!p) return {nullptr, qe::New(pwm::ErrCodeThereIsNoPortWithGivenIndex, "There is no port with the given index")};
  return {std::move(p), {}};
}

// A port object that belongs to no modulator: its frequency operations refuse
// for every port, whether the modulator has that port or not.
pwm::PWMPort detachedPort(int64_t port) { return pwm::PWMPort({}, nullptr, port); }

}  // namespace

// The new PWM is built around the existing group object, so the component keeps the base it was
// created with.
DescriptorResult QX_SDK_sigmod_PWM_Extend(Descriptor con) {
  return Extend<base::Connector>(con, [](const std::shared_ptr<base::Connector>& group) {
    return std::make_shared<pwm::PWM>(group);
  });
}

// The full qualification in the lambda picks the builder's function, which knows the model names;
// the unqualified call around it is the frame's template of the same name.
DescriptorResult QX_SDK_sigmod_PWM_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName) {
  return ExtendToModel<pwm::PWM>(baseDescriptor, [&](const std::shared_ptr<pwm::PWM>& m) {
    return core::builder::extend::ExtendToModel(m, modelName);
  });
}

ResolutionResult QX_SDK_sigmod_PWM_GetResolution(Descriptor descriptor) {
  return WithCapability<ResolutionResult, IComponentPWM>(descriptor, [](IComponentPWM& m, ResolutionResult& r) {
    r.resolution = m.Resolution();
    return platform::Error{};
  });
}

Result QX_SDK_sigmod_PWM_SetFreq(Descriptor descriptor, int64_t freq) {
  return WithCapability<Result, IComponentPWM>(descriptor, [&](IComponentPWM& m, Result&) { return m.SetFreq(freq); });
}

FreqResult QX_SDK_sigmod_PWM_GetFreq(Descriptor descriptor) {
  return WithCapability<FreqResult, IComponentPWM>(descriptor, [](IComponentPWM& m, FreqResult& r) {
    r.freq = m.Freq();
    return platform::Error{};
  });
}

CountResult QX_SDK_sigmod_PWM_WriteRegBytes(Descriptor descriptor, uint8_t reg, std::span<const uint8_t> buf) {
  return WithCapability<CountResult, IComponentPWM>(descriptor, [&](IComponentPWM& m, CountResult& r) {
    auto [n, err] = m.WriteRegBytes(reg, buf);
    r.count = n;
    return err;
  });
}

// Goes through the read variant of the frame, which checks the buffer length before the lookup: an
// oversized buffer gives code 1 even on a descriptor that is no modulator. The lambda must read
// into b, the span the frame hands it, not into buf.
CountResult QX_SDK_sigmod_PWM_ReadRegBytes(Descriptor descriptor, uint8_t reg, std::span<uint8_t> buf) {
  return ReadWithCapability<IComponentPWM>(
      descriptor, buf, [&](IComponentPWM& m, std::span<uint8_t> b) { return m.ReadRegBytes(reg, b); });
}

Result QX_SDK_sigmod_PWM_WriteByte(Descriptor descriptor, uint8_t reg, uint8_t value) {
  return WithCapability<Result, IComponentPWM>(descriptor,
                                               [&](IComponentPWM& m, Result&) { return m.WriteRegByte(reg, value); });
}

ByteResult QX_SDK_sigmod_PWM_ReadByte(Descriptor descriptor, uint8_t reg) {
  return WithCapability<ByteResult, IComponentPWM>(descriptor, [&](IComponentPWM& m, ByteResult& r) {
    auto [value, err] = m.ReadRegByte(reg);
    r.value = value;
    return err;
  });
}

// Does not use portOf, which would answer 212006 for a missing port. The detached port makes the
// refusal uniform: on a PCA9685, ports 3 and 1000 both give 212015.
Result QX_SDK_sigmod_PWM_SetPortFreq(Descriptor descriptor, int64_t freq, int64_t port) {
  return WithCapability<Result, IComponentPWM>(descriptor, [&](IComponentPWM& m, Result&) {
    if (auto p = m.Port(port)) return p->SetFreq(freq);
    return detachedPort(port).SetFreq(freq);
  });
}

FreqResult QX_SDK_sigmod_PWM_GetPortFreq(Descriptor descriptor, int64_t port) {
  return WithCapability<FreqResult, IComponentPWM>(descriptor, [&](IComponentPWM& m, FreqResult& r) {
    auto p = m.Port(port);
    // Same fallback as in setting the frequency, so a missing port yields 212016 here too.
    auto [freq, err] = p ? p->GetFreq() : detachedPort(port).GetFreq();
    r.freq = freq;
    return err;
  });
}

Result QX_SDK_sigmod_PWM_ResetPort(Descriptor descriptor, int64_t port) {
  return WithCapability<Result, IComponentPWM>(descriptor, [&](IComponentPWM& m, Result&) {
    auto [p, err] = portOf(m, port);
    // Has to precede any use of p, which is null whenever err is set.
    if (err) return err;
    return p->SetDutyCycle(0);
  });
}

Result QX_SDK_sigmod_PWM_ResetAll(Descriptor descriptor) {
  return WithCapability<Result, IComponentPWM>(descriptor, [](IComponentPWM& m, Result&) { return m.ResetAll(); });
}

// Leaves the port check to the modulator, which also records the request before it writes. A call
// that fails for want of a connection can therefore still change what
// QX_SDK_sigmod_PWM_GetPortDutyCycle reports.
Result QX_SDK_sigmod_PWM_SetPortDutyCycle(Descriptor descriptor, int64_t port, int64_t on, int64_t off) {
  return WithCapability<Result, IComponentPWM>(
      descriptor, [&](IComponentPWM& m, Result&) { return m.SetDutyCycle(port, on, off); });
}

DutyCycleResult QX_SDK_sigmod_PWM_GetPortDutyCycle(Descriptor descriptor, int64_t port) {
  return WithCapability<DutyCycleResult, IComponentPWM>(descriptor, [&](IComponentPWM& m, DutyCycleResult& r) {
    auto [p, err] = portOf(m, port);
    if (err) return err;
    // Unpacks the recorded pair in the order on, off. It runs only for an existing port, so a
    // refused call leaves both at 0.
    std::tie(r.on, r.off) = p->GetPortDutyCycle();
    return platform::Error{};
  });
}

Result QX_SDK_sigmod_PWM_Close(Descriptor descriptor) {
  return WithCapability<Result, IComponentPWM>(descriptor, [](IComponentPWM& m, Result&) { return m.Close(); });
}

}  // namespace qx_sdk::api::main_api
