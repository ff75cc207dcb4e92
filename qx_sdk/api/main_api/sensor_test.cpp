// Sensor operations without hardware.
#include "qx_sdk/api/main_api/sensor.h"

#include <gtest/gtest.h>

#include "qx_sdk/api/main_api/api_test_support.h"
#include "qx_sdk/components/sensor/voltage/voltage.h"

namespace qx_sdk::api::main_api {
namespace {

using namespace testing;  // NOLINT: the API test support
namespace voltage = components::sensor::voltage;

using SensorTest = APITest;

TEST_F(SensorTest, AnUnlinkedSensorLogsItsFailure) {
  // The model is complete but linked to no adapter, so a reading gets past the type check and
  // fails inside the sensor.
  const Descriptor sensor = Model("sensor", "voltage_sensor", "ina219");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Of(QX_SDK_sensor_VoltageSensor_Voltage(sensor)), Outcome(231003, "no connection controller specified"));
  // Unlike a quiet distance miss, this failure must leave something on stderr.
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Of(QX_SDK_sensor_VoltageSensor_Sense(sensor)).first, 231003);
}

TEST_F(SensorTest, CustomDeviceInitStoresEveryValue) {
  const Descriptor sensor = QX_SDK_sensor_VoltageSensor_Extend(Group("sensor")).descriptor;
  // Five different values, so that two swapped arguments would show up below.
  EXPECT_EQ(Of(QX_SDK_sensor_VoltageSensor_CustomDeviceInit(sensor, 0.008, 0.00002, 0.05, 3, 4)), kOk);
  auto p = std::dynamic_pointer_cast<voltage::VoltageSensor>(At(sensor))->GetProperties();
  EXPECT_EQ(p.LsbBus, 0.008);
  EXPECT_EQ(p.LsbShunt, 0.00002);
  // Compared with a float literal because the resistance is kept in single precision: the double
  // 0.05 does not equal 0.05f. The two scale factors above keep double precision.
  EXPECT_EQ(p.ShuntResist, 0.05f);
  EXPECT_EQ(p.regVoltageShunt, 3);
  EXPECT_EQ(p.regVoltageBus, 4);
  EXPECT_EQ(Of(QX_SDK_sensor_VoltageSensor_ExtendToModel(sensor, "ina219")), kOk);
  // Choosing the model replaces the custom values: the bus register goes from 4 to 2.
  EXPECT_EQ(std::dynamic_pointer_cast<voltage::VoltageSensor>(At(sensor))->GetProperties().regVoltageBus, 2);
}

TEST_F(SensorTest, KindTests) {
  const Descriptor voltageSensor = Model("sensor", "voltage_sensor", "ina219");
  const Descriptor bareDistance = Device("sensor", "distance_sensor");
  const Descriptor hcsr04 = Model("sensor", "distance_sensor", "hc_sr04");
  const Outcome noPins{100002, "component does not support GPIO pin configuration"};
  EXPECT_EQ(Of(QX_SDK_Sensor_DistanceSensor_SetPins(voltageSensor, 1, 2)), noPins);
  // A distance sensor has no pins until it is extended to a model.
  EXPECT_EQ(Of(QX_SDK_Sensor_DistanceSensor_SetPins(bareDistance, 1, 2)), noPins);
  EXPECT_EQ(Of(QX_SDK_Sensor_DistanceSensor_Distance(voltageSensor)), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_Sensor_DistanceSensor_Distance(bareDistance)), kInvalidType);
  // Each family is refused by the other's operations with the general type error, not with the pin
  // message.
  EXPECT_EQ(Of(QX_SDK_sensor_VoltageSensor_Current(hcsr04)), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_Sensor_DistanceSensor_SetPins(hcsr04, 3, 4)), kOk);
  // The lookup succeeds here, so the refusal of the negative pin comes from the sensor itself.
  EXPECT_EQ(QX_SDK_Sensor_DistanceSensor_SetPins(hcsr04, -1, 4).errorCode, 232001);
  // Without a GPIO controller the measurement fails, and is logged.
  ::testing::internal::CaptureStderr();
  auto r = QX_SDK_Sensor_DistanceSensor_Distance(hcsr04);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(r.errorCode, 0);
  EXPECT_NE(err, "");
}

}  // namespace
}  // namespace qx_sdk::api::main_api
