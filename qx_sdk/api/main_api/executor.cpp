/*
 * Turns descriptor-based calls with plain integers into method calls on servo and LED components.
 * The Extend functions supply factories that wrap an existing component in a more specific one,
 * first a device and then a model. The other operations look up a capability interface through
 * WithCapability, mostly by way of the Call and State helpers, and run a short lambda on it.
 * Arguments are narrowed, converted or reordered on the way in, and a platform::Error carries the
 * outcome back into the result. No state is kept here; it all lives in the components.
 */
#include "qx_sdk/api/main_api/executor.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "qx_sdk/api/main_api/frame.h"
#include "qx_sdk/components/executor/executor.h"
#include "qx_sdk/components/executor/led/ky016/ky016.h"
#include "qx_sdk/components/executor/led/led.h"
#include "qx_sdk/components/executor/servodrive/models/models.h"
#include "qx_sdk/components/executor/servodrive/servodrive.h"
#include "qx_sdk/components/executor/servodrive_rotate/mg996r/mg996r.h"
#include "qx_sdk/components/executor/servodrive_rotate/servodrive_rotate.h"

namespace qx_sdk::api::main_api {

namespace qe = qx_sdk::qxsdk_error;
namespace exec = components::executor;
using exec::Executor;
using exec::led::ILed;
using exec::led::Led;
using exec::servodrive::IServo;
using exec::servodrive::Servodrive;
using exec::servodrive_rotate::IServodriveRotate;
using exec::servodrive_rotate::ServodriveRotate;

namespace {

// The low 16 bits of an angle or speed, the low 8 bits of a direction.
exec::measuring::Angle angle16(int64_t v) { return static_cast<exec::measuring::Angle>(v); }
// Higher bits are dropped without an error: an angle or speed of 65546 (65536 + 10) arrives as 10.
exec::measuring::AngularSpeed speed16(int64_t v) { return static_cast<exec::measuring::AngularSpeed>(v); }
// A direction of 256 arrives as 0 and 257 as 1, so values outside the byte still select a
// direction.
exec::measuring::AngleDirection direction8(int64_t v) { return static_cast<exec::measuring::AngleDirection>(v); }

// Milliseconds as a span of time; values beyond what nanoseconds hold are
// taken as the longest span rather than wrapping.
std::chrono::nanoseconds milliseconds(int64_t ms) {
  // The division drops its remainder, so kMax is 9223372036854 ms, about 292 years, and the
  // product below cannot overflow for values within plus or minus kMax.
  constexpr int64_t kNsPerMs = 1'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNsPerMs;
  // Both limits must be tested before the multiplication, since signed overflow is undefined.
  // 9223372036855 ms is one too many and becomes the longest span.
  if (ms > kMax) return std::chrono::nanoseconds::max();
  if (ms < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(ms * kNsPerMs);
}

// Operations that give nothing but the component call's failure.
template <class Cap, class F>
Result Call(Descriptor d, F&& f, const char* text = kInvalidComponentType) {
  // The Result parameter stays unnamed because these operations have no value to fill in. The
  // callers' lambdas capture their arguments by reference, so f has to run before this call
  // returns. The text is what a component without Cap is answered with.
  return WithCapability<Result, Cap>(
      d, [&](Cap& c, Result&) -> platform::Error { return f(c); }, text);
}

// Works for any capability with a State() method, which lets the two servo kinds and the LED share
// it. Reading the state has no failure of its own, so an empty Error, meaning success, is
// returned.
template <class Cap>
StateResult State(Descriptor d) {
  return WithCapability<StateResult, Cap>(d, [](Cap& c, StateResult& r) {
    r.state = c.State();
    return platform::Error{};
  });
}

// A stored colour channel cut toward zero (a value no integer holds reads 0).
int64_t channel(float v) { return std::isfinite(v) && std::fabs(v) < 9.0e18f ? static_cast<int64_t>(v) : 0; }

}  // namespace

// Positional servo.

DescriptorResult QX_SDK_exec_ServoDrive_Extend(Descriptor exec) {
  // The factory only builds the new object around the Executor it is given; the exact-kind test
  // belongs to the Extend template, chosen by its type argument.
  return Extend<Executor>(exec, [](const std::shared_ptr<Executor>& e) { return std::make_shared<Servodrive>(e); });
}

DescriptorResult QX_SDK_exec_ServoDrive_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName) {
  // Two functions share this name: the template resolves the descriptor and requires a Servodrive,
  // while the qualified one inside the lambda picks the model by name and reports an unknown one.
  return ExtendToModel<Servodrive>(baseDescriptor, [&](const std::shared_ptr<Servodrive>& s) {
    return exec::servodrive::models::ExtendToModel(s, modelName);
  });
}

// The maximum pulse comes before the minimum here, but SetProperties takes the minimum first. A
// call with 2500, 500, 300, 180 becomes SetProperties(500, 2500, 300, 180); keep the swap when
// changing either side.
Result QX_SDK_exec_ServoDrive_CustomDeviceInit(Descriptor desrciptor, int64_t maxImpulse, int64_t minImpulse,
                                               int64_t maxSpeed, int64_t rangeAngle) {
  return Call<IServo>(desrciptor, [&](IServo& s) -> platform::Error {
    // Tested before SetProperties so that a refused call leaves the servo unchanged. A band of
    // 2000 µs over 180 degrees gives about 11 µs per degree, while 0 degrees gives no quotient. As
    // the test sits inside the lambda, a bad descriptor or wrong kind is reported ahead of it.
    if (rangeAngle == 0) {
      return platform::Error::New("rangeAngle must not be 0: the pulse width of one degree cannot be derived");
    }
    s.SetProperties(minImpulse, maxImpulse, maxSpeed, rangeAngle);
    return {};
  });
}

Result QX_SDK_exec_ServoDrive_TurnByDutyCycle(Descriptor desrciptor, int64_t steps) {
  return Call<IServo>(desrciptor, [&](IServo& s) { return s.TurnByDutyCycle(steps); });
}

Result QX_SDK_exec_ServoDrive_TurnByPulse(Descriptor desrciptor, int64_t pulse) {
  return Call<IServo>(desrciptor, [&](IServo& s) { return s.TurnByPulse(pulse); });
}

AngleResult QX_SDK_exec_ServoDrive_GetCurrentAngle(Descriptor desrciptor) {
  // Uses WithCapability directly because Call has no way to hand a value back to the caller.
  return WithCapability<AngleResult, IServo>(desrciptor, [](IServo& s, AngleResult& r) {
    r.angle = s.GetCurrentAngle();
    return platform::Error{};
  });
}

StateResult QX_SDK_exec_ServoDrive_GetState(Descriptor desrciptor) { return State<IServo>(desrciptor); }

Result QX_SDK_exec_ServoDrive_SetPositionToMidWorkingRange(Descriptor descriptor) {
  return Call<IServo>(descriptor, [](IServo& s) { return s.SetPositionToMidWorkingRange(); });
}

Result QX_SDK_exec_ServoDrive_MinStepRotate(Descriptor descriptor, int64_t direction, int64_t speed, bool async) {
  return Call<IServo>(descriptor,
                      [&](IServo& s) { return s.RotateOnMinStep(direction8(direction), speed16(speed), async); });
}

Result QX_SDK_exec_ServoDrive_Turn(Descriptor descriptor, int64_t angle, int64_t speed, bool async) {
  // Both numbers are cut to 16 bits before the component sees them, so an angle of 65626 turns by
  // 90 degrees.
  return Call<IServo>(descriptor, [&](IServo& s) { return s.Turn(angle16(angle), speed16(speed), async); });
}

Result QX_SDK_exec_ServoDrive_Stop(Descriptor descriptor) {
  // Stopping is the component's Reset, here and for the other two device families, so a change to
  // Reset changes what Stop does.
  return Call<IServo>(descriptor, [](IServo& s) { return s.Reset(); });
}

Result QX_SDK_exec_ServoDrive_Rotate(Descriptor descriptor, int64_t direction, int64_t speed, bool async) {
  return Call<IServo>(descriptor, [&](IServo& s) { return s.Rotate(direction8(direction), speed16(speed), async); });
}

Result QX_SDK_exec_ServoDrive_RotateWithRelativeSpeed(Descriptor descriptor, int64_t direction, int64_t speed,
                                                      bool async) {
  // Only the direction is narrowed. The percentage goes on as a full 64-bit value, so an oversized
  // one reaches the component as given instead of wrapping into a plausible speed.
  return Call<IServo>(descriptor,
                      [&](IServo& s) { return s.RotateWithRelativeSpeed(direction8(direction), speed, async); });
}

Result QX_SDK_exec_ServoDrive_TurnWithRelativeSpeed(Descriptor descriptor, int64_t angle, int64_t speed, bool async) {
  return Call<IServo>(descriptor, [&](IServo& s) { return s.TurnWithRelativeSpeed(angle16(angle), speed, async); });
}

PulseResult QX_SDK_exec_ServoDrive_ConvertAngleToPulse(Descriptor descriptor, int64_t angle) {
  return WithCapability<PulseResult, IServo>(
      descriptor,
      [&](IServo& s, PulseResult& r) {
        // The angle is cut to 16 bits first. The pulse is stored without looking at err, which is
        // returned separately, so the error code tells whether the value means anything.
        auto [pulse, err] = s.ConvertAngleToPulse(angle16(angle));
        r.impulse = pulse;
        return err;
      },
      kNotIServo);
}

// Continuous-rotation servo.

DescriptorResult QX_SDK_exec_RServoDrive_Extend(Descriptor exec) {
  return Extend<Executor>(exec,
                          [](const std::shared_ptr<Executor>& e) { return std::make_shared<ServodriveRotate>(e); });
}

DescriptorResult QX_SDK_exec_RServoDrive_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName) {
  return ExtendToModel<ServodriveRotate>(baseDescriptor, [&](const std::shared_ptr<ServodriveRotate>& s) {
    return exec::servodrive_rotate::mg996r::ExtendToModel(s, modelName);
  });
}

Result QX_SDK_exec_RServoDrive_CustomDeviceInit(Descriptor desrciptor, int64_t minPulseClockwise,
                                                int64_t maxPulseClockwise, int64_t minPulseCounterClockwise,
                                                int64_t maxPulseCounterClockwise) {
  return Call<IServodriveRotate>(desrciptor, [&](IServodriveRotate& s) {
    // The order matches the parameters, clockwise band first and minimum before maximum, unlike
    // the positional servo's initialiser.
    s.SetProperties(minPulseClockwise, maxPulseClockwise, minPulseCounterClockwise, maxPulseCounterClockwise);
    return platform::Error{};
  });
}

StateResult QX_SDK_exec_RServoDrive_GetState(Descriptor desrciptor) { return State<IServodriveRotate>(desrciptor); }

Result QX_SDK_exec_RServoDrive_Stop(Descriptor descriptor) {
  return Call<IServodriveRotate>(descriptor, [](IServodriveRotate& s) { return s.Reset(); });
}

Result QX_SDK_exec_RServoDrive_RotateWithRelativeSpeed(Descriptor descriptor, int64_t direction, int64_t speed,
                                                       bool async) {
  return Call<IServodriveRotate>(descriptor, [&](IServodriveRotate& s) {
    return s.RotateWithRelativeSpeed(direction8(direction), speed, async);
  });
}

Result QX_SDK_exec_RServoDrive_RotateWithRelativeSpeedOverTime(Descriptor descriptor, int64_t direction,
                                                               int64_t speed, int64_t timeout, bool async) {
  return Call<IServodriveRotate>(descriptor, [&](IServodriveRotate& s) {
    // The timeout is passed as a plain count of milliseconds, not through the milliseconds helper
    // that the LED calls use, so 0 arrives as 0 and keeps its meaning of running until stopped.
    return s.RotateWithRelativeSpeedOverTime(direction8(direction), speed, timeout, async);
  });
}

Result QX_SDK_exec_RServoDrive_RotateByPulse(Descriptor descriptor, int64_t pulse, bool async) {
  return Call<IServodriveRotate>(descriptor, [&](IServodriveRotate& s) { return s.RotateByPulse(pulse, async); });
}

Result QX_SDK_exec_RServoDrive_RotateByPulseOverTime(Descriptor descriptor, int64_t pulse, int64_t timeout,
                                                     bool async) {
  return Call<IServodriveRotate>(descriptor,
                                 [&](IServodriveRotate& s) { return s.RotateByPulseOverTime(pulse, timeout, async); });
}

// RGB LED.

DescriptorResult QX_SDK_exec_RGB_LED_Extend(Descriptor exec) {
  return Extend<Executor>(exec, [](const std::shared_ptr<Executor>& e) { return std::make_shared<Led>(e); });
}

DescriptorResult QX_SDK_exec_RGB_LED_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName) {
  return ExtendToModel<Led>(baseDescriptor, [&](const std::shared_ptr<Led>& led) {
    return exec::led::ky016::ExtendToModel(led, modelName);
  });
}

Result QX_SDK_exec_RGB_LED_SinglePulse(Descriptor descriptor, int64_t r, int64_t g, int64_t b, int64_t duration,
                                       bool async) {
  // The colour values go on uncut; only the duration is converted. A duration of 250 becomes
  // 250000000 ns, and 0 remains 0, which means until stopped.
  return Call<ILed>(descriptor, [&](ILed& led) { return led.SinglePulse(r, g, b, milliseconds(duration), async); });
}

Result QX_SDK_exec_RGB_LED_Stop(Descriptor descriptor) {
  return Call<ILed>(descriptor, [](ILed& led) { return led.Reset(); });
}

StateResult QX_SDK_exec_RGB_LED_GetState(Descriptor descriptor) { return State<ILed>(descriptor); }

ColorResult QX_SDK_exec_RGB_LED_GetColor(Descriptor descriptor) {
  return WithCapability<ColorResult, ILed>(descriptor, [](ILed& led, ColorResult& out) {
    auto [r, g, b] = led.Color();
    // The channels are floats, so 254.9 reads as 254 and NaN or infinity as 0. The helper's bound
    // of 9.0e18 lies just under the int64_t maximum of about 9.22e18, which keeps the cast
    // defined.
    out.r = channel(r);
    out.g = channel(g);
    out.b = channel(b);
    return platform::Error{};
  });
}

Result QX_SDK_exec_RGB_LED_FlashingWithFrequency(Descriptor descriptor, int64_t r, int64_t g, int64_t b,
                                                 int64_t frequency, int64_t qty, bool async) {
  // The component takes the count before the frequency, the reverse of this function's parameters:
  // frequency 2 and qty 10 are passed as 10, 2. Both are int64_t, so the compiler would not notice
  // a mix-up.
  return Call<ILed>(descriptor, [&](ILed& led) { return led.FlashingWithFrequency(r, g, b, qty, frequency, async); });
}

Result QX_SDK_exec_RGB_LED_FlashingWithPause(Descriptor descriptor, int64_t r, int64_t g, int64_t b, int64_t duration,
                                             int64_t pause, int64_t qty, bool async) {
  return Call<ILed>(descriptor, [&](ILed& led) {
    // Here too qty moves ahead of the times. Lit and dark spans are converted separately, so each
    // is capped on its own.
    return led.FlashingWithPause(r, g, b, qty, milliseconds(duration), milliseconds(pause), async);
  });
}

Result QX_SDK_exec_RGB_LED_Flicker(Descriptor descriptor, int64_t r, int64_t g, int64_t b, int64_t duration,
                                   int64_t qty, bool async) {
  // The duration covers one ramp, so qty 3 with 500 ms takes about 3 × 2 × 500 = 3000 ms; with
  // async false the caller waits that long.
  return Call<ILed>(descriptor, [&](ILed& led) { return led.Flicker(r, g, b, qty, milliseconds(duration), async); });
}

}  // namespace qx_sdk::api::main_api
