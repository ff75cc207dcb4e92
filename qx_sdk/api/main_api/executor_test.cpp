// Executor operations through the API on devices wired to fake PWM ports (the
// link is a test seam here; the simulated bus covers the real one): argument
// conversions, orders and kind tests.
#include "qx_sdk/api/main_api/executor.h"

#include <gtest/gtest.h>

#include "qx_sdk/api/main_api/api_test_support.h"
#include "qx_sdk/components/executor/led/led.h"
#include "qx_sdk/components/executor/servodrive/servodrive.h"
#include "qx_sdk/components/executor/servodrive_rotate/servodrive_rotate.h"
#include "qx_sdk/components/executor/testing/fake_pwm_port.h"

namespace qx_sdk::api::main_api {
namespace {

using namespace testing;  // NOLINT: the API test support
namespace exec = components::executor;
using exec::testing::FakePWMPort;

class ExecutorTest : public APITest {
 protected:
  // A device built by name whose PWM input is a fake port.
  template <class Linkable>
  Descriptor Wired(const char* device, const char* model, int ports = 1) {
    const Descriptor d = Model("executor", device, model);
    auto linkable = std::dynamic_pointer_cast<core::link::linkable::PWModLinkableDevice>(At(d));
    EXPECT_TRUE(linkable);
    for (int i = 0; i < ports; ++i) {
      ports_.push_back(std::make_shared<FakePWMPort>(i));
      linkable->SetController(ports_.back());
    }
    return d;
  }
  std::vector<std::shared_ptr<FakePWMPort>> ports_;
};

TEST_F(ExecutorTest, ServoAnglesAndSpeedsAreCutTo16Bits) {
  const Descriptor servo = Wired<exec::servodrive::IServo>("servodrive", "mg90s");
  // 65,626 is 90 in its low 16 bits, 65,936 is 400 (the MG90S's top speed).
  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_Turn(servo, 65626, 65936, false)), kOk);
  auto angle = QX_SDK_exec_ServoDrive_GetCurrentAngle(servo);
  EXPECT_EQ(Of(angle), kOk);
  EXPECT_EQ(angle.angle, 90);
  EXPECT_EQ(QX_SDK_exec_ServoDrive_GetState(servo).state, 0);

  // Directions keep their low 8 bits: 256 is the positive direction, 2 none.
  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_MinStepRotate(servo, 256, 400, false)), kOk);
  EXPECT_EQ(QX_SDK_exec_ServoDrive_GetCurrentAngle(servo).angle, 91);
  EXPECT_EQ(QX_SDK_exec_ServoDrive_MinStepRotate(servo, 2, 400, false).errorCode, 221002);

  auto pulse = QX_SDK_exec_ServoDrive_ConvertAngleToPulse(servo, 65536 + 10);
  EXPECT_EQ(Of(pulse), kOk);
  auto direct = std::dynamic_pointer_cast<exec::servodrive::IServo>(At(servo))->ConvertAngleToPulse(10);
  EXPECT_EQ(pulse.impulse, direct.first);

  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_Stop(servo)), kOk);
  EXPECT_EQ(ports_[0]->LastDuty(), 0);
}

TEST_F(ExecutorTest, CustomServoTakesTheUpperPulseFirst) {
  const Descriptor servo = Device("executor", "servodrive");
  auto props = [&] {
    return std::dynamic_pointer_cast<exec::servodrive::Servodrive>(At(servo))->GetProperties();
  };
  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_CustomDeviceInit(servo, 2500, 500, 300, 180)), kOk);
  EXPECT_EQ(props().minImpulse, 500);
  EXPECT_EQ(props().maxImpulse, 2500);
  EXPECT_EQ(props().maxSpeed, 300);
  EXPECT_EQ(props().rangeAngle, 180);

  // No pulse per degree follows from a range of 0: refused, nothing changed.
  const auto before = props();
  auto r = QX_SDK_exec_ServoDrive_CustomDeviceInit(servo, 2000, 1000, 100, 0);
  EXPECT_EQ(r.errorCode, 1);
  EXPECT_EQ(r.errorText, "rangeAngle must not be 0: the pulse width of one degree cannot be derived");
  EXPECT_EQ(props(), before);
}

TEST_F(ExecutorTest, KindTests) {
  const Descriptor led = Model("executor", "led", "ky016");
  const Descriptor rotation = Model("executor", "servodrive_rotate", "mg996r");
  const Descriptor sensor = Model("sensor", "voltage_sensor", "ina219");
  const Descriptor servo = Model("executor", "servodrive", "mg90s");
  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_Turn(led, 10, 10, true)), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_Turn(rotation, 10, 10, true)), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_ConvertAngleToPulse(sensor, 10)), Outcome(100002, "Type not implement IServo"));
  EXPECT_EQ(Of(QX_SDK_exec_RServoDrive_Stop(servo)), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_exec_RGB_LED_GetState(servo)), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_Extend(servo)), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_exec_RGB_LED_ExtendToModel(led, "ky016")), kInvalidType);
}

TEST_F(ExecutorTest, LedColoursStatesAndArgumentOrder) {
  const Descriptor led = Wired<exec::led::ILed>("led", "ky016", 3);
  EXPECT_EQ(Of(QX_SDK_exec_RGB_LED_SinglePulse(led, 255, 128, 0, 0, true)), kOk);
  // Red and green are stored once the blue channel is being written.
  ASSERT_TRUE(ports_[2]->WaitFor([](const std::vector<int64_t>& d) { return !d.empty(); }));
  auto color = QX_SDK_exec_RGB_LED_GetColor(led);
  EXPECT_EQ(Of(color), kOk);
  EXPECT_EQ(std::make_tuple(color.r, color.g, color.b), std::make_tuple(255, 128, 0));
  EXPECT_EQ(QX_SDK_exec_RGB_LED_GetState(led).state, exec::StateSinglePulse);
  EXPECT_EQ(Of(QX_SDK_exec_RGB_LED_Stop(led)), kOk);
  EXPECT_EQ(QX_SDK_exec_RGB_LED_GetState(led).state, exec::StateIdle);

  // The frequency goes to the frequency: 0 Hz is refused whatever the count.
  EXPECT_EQ(QX_SDK_exec_RGB_LED_FlashingWithFrequency(led, 10, 20, 30, 0, 3, false).errorCode, 222004);
  EXPECT_EQ(Of(QX_SDK_exec_RGB_LED_FlashingWithFrequency(led, 10, 20, 30, 500, 1, false)), kOk);
  // Short programs with a count run to their end.
  EXPECT_EQ(Of(QX_SDK_exec_RGB_LED_FlashingWithPause(led, 10, 20, 30, 1, 1, 2, false)), kOk);
  EXPECT_EQ(Of(QX_SDK_exec_RGB_LED_Flicker(led, 10, 20, 30, 10, 1, false)), kOk);
  EXPECT_EQ(Of(QX_SDK_exec_RGB_LED_SinglePulse(led, 1, 2, 3, 1, false)), kOk);
  EXPECT_EQ(QX_SDK_exec_RGB_LED_GetState(led).state, exec::StateIdle);
  // A duration no span of time holds does not wrap into a short one.
  EXPECT_EQ(Of(QX_SDK_exec_RGB_LED_SinglePulse(led, 1, 2, 3, INT64_MAX, true)), kOk);
  EXPECT_EQ(QX_SDK_exec_RGB_LED_GetState(led).state, exec::StateSinglePulse);
  EXPECT_EQ(Of(QX_SDK_exec_RGB_LED_Stop(led)), kOk);
}

TEST_F(ExecutorTest, RotationServo) {
  const Descriptor servo = Wired<exec::servodrive_rotate::IServodriveRotate>("servodrive_rotate", "mg996r");
  EXPECT_EQ(Of(QX_SDK_exec_RServoDrive_RotateWithRelativeSpeed(servo, 0, 50, true)), kOk);
  EXPECT_EQ(QX_SDK_exec_RServoDrive_GetState(servo).state, exec::StateMoving);
  EXPECT_EQ(Of(QX_SDK_exec_RServoDrive_Stop(servo)), kOk);
  EXPECT_EQ(QX_SDK_exec_RServoDrive_GetState(servo).state, exec::StateIdle);
  EXPECT_EQ(Of(QX_SDK_exec_RServoDrive_RotateByPulseOverTime(servo, 1000, 5, false)), kOk);
  EXPECT_EQ(Of(QX_SDK_exec_RServoDrive_RotateWithRelativeSpeedOverTime(servo, 1, 100, 5, false)), kOk);

  const Descriptor custom = Device("executor", "servodrive_rotate");
  EXPECT_EQ(Of(QX_SDK_exec_RServoDrive_CustomDeviceInit(custom, 500, 1400, 1600, 2500)), kOk);
  auto bands = std::dynamic_pointer_cast<exec::servodrive_rotate::ServodriveRotate>(At(custom))->GetBands();
  EXPECT_EQ(std::make_tuple(bands.minPulseClockwise, bands.maxPulseClockwise, bands.minPulseCounterClockwise,
                            bands.maxPulseCounterClockwise),
            std::make_tuple(500, 1400, 1600, 2500));
}

}  // namespace
}  // namespace qx_sdk::api::main_api
