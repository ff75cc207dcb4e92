// Executor operations: the positional servo drive, the continuous-rotation
// servo and the RGB LED. Except the Extend operations (exact kinds), each
// tests the device's capability (IServo, IServodriveRotate, ILed).
//
// Conversions: servo angles and speeds in degrees (per second) are cut to
// their low 16 bits, directions to their low 8 bits; relative speeds
// (percent) stay whole. LED durations and pauses are milliseconds. Motion and
// light commands with `async` false return when the command has ended, with
// `async` true as soon as it has started.
#pragma once

#include <cstdint>
#include <string_view>

#include "qx_sdk/api/main_api/results.h"

namespace qx_sdk::api::main_api {

// Positional servo.

// Requires exactly `Executor`; makes it a `Servodrive` (no pulse range yet).
DescriptorResult QX_SDK_exec_ServoDrive_Extend(Descriptor exec);
// Requires exactly `Servodrive`; one of the seven model names. Another name:
// 221001 "Servo model %s does not exist".
DescriptorResult QX_SDK_exec_ServoDrive_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName);
// A custom servo: its pulse range (µs), maximum speed (°/s) and angle range
// (degrees). A rangeAngle of 0, from which no pulse per degree follows, is
// refused with code 1 and the servo left as it was.
Result QX_SDK_exec_ServoDrive_CustomDeviceInit(Descriptor desrciptor, int64_t maxImpulse, int64_t minImpulse,
                                               int64_t maxSpeed, int64_t rangeAngle);
// The port's duty cycle set to `steps` ticks; returns after a 1 s wait.
Result QX_SDK_exec_ServoDrive_TurnByDutyCycle(Descriptor desrciptor, int64_t steps);
// At once to the pulse width (µs).
Result QX_SDK_exec_ServoDrive_TurnByPulse(Descriptor desrciptor, int64_t pulse);
// Degrees from the start of the range.
AngleResult QX_SDK_exec_ServoDrive_GetCurrentAngle(Descriptor desrciptor);
// 0 idle, 1 moving.
StateResult QX_SDK_exec_ServoDrive_GetState(Descriptor desrciptor);
Result QX_SDK_exec_ServoDrive_SetPositionToMidWorkingRange(Descriptor descriptor);
// One minimal step in `direction` (0 positive, 1 negative) at `speed` °/s.
Result QX_SDK_exec_ServoDrive_MinStepRotate(Descriptor descriptor, int64_t direction, int64_t speed, bool async);
// By `angle` degrees from the present position at `speed` °/s.
Result QX_SDK_exec_ServoDrive_Turn(Descriptor descriptor, int64_t angle, int64_t speed, bool async);
// Stops the motion and sets the port's duty cycle to 0.
Result QX_SDK_exec_ServoDrive_Stop(Descriptor descriptor);
// To the end of the range in `direction` at `speed` °/s.
Result QX_SDK_exec_ServoDrive_Rotate(Descriptor descriptor, int64_t direction, int64_t speed, bool async);
// As Rotate, `speed` in percent of the maximum speed.
Result QX_SDK_exec_ServoDrive_RotateWithRelativeSpeed(Descriptor descriptor, int64_t direction, int64_t speed,
                                                      bool async);
// As Turn, `speed` in percent of the maximum speed.
Result QX_SDK_exec_ServoDrive_TurnWithRelativeSpeed(Descriptor descriptor, int64_t angle, int64_t speed, bool async);
// The pulse width (µs) of an angle; a component without IServo: 100002
// "Type not implement IServo". The plugin's only.
PulseResult QX_SDK_exec_ServoDrive_ConvertAngleToPulse(Descriptor descriptor, int64_t angle);

// Continuous-rotation servo.

// Requires exactly `Executor`; makes it a `ServodriveRotate` (no bands yet).
DescriptorResult QX_SDK_exec_RServoDrive_Extend(Descriptor exec);
// Requires exactly `ServodriveRotate`; "mg996r". Another name: 223101.
DescriptorResult QX_SDK_exec_RServoDrive_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName);
// The pulse bands (µs) of the two directions.
Result QX_SDK_exec_RServoDrive_CustomDeviceInit(Descriptor desrciptor, int64_t minPulseClockwise,
                                                int64_t maxPulseClockwise, int64_t minPulseCounterClockwise,
                                                int64_t maxPulseCounterClockwise);
// 0 idle, 1 rotating.
StateResult QX_SDK_exec_RServoDrive_GetState(Descriptor desrciptor);
// Stops the rotation and sets the duty cycle to 0.
Result QX_SDK_exec_RServoDrive_Stop(Descriptor descriptor);
// In `direction` (0 clockwise, 1 counter-clockwise) at `speed` percent until
// stopped.
Result QX_SDK_exec_RServoDrive_RotateWithRelativeSpeed(Descriptor descriptor, int64_t direction, int64_t speed,
                                                       bool async);
// The same for `timeout` ms (0: until stopped).
Result QX_SDK_exec_RServoDrive_RotateWithRelativeSpeedOverTime(Descriptor descriptor, int64_t direction,
                                                               int64_t speed, int64_t timeout, bool async);
// With a fixed pulse width until stopped.
Result QX_SDK_exec_RServoDrive_RotateByPulse(Descriptor descriptor, int64_t pulse, bool async);
// The same for `timeout` ms (0: until stopped).
Result QX_SDK_exec_RServoDrive_RotateByPulseOverTime(Descriptor descriptor, int64_t pulse, int64_t timeout,
                                                     bool async);

// RGB LED.

// Requires exactly `Executor`; makes it a `Led`.
DescriptorResult QX_SDK_exec_RGB_LED_Extend(Descriptor exec);
// Requires exactly `Led`; "ky016". Another name: 222101.
DescriptorResult QX_SDK_exec_RGB_LED_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName);
// The colour for `duration` ms (0: until stopped).
Result QX_SDK_exec_RGB_LED_SinglePulse(Descriptor descriptor, int64_t r, int64_t g, int64_t b, int64_t duration,
                                       bool async);
// Ends the running command and switches the LED off.
Result QX_SDK_exec_RGB_LED_Stop(Descriptor descriptor);
// 0 idle, 2 single pulse, 3 flashing, 4 flicker.
StateResult QX_SDK_exec_RGB_LED_GetState(Descriptor descriptor);
// The stored colour, each channel cut to an integer toward zero.
ColorResult QX_SDK_exec_RGB_LED_GetColor(Descriptor descriptor);
// `qty` pulses (0: until stopped) at `frequency` Hz.
Result QX_SDK_exec_RGB_LED_FlashingWithFrequency(Descriptor descriptor, int64_t r, int64_t g, int64_t b,
                                                 int64_t frequency, int64_t qty, bool async);
// `qty` pulses of `duration` ms lit and `pause` ms dark.
Result QX_SDK_exec_RGB_LED_FlashingWithPause(Descriptor descriptor, int64_t r, int64_t g, int64_t b, int64_t duration,
                                             int64_t pause, int64_t qty, bool async);
// `qty` ramps up and down of `duration` ms each way.
Result QX_SDK_exec_RGB_LED_Flicker(Descriptor descriptor, int64_t r, int64_t g, int64_t b, int64_t duration,
                                   int64_t qty, bool async);

}  // namespace qx_sdk::api::main_api
