// PWM modulator operations (PCA9685). Except the two Extend operations, the
// kind test is the capability IComponentPWM.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "qx_sdk/api/main_api/results.h"

namespace qx_sdk::api::main_api {

// Requires exactly `Connector`; makes it a `PWM` modulator with no properties.
DescriptorResult QX_SDK_sigmod_PWM_Extend(Descriptor con);
// Requires exactly `PWM`; "pca9685" applies the PCA9685 settings (their
// failure is returned). Another name: 212101.
DescriptorResult QX_SDK_sigmod_PWM_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName);
// Ticks per period.
ResolutionResult QX_SDK_sigmod_PWM_GetResolution(Descriptor descriptor);
// Stores the frequency and programs the chip with it when linked.
Result QX_SDK_sigmod_PWM_SetFreq(Descriptor descriptor, int64_t freq);
FreqResult QX_SDK_sigmod_PWM_GetFreq(Descriptor descriptor);
// One I2C write of `reg` followed by `buf`; the count of data bytes written.
CountResult QX_SDK_sigmod_PWM_WriteRegBytes(Descriptor descriptor, uint8_t reg, std::span<const uint8_t> buf);
// Writes `reg`, then reads into the caller's buffer (at most kMaxReadLength
// bytes, else code 1 before anything is looked up); the count read.
CountResult QX_SDK_sigmod_PWM_ReadRegBytes(Descriptor descriptor, uint8_t reg, std::span<uint8_t> buf);
Result QX_SDK_sigmod_PWM_WriteByte(Descriptor descriptor, uint8_t reg, uint8_t value);
ByteResult QX_SDK_sigmod_PWM_ReadByte(Descriptor descriptor, uint8_t reg);
// The chip has one frequency for all ports: always 212015.
Result QX_SDK_sigmod_PWM_SetPortFreq(Descriptor descriptor, int64_t freq, int64_t port);
// Always 212016.
FreqResult QX_SDK_sigmod_PWM_GetPortFreq(Descriptor descriptor, int64_t port);
// The port's duty cycle to 0. A port outside the modulator's port count:
// 212006, and the chip is not touched.
Result QX_SDK_sigmod_PWM_ResetPort(Descriptor descriptor, int64_t port);
// Ports 0 up to the port count less one, in order; stops at the first failure.
Result QX_SDK_sigmod_PWM_ResetAll(Descriptor descriptor);
// The modulator's duty cycle of `port` (validated by the modulator).
Result QX_SDK_sigmod_PWM_SetPortDutyCycle(Descriptor descriptor, int64_t port, int64_t on, int64_t off);
// What was last requested for the port (0 and 0 if never set); the chip is
// not read. A port outside the port count: 212006.
DutyCycleResult QX_SDK_sigmod_PWM_GetPortDutyCycle(Descriptor descriptor, int64_t port);
// Closes the I2C connection; 212012 without one.
Result QX_SDK_sigmod_PWM_Close(Descriptor descriptor);

}  // namespace qx_sdk::api::main_api
