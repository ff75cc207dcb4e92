/*
 * Turns flat calls that name a component by descriptor into calls on sensor objects. An operation
 * has a shared helper look up the component and the interface it needs, runs a short lambda on it,
 * and returns a result struct that carries the value together with the error. A sensor is built up
 * in two steps, first from a plain sensor to a voltage or distance sensor, then to a named model.
 * The distance measurement does its lookup itself, because two of its errors need different
 * treatment. No state is kept here between calls.
 */
#include "qx_sdk/api/main_api/sensor.h"

#include <array>
#include <memory>

#include "qx_sdk/api/main_api/frame.h"
#include "qx_sdk/components/sensor/distance/distance.h"
#include "qx_sdk/components/sensor/voltage/voltage.h"

namespace qx_sdk::api::main_api {

namespace base = components::base;
namespace voltage = components::sensor::voltage;
namespace distance = components::sensor::distance;
using voltage::ISensor;

namespace {

// One reading of the sensor.
template <class Read>
ReadingResult Reading(Descriptor d, Read read) {
  // The four single readings all pass through here and differ only in `read`, which returns a
  // value and an error.
  return WithCapability<ReadingResult, ISensor>(d, [&](ISensor& s, ReadingResult& r) {
    auto [value, err] = read(s);
    r.result = value;
    return err;
  });
}

// The measurement's expected misses: nothing in range, no echo.
constexpr std::array<ErrorCode, 2> kQuietDistanceCodes{distance::ErrCodeEchoTimeout, distance::ErrCodeOutOfRange};

}  // namespace

DescriptorResult QX_SDK_sensor_VoltageSensor_Extend(Descriptor exec) {
  // The new VoltageSensor is constructed from the existing component's shared pointer, so the
  // plain sensor has to exist first.
  return Extend<base::Sensor>(
      exec, [](const std::shared_ptr<base::Sensor>& s) { return std::make_shared<voltage::VoltageSensor>(s); });
}

DescriptorResult QX_SDK_sensor_VoltageSensor_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName) {
  return ExtendToModel<voltage::VoltageSensor>(baseDescriptor, [&](const std::shared_ptr<voltage::VoltageSensor>& s) {
    return voltage::ExtendToModel(s, modelName);
  });
}

Result QX_SDK_sensor_VoltageSensor_CustomDeviceInit(Descriptor desrciptor, double lsbBus, double lsbShunt,
                                                    double shuntResist, uint8_t regVoltageShunt,
                                                    uint8_t regVoltageBus) {
  return WithCapability<Result, ISensor>(desrciptor, [&](ISensor& s, Result&) {
    // SetProperties returns a pair; only its error half is passed on.
    return s.SetProperties(lsbBus, lsbShunt, shuntResist, regVoltageShunt, regVoltageBus).second;
  });
}

ReadingResult QX_SDK_sensor_VoltageSensor_Voltage(Descriptor desrciptor) {
  return Reading(desrciptor, [](ISensor& s) { return s.Voltage(); });
}

ReadingResult QX_SDK_sensor_VoltageSensor_VoltageShunt(Descriptor desrciptor) {
  return Reading(desrciptor, [](ISensor& s) { return s.VoltageShunt(); });
}

ReadingResult QX_SDK_sensor_VoltageSensor_Current(Descriptor desrciptor) {
  return Reading(desrciptor, [](ISensor& s) { return s.Current(); });
}

ReadingResult QX_SDK_sensor_VoltageSensor_Power(Descriptor desrciptor) {
  return Reading(desrciptor, [](ISensor& s) { return s.Power(); });
}

SenseResult QX_SDK_sensor_VoltageSensor_Sense(Descriptor desrciptor) {
  return WithCapability<SenseResult, ISensor>(desrciptor, [](ISensor& s, SenseResult& r) {
    auto [readings, err] = s.Sense();
    r.sense = readings;
    return err;
  });
}

CountResult QX_SDK_sensor_VoltageSensor_WriteRegBytes(Descriptor descriptor, uint8_t reg,
                                                      std::span<const uint8_t> buf) {
  return WithCapability<CountResult, ISensor>(descriptor, [&](ISensor& s, CountResult& r) {
    auto [n, err] = s.WriteRegBytes(reg, buf);
    r.count = n;
    return err;
  });
}

CountResult QX_SDK_sensor_VoltageSensor_ReadRegBytes(Descriptor descriptor, uint8_t reg, std::span<uint8_t> buf) {
  // The buffer goes to the helper as an argument so that its length can be checked before the
  // lookup; the lambda fills `b`, the span it is given.
  return ReadWithCapability<ISensor>(descriptor, buf,
                                     [&](ISensor& s, std::span<uint8_t> b) { return s.ReadRegBytes(reg, b); });
}

DescriptorResult QX_SDK_Sensor_DistanceSensor_Extend(Descriptor exec) {
  return Extend<base::Sensor>(
      exec, [](const std::shared_ptr<base::Sensor>& s) { return std::make_shared<distance::DistanceSensor>(s); });
}

DescriptorResult QX_SDK_Sensor_DistanceSensor_ExtendToModel(Descriptor baseDescriptor, std::string_view modelName) {
  return ExtendToModel<distance::DistanceSensor>(
      baseDescriptor,
      [&](const std::shared_ptr<distance::DistanceSensor>& s) { return distance::ExtendToModel(s, modelName); });
}

Result QX_SDK_Sensor_DistanceSensor_SetPins(Descriptor descriptor, int64_t trigPin, int64_t echoPin) {
  // Asks for the pin interface and not for IDistanceSensor, so a distance sensor without a model
  // is turned away as well. The last argument replaces the general type error.
  return WithCapability<Result, distance::IGPIOPinConfigurableDistanceSensor>(
      descriptor,
      [&](distance::IGPIOPinConfigurableDistanceSensor& s, Result&) { return s.SetPins(trigPin, echoPin); },
      kNoGPIOPinConfiguration);
}

DistanceResult QX_SDK_Sensor_DistanceSensor_Distance(Descriptor descriptor) {
  return handlePanic<DistanceResult>([&]() -> DistanceResult {
    auto [sensor, err] = Capability<distance::IDistanceSensor>(descriptor);
    // A failed lookup is passed on without the quiet list, so it counts as an ordinary failure.
    if (err) return Fail<DistanceResult>(err);
    auto [dist, merr] = sensor->Distance();
    // The quiet codes apply to the measurement alone: a missing echo is a normal outcome when
    // nothing stands in front of the sensor.
    if (merr) return Fail<DistanceResult>(merr, kQuietDistanceCodes);
    return {.dist = dist};
  });
}

}  // namespace qx_sdk::api::main_api
