// What every API operation has in common: the conversion of a failure into
// (errorCode, errorText), the boundary that turns a fault into code 1 and a
// panic-log report, and the lookup-and-kind-test step that every
// per-component operation begins with.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/api/main_api/results.h"
#include "qx_sdk/components/base/component.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::api::main_api {

// Texts of the kind test (code 100002).
inline constexpr const char* kInvalidComponentType = "Invalid component type";
inline constexpr const char* kNoGPIOPinConfiguration = "component does not support GPIO pin configuration";
inline constexpr const char* kNoI2CAddressConfiguration = "component does not support I2C address configuration";
inline constexpr const char* kNotChardevGPIO = "component is not a chardev GPIO model";
inline constexpr const char* kNotIServo = "Type not implement IServo";

// The longest buffer one read may ask for: the Linux I2C device refuses a
// longer message anyway. Callers that allocate a read buffer from a length
// they were given check it with CheckReadLength first.
inline constexpr int64_t kMaxReadLength = 8192;

// Code 0 and empty text for 0..kMaxReadLength; otherwise code 1 with
// "read length %d is outside 0..8192".
Result CheckReadLength(int64_t length);

// Converts a present failure: an SDK error gives its code and its cause's
// text, and its call stack is written to standard error as one entry with the
// local date and time, unless its code is in `suppressStackCodes`; any other
// failure gives code 1 and its own text and is not logged.
std::pair<ErrorCode, std::string> handleErrorTrace(const platform::Error& err,
                                                   std::span<const ErrorCode> suppressStackCodes);
// handleErrorTrace with nothing suppressed; every operation but the distance
// measurement converts its failures with it.
std::pair<ErrorCode, std::string> HandleErrorTrace(const platform::Error& err);

// The result R of a failed operation.
template <class R>
R Fail(const platform::Error& err, std::span<const ErrorCode> suppressStackCodes = {}) {
  R r{};
  std::tie(r.errorCode, r.errorText) = handleErrorTrace(err, suppressStackCodes);
  return r;
}

// Raised where the SDK meets an empty reference, so that the fault is caught
// at the operation's boundary instead of crashing the process.
class NilReference : public std::logic_error {
 public:
  NilReference() : std::logic_error("invalid memory address or nil pointer dereference") {}
};

// *p, or a NilReference for an empty p.
template <class T>
T& Deref(const std::shared_ptr<T>& p) {
  if (!p) throw NilReference();
  return *p;
}

namespace internal {
// Appends the fault's report ("%v \n\n %v": the fault's text and the calling
// thread's stack) to the panic log. Never throws.
void ReportPanic(const std::string& what) noexcept;
// The text of the exception being handled that is no std::exception.
std::string UnknownFaultText();
}  // namespace internal

// The boundary of one operation: runs `body` and gives its result; a fault
// (any exception) inside it is caught here, reported to the panic log and
// answered with code 1 and the fault's text. Locks held by the body are
// released by unwinding, so the component stays usable. Thread cancellation
// is let through.
template <class R, class Body>
R handlePanic(Body&& body) {
  std::string what;
  try {
    return std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = internal::UnknownFaultText();
  }
  internal::ReportPanic(what);
  R r{};
  r.errorCode = qxsdk_error::UnknownError;
  r.errorText = std::move(what);
  return r;
}

// The component under `d`, or the registry's error (110001, 110002, 110006).
// An issued but empty row gives nullptr without an error.
std::pair<std::shared_ptr<components::base::IComponent>, platform::Error> Lookup(Descriptor d);

// 100002 with `text`.
platform::Error InvalidComponentType(const char* text = kInvalidComponentType);

// The component under `d` seen through the capability `Cap`, whatever its
// level; 100002 with `text` when it does not offer it (an empty row offers
// nothing).
template <class Cap>
std::pair<std::shared_ptr<Cap>, platform::Error> Capability(Descriptor d, const char* text = kInvalidComponentType) {
  auto [c, err] = Lookup(d);
  if (err) return {nullptr, err};
  auto cap = std::dynamic_pointer_cast<Cap>(c);
  if (!cap) return {nullptr, InvalidComponentType(text)};
  return {std::move(cap), {}};
}

// The component under `d` when it is exactly a T (not a more specific
// component built on it); 100002 with `text` otherwise.
template <class T>
std::pair<std::shared_ptr<T>, platform::Error> Exactly(Descriptor d, const char* text = kInvalidComponentType) {
  auto [c, err] = Lookup(d);
  if (err) return {nullptr, err};
  if (!components::base::IsExactly<T>(c)) return {nullptr, InvalidComponentType(text)};
  return {std::dynamic_pointer_cast<T>(c), {}};
}

// The frame of a per-component operation with a capability test: within the
// boundary, look `d` up, test it for Cap and call `f(cap, result)`, which
// fills the value results and gives the call's failure.
template <class R, class Cap, class F>
R WithCapability(Descriptor d, F&& f, const char* text = kInvalidComponentType) {
  return handlePanic<R>([&]() -> R {
    auto [c, err] = Capability<Cap>(d, text);
    if (err) return Fail<R>(err);
    R r{};
    if (platform::Error cerr = f(*c, r)) return Fail<R>(cerr);
    return r;
  });
}

// The same with an exact-kind test; `f` gets the shared component.
template <class R, class T, class F>
R WithExactly(Descriptor d, F&& f, const char* text = kInvalidComponentType) {
  return handlePanic<R>([&]() -> R {
    auto [c, err] = Exactly<T>(d, text);
    if (err) return Fail<R>(err);
    R r{};
    if (platform::Error cerr = f(c, r)) return Fail<R>(cerr);
    return r;
  });
}

// A read into the caller's buffer: within the boundary, the buffer's length
// is checked (CheckReadLength) before anything is looked up; then `read(cap,
// buf)` gives the count read and the read's failure.
template <class Cap, class Read>
CountResult ReadWithCapability(Descriptor d, std::span<uint8_t> buf, Read&& read) {
  return handlePanic<CountResult>([&]() -> CountResult {
    if (auto refused = CheckReadLength(static_cast<int64_t>(buf.size())); !refused.ok()) {
      return {.errorText = refused.errorText, .errorCode = refused.errorCode};
    }
    return WithCapability<CountResult, Cap>(d, [&](Cap& c, CountResult& r) {
      auto [n, err] = read(c, buf);
      r.count = n;
      return err;
    });
  });
}

// Stores `next` under `d` in place of what the row holds.
platform::Error Replace(Descriptor d, std::shared_ptr<components::base::IComponent> next);

// Extend: the component under `d` must be exactly `Upper` (the level below
// the new one); it is marked extended, `make(upper)` builds the new level
// around it and the new level replaces it under the same descriptor, which is
// returned. A failed replacement leaves the mark.
template <class Upper, class Make>
DescriptorResult Extend(Descriptor d, Make&& make) {
  return WithExactly<DescriptorResult, Upper>(d, [&](const std::shared_ptr<Upper>& upper, DescriptorResult& r) {
    upper->AcceptExtend();
    if (auto err = Replace(d, make(upper))) return err;
    r.descriptor = d;
    return platform::Error{};
  });
}

// ExtendToModel: the component under `d` must be exactly the device `Device`;
// `extend(device)` gives the model (or its failure, which leaves the row
// alone), and the model replaces the device under the same descriptor.
template <class Device, class ToModel>
DescriptorResult ExtendToModel(Descriptor d, ToModel&& extend) {
  return WithExactly<DescriptorResult, Device>(d, [&](const std::shared_ptr<Device>& device, DescriptorResult& r) {
    auto [model, err] = extend(device);
    if (err) return err;
    Deref(model);
    if (auto uerr = Replace(d, std::move(model))) return uerr;
    r.descriptor = d;
    return platform::Error{};
  });
}

}  // namespace qx_sdk::api::main_api
