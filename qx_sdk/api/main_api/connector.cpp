/*
 * Runs the API's operations on I2C adapters, GPIO adapters and I2C GPIO expanders, each addressed
 * by a descriptor. A function passes a lambda to one of the shared helpers, which supplies the
 * component; the lambda does the work, fills the result's fields and returns the error. Components
 * are built in steps: a connector group is extended to an adapter, and the adapter to a model. I2C
 * transfers first ask the adapter for the connection at an address and then read or write through
 * it.
 */
#include "qx_sdk/api/main_api/connector.h"

#include <memory>
#include <string>

#include "platform/gofmt.h"
#include "qx_sdk/api/main_api/frame.h"
#include "qx_sdk/components/connector/i2c_adapter/i2c_adapter.h"
#include "qx_sdk/components/gpio/gpio_adapter.h"
#include "qx_sdk/components/gpio_i2c/gpio_i2c.h"
#include "qx_sdk/core/builder/extend/extend.h"
#include "qx_sdk/core/link/linkable/linkable.h"

namespace qx_sdk::api::main_api {

namespace qe = qx_sdk::qxsdk_error;
namespace base = components::base;
namespace i2c = components::connector::i2c_adapter;
namespace gpio = components::gpio;
namespace gpio_i2c = components::gpio_i2c;
using i2c::IComponentI2C;

// The components whose I2C address the API can set: the GPIO expander, the
// PWM modulator and the voltage sensor (and their models) are exactly the
// I2C-linkable devices.
using addrSetter = core::link::linkable::I2CLinkableDevice;

DescriptorResult QX_SDK_connector_i2c_Extend(Descriptor connectorDescriptor) {
  return Extend<base::Connector>(connectorDescriptor, [](const std::shared_ptr<base::Connector>& group) {
    return std::make_shared<i2c::I2CAdapter>(group);
  });
}

// An unknown model name comes back as code 1 with the name in the text, while the two GPIO
// families below answer with codes of their own.
DescriptorResult QX_SDK_connector_i2c_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName) {
  return ExtendToModel<i2c::I2CAdapter>(baseDescriptor, [&](const std::shared_ptr<i2c::I2CAdapter>& adapter) {
    return core::builder::extend::ExtendToModel(adapter, modelName);
  });
}

ConnectionResult QX_SDK_connector_i2c_Check_Connection(Descriptor descriptor) {
  return WithCapability<ConnectionResult, IComponentI2C>(descriptor, [](IComponentI2C& a, ConnectionResult& r) {
    auto [connected, err] = a.CheckConnection();
    // Stored before the error is returned, so the result carries the adapter's answer along with
    // any error.
    r.isConnected = connected;
    return err;
  });
}

// Only the error of Open is passed on. Callers never hold a connection: later transfers find it
// again by its address.
Result QX_SDK_connector_i2c_Open(Descriptor descriptor, uint8_t addr) {
  return WithCapability<Result, IComponentI2C>(descriptor,
                                               [&](IComponentI2C& a, Result&) { return a.Open(addr).second; });
}

StateResult QX_SDK_connector_i2c_State(Descriptor descriptor) {
  return WithCapability<StateResult, IComponentI2C>(descriptor, [](IComponentI2C& a, StateResult& r) {
    auto [state, err] = a.State();
    r.state = static_cast<int64_t>(state);
    return err;
  });
}

Result QX_SDK_connector_i2c_CloseAll(Descriptor descriptor) {
  return WithCapability<Result, IComponentI2C>(descriptor, [](IComponentI2C& a, Result&) { return a.CloseAll(); });
}

Result QX_SDK_connector_i2c_Close(Descriptor descriptor, uint8_t addr) {
  return WithCapability<Result, IComponentI2C>(descriptor, [&](IComponentI2C& a, Result&) { return a.Close(addr); });
}

// Both length checks come before the component is looked up, so a bad length is reported as such
// even when the descriptor is unknown too.
CountResult QX_SDK_connector_i2c_WriteBytes(Descriptor descriptor, uint8_t addr, std::span<const uint8_t> buf,
                                            int64_t length) {
  return handlePanic<CountResult>([&]() -> CountResult {
    // Has to precede the size check: cast to unsigned, -1 becomes 2^64 - 1 and would be reported
    // as larger than the buffer.
    if (length < 0) {
      return {.errorText = platform::GoSprintf("Buffer length parameter is negative: %d", length),
              .errorCode = qe::UnknownError};
    }
    // A length equal to the buffer's size passes, as does 0. With a buffer of 3 bytes, 3 writes
    // them all and 4 is refused.
    if (static_cast<uint64_t>(length) > buf.size()) {
      return Fail<CountResult>(qe::New(qe::ErrCodeBufferLengthIsLargerThanBufferSize,
                                       "Buffer length parameter is larger than buffer size"));
    }
    return WithCapability<CountResult, IComponentI2C>(descriptor, [&](IComponentI2C& a, CountResult& r) {
      auto [conn, err] = a.Connection(addr);
      if (err) return err;
      // first() requires a length within the span, which the two checks above ensure.
      auto [n, werr] = Deref(conn).WriteBytes(buf.first(static_cast<size_t>(length)));
      // Set before the error is returned, so a write that fails partway still reports the count it
      // was given.
      r.count = n;
      return werr;
    });
  });
}

// There is no length parameter: the size of `buf` is the number of bytes asked for. The lambda
// returns count and error as a pair, with a count of 0 when there is no connection.
CountResult QX_SDK_connector_i2c_ReadBytes(Descriptor descriptor, uint8_t addr, std::span<uint8_t> buf) {
  return ReadWithCapability<IComponentI2C>(
      descriptor, buf, [&](IComponentI2C& a, std::span<uint8_t> b) -> std::pair<int64_t, platform::Error> {
        auto [conn, err] = a.Connection(addr);
        if (err) return {0, err};
        return Deref(conn).ReadBytes(b);
      });
}

Result QX_SDK_connector_i2c_WriteByte(Descriptor descriptor, uint8_t addr, uint8_t value) {
  return WithCapability<Result, IComponentI2C>(descriptor, [&](IComponentI2C& a, Result&) {
    auto [conn, err] = a.Connection(addr);
    if (err) return err;
    return Deref(conn).WriteByte(value);
  });
}

ByteResult QX_SDK_connector_i2c_ReadByte(Descriptor descriptor, uint8_t addr) {
  return WithCapability<ByteResult, IComponentI2C>(descriptor, [&](IComponentI2C& a, ByteResult& r) {
    auto [conn, err] = a.Connection(addr);
    if (err) return err;
    auto [value, rerr] = Deref(conn).ReadByte();
    r.value = value;
    return rerr;
  });
}

// Reports both the new and the previous bus, copied before the error is returned so that they
// accompany a failure as well.
BusResult QX_SDK_connector_i2c_SetBus(Descriptor descriptor, int64_t bus) {
  return WithCapability<BusResult, IComponentI2C>(descriptor, [&](IComponentI2C& a, BusResult& r) {
    auto [next, prev, err] = a.SetBus(bus);
    r.nextBus = next;
    r.prevBus = prev;
    return err;
  });
}

DescriptorResult QX_SDK_Connector_GPIO_Extend(Descriptor connectorDescriptor) {
  return Extend<base::Connector>(connectorDescriptor, [](const std::shared_ptr<base::Connector>& group) {
    return std::make_shared<gpio::GPIOAdapter>(group);
  });
}

// The chip path is passed on whichever model is named; a sysfs model can be built with an empty
// one.
DescriptorResult QX_SDK_Connector_GPIO_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName,
                                                     std::string_view chipPath) {
  return ExtendToModel<gpio::GPIOAdapter>(baseDescriptor, [&](const std::shared_ptr<gpio::GPIOAdapter>& adapter) {
    return gpio::ExtendToModel(adapter, modelName, chipPath);
  });
}

// Needs exactly a chardev model, not just some GPIO adapter: on a sysfs model it fails with code
// 100002.
Result QX_SDK_Connector_GPIO_chardev_SetChipPath(Descriptor descriptor, std::string_view chipPath) {
  return WithExactly<Result, gpio::ChardevGPIO>(
      descriptor,
      [&](const std::shared_ptr<gpio::ChardevGPIO>& adapter, Result&) {
        // SetChipPath reports nothing, so once the type matches the operation succeeds with an
        // empty error; the path is not checked here.
        adapter->SetChipPath(std::string(chipPath));
        return platform::Error{};
      },
      kNotChardevGPIO);
}

DescriptorResult QX_SDK_Connector_GPIO_I2C_Extend(Descriptor connectorDescriptor) {
  return Extend<base::Connector>(connectorDescriptor, [](const std::shared_ptr<base::Connector>& group) {
    return std::make_shared<gpio_i2c::I2CGPIOAdapter>(group);
  });
}

DescriptorResult QX_SDK_Connector_GPIO_I2C_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName) {
  return ExtendToModel<gpio_i2c::I2CGPIOAdapter>(
      baseDescriptor,
      [&](const std::shared_ptr<gpio_i2c::I2CGPIOAdapter>& adapter) { return gpio_i2c::ExtendToModel(adapter, modelName); });
}

// The capability decides, not the name: any component with a settable I2C address is accepted, and
// others get the error given last. The address has eight bits, so wider values must be cut by the
// caller, as the forwarder does when it turns 0x1FF into 255.
Result QX_SDK_Connector_GPIO_I2C_SetAddr(Descriptor descriptor, uint8_t addr) {
  return WithCapability<Result, addrSetter>(
      descriptor,
      [&](addrSetter& c, Result&) {
        c.SetAddr(addr);
        return platform::Error{};
      },
      kNoI2CAddressConfiguration);
}

}  // namespace qx_sdk::api::main_api
