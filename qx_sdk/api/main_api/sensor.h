// Sensor operations: the voltage and current sensor (INA219) and the distance
// sensor (HC-SR04 on two GPIO lines).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "qx_sdk/api/main_api/results.h"

namespace qx_sdk::api::main_api {

// Voltage and current sensor (capability ISensor, except the Extend operations).

// Requires exactly `Sensor`; makes it a `VoltageSensor` with all parameters zero.
DescriptorResult QX_SDK_sensor_VoltageSensor_Extend(Descriptor exec);
// Requires exactly `VoltageSensor`; "ina219". Another name: 231001.
DescriptorResult QX_SDK_sensor_VoltageSensor_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName);
// Stores the scaling (volts per count, ohms) and the chip's register numbers;
// never fails.
Result QX_SDK_sensor_VoltageSensor_CustomDeviceInit(Descriptor desrciptor, double lsbBus, double lsbShunt,
                                                    double shuntResist, uint8_t regVoltageShunt,
                                                    uint8_t regVoltageBus);
// Volts on the bus (0 above 6.552).
ReadingResult QX_SDK_sensor_VoltageSensor_Voltage(Descriptor desrciptor);
// Volts across the shunt.
ReadingResult QX_SDK_sensor_VoltageSensor_VoltageShunt(Descriptor desrciptor);
// Amperes.
ReadingResult QX_SDK_sensor_VoltageSensor_Current(Descriptor desrciptor);
// Watts.
ReadingResult QX_SDK_sensor_VoltageSensor_Power(Descriptor desrciptor);
// All four readings at once.
SenseResult QX_SDK_sensor_VoltageSensor_Sense(Descriptor desrciptor);
// Writes the bytes from register `reg` on; the count of data bytes written.
CountResult QX_SDK_sensor_VoltageSensor_WriteRegBytes(Descriptor descriptor, uint8_t reg,
                                                      std::span<const uint8_t> buf);
// Reads from register `reg` on into the caller's buffer (at most
// kMaxReadLength bytes, else code 1 before anything is looked up); the count
// read.
CountResult QX_SDK_sensor_VoltageSensor_ReadRegBytes(Descriptor descriptor, uint8_t reg, std::span<uint8_t> buf);

// Distance sensor.

// Requires exactly `Sensor`; makes it a `DistanceSensor`.
DescriptorResult QX_SDK_Sensor_DistanceSensor_Extend(Descriptor exec);
// Requires exactly `DistanceSensor`; "hc_sr04". Another name: 232000.
DescriptorResult QX_SDK_Sensor_DistanceSensor_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName);
// The trigger and echo lines of the linked GPIO adapter or expander; a
// component without pins: 100002 "component does not support GPIO pin
// configuration".
Result QX_SDK_Sensor_DistanceSensor_SetPins(Descriptor descriptor, int64_t trigPin, int64_t echoPin);
// One echo measurement in centimetres. Its echo time-outs (232006) and
// out-of-range result (232007) are returned without logging a call stack.
DistanceResult QX_SDK_Sensor_DistanceSensor_Distance(Descriptor descriptor);

}  // namespace qx_sdk::api::main_api
