// Connector operations: the I2C adapter (CH341, CP2112), the GPIO adapter
// ("sysfs", "chardev") and the GPIO expander on I2C (PCF8574T).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "qx_sdk/api/main_api/results.h"

namespace qx_sdk::api::main_api {

// I2C adapter (capability IComponentI2C, except the Extend operations).

// Requires exactly `Connector`; makes it an `I2CAdapter`.
DescriptorResult QX_SDK_connector_i2c_Extend(Descriptor connectorDescriptor);
// Requires exactly `I2CAdapter`; "ch341" or "cp2112". Another name: code 1,
// "There is no model %s for i2c adapter".
DescriptorResult QX_SDK_connector_i2c_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName);
// Whether the adapter's bus is present.
ConnectionResult QX_SDK_connector_i2c_Check_Connection(Descriptor descriptor);
// Opens the connection to the device at `addr`.
Result QX_SDK_connector_i2c_Open(Descriptor descriptor, uint8_t addr);
// 1 while a transfer is under way, else 0.
StateResult QX_SDK_connector_i2c_State(Descriptor descriptor);
Result QX_SDK_connector_i2c_CloseAll(Descriptor descriptor);
Result QX_SDK_connector_i2c_Close(Descriptor descriptor, uint8_t addr);
// Writes the first `length` bytes of `buf` to the open connection of `addr`.
// Checked before anything else: a negative length gives code 1, a length
// beyond buf gives 100003; neither writes. An address without an open
// connection: 211009.
CountResult QX_SDK_connector_i2c_WriteBytes(Descriptor descriptor, uint8_t addr, std::span<const uint8_t> buf,
                                            int64_t length);
// Reads into the caller's buffer (at most kMaxReadLength bytes, else code 1
// before anything is looked up) from the open connection of `addr`; the count
// read.
CountResult QX_SDK_connector_i2c_ReadBytes(Descriptor descriptor, uint8_t addr, std::span<uint8_t> buf);
Result QX_SDK_connector_i2c_WriteByte(Descriptor descriptor, uint8_t addr, uint8_t value);
ByteResult QX_SDK_connector_i2c_ReadByte(Descriptor descriptor, uint8_t addr);
// The C library's choice of the adapter's bus: 211012 while connections are
// open, 211011 for a negative bus; the bus now in use and the one before.
BusResult QX_SDK_connector_i2c_SetBus(Descriptor descriptor, int64_t bus);

// GPIO adapter (no RPC).

// Requires exactly `Connector`; makes it a `GPIOAdapter` without backend.
DescriptorResult QX_SDK_Connector_GPIO_Extend(Descriptor connectorDescriptor);
// Requires exactly `GPIOAdapter`; "sysfs" (chip path unused) or "chardev" on
// `chipPath`. Another name: 213002.
DescriptorResult QX_SDK_Connector_GPIO_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName,
                                                     std::string_view chipPath);
// Requires exactly `ChardevGPIO` (100002 "component is not a chardev GPIO
// model"); a new backend on `chipPath` with no lines open replaces the old one,
// whose lines are released.
Result QX_SDK_Connector_GPIO_chardev_SetChipPath(Descriptor descriptor, std::string_view chipPath);

// GPIO expander on I2C.

// Requires exactly `Connector`; makes it an `I2CGPIOAdapter`.
DescriptorResult QX_SDK_Connector_GPIO_I2C_Extend(Descriptor connectorDescriptor);
// Requires exactly `I2CGPIOAdapter`; "pcf8574t". Another name: 214000.
DescriptorResult QX_SDK_Connector_GPIO_I2C_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName);
// Stores the I2C address of a GPIO expander, PWM modulator or voltage sensor
// (or their models); anything else: 100002 "component does not support I2C
// address configuration".
Result QX_SDK_Connector_GPIO_I2C_SetAddr(Descriptor descriptor, uint8_t addr);

}  // namespace qx_sdk::api::main_api
