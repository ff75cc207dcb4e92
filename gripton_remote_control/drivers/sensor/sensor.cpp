/*
 * Creates the INA219 component in the SDK plugin, links it to an I2C adapter and reads current and
 * voltage through it. The object keeps only the two descriptors and the address; -1 marks a
 * component it does not hold, and the readings refuse a negative descriptor before reaching the
 * plugin. NewSensor and Connect both build through make and store its result, while Disconnect
 * destroys the components and returns the object to the -1 state.
 */
#include "gripton_remote_control/drivers/sensor/sensor.h"

#include "gripton_remote_control/drivers/i2c/i2c.h"
#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::drivers::sensor {
namespace {

using lmf_lib::log::Errorf;
using platform::Error;

std::string configFields(const SensorConfig& c) {
  return platform::GoSprintf(
      "{Address:%d PossibleCurrent:%v TimerServodriveEmergencyShutdown:%d TimerNormalizeServodrive:%d}", c.Address,
      c.PossibleCurrent, c.TimerServodriveEmergencyShutdown, c.TimerNormalizeServodrive);
}

// Only the low eight bits of the address reach the SDK, so it has to lie within 0 to 255.
Error link(int64_t sensor, int64_t adapter, int64_t address) {
  return SDKResultError(
      Client()->VexoSdkApi->QX_SDK_LinkVoltageSensorToController(sensor, adapter, static_cast<uint8_t>(address)));
}

}  // namespace

std::string Sensor::String() const { return platform::GoSprintf("Датчик тока (%v Адрес: [%v])", descriptor_, address_); }

// Only a failure to create the sensor component sets err. When both links fail the component is
// still returned, without an adapter, so the caller holds a valid descriptor whose link has
// failed.
Sensor::Made Sensor::make() {
  i2c::I2C adapter = i2c::NewI2C(i2c::ModelCH341);
  auto created = Client()->VexoSdkApi->QX_SDK_CreateModelComponent("sensor", "voltage_sensor", "ina219");
  if (auto err = SDKResultError(created)) {
    (void)adapter.Delete();
    logger::Error().Err(err).Msg("Не удалось создать компонент датчика тока");
    return {.err = err};
  }
  // This first link error is not logged, since failing here is how a CP2112 setup is recognised.
  // The CH341 component is deleted before its handle is replaced, as nothing would refer to it
  // afterwards.
  if (link(created.descriptor, adapter.GetDescriptor(), address_)) {
    (void)adapter.Delete();
    adapter = i2c::NewI2C(i2c::ModelCP2112);
    if (auto err = link(created.descriptor, adapter.GetDescriptor(), address_)) {
      (void)adapter.Delete();
      logger::Error().Err(err).Send();
    }
  }
  return {created.descriptor, adapter.GetDescriptor(), nullptr};
}

std::shared_ptr<Sensor> NewSensor(const SensorConfig& config) {
  logger::Info().Str("sensor_config", configFields(config)).Msg(
      "NewSensor: Старт конструктора объекта датчика тока с полученной конфигурацией");
  auto s = std::make_shared<Sensor>(-1, -1, config.Address);
  // Returns before anything touches the plugin, leaving both descriptors at -1.
  if (i2c::IsVirtualDevice()) return s;
  auto made = s->make();
  // The error was already logged in make, and the caller can recognise the case by the descriptor
  // of -1.
  if (made.err) return s;
  s->descriptor_ = made.sensor;
  s->i2c_ = made.adapter;
  return s;
}

std::pair<Ampere, Error> Sensor::Current() {
  if (descriptor_ < 0) return {0.0f, Error::New("не удалось считать текущие показатели датчика тока (сила тока)")};
  auto r = Client()->VexoSdkApi->QX_SDK_Sensor_VoltageSensor_Current(descriptor_);
  if (auto err = SDKResultError(r)) {
    logger::Error().Err(err).Msg("Не удалось считать текущие показатели датчика тока (сила тока)");
    // The code and text appear twice, since err is built from them: code 110001 reads
    // "[ComponentRegisterNotDefined | 110001]:errorCode:110001 -
    // errorText:ComponentRegisterNotDefined". For a failed call the brackets hold an empty text
    // and 0, and err carries the reason.
    return {0.0f, Errorf("не удалось считать текущие показатели датчика тока (сила тока): [%v | %v]:%v", r.errorText,
                         r.errorCode, err)};
  }
  return {r.result, nullptr};
}

std::pair<Volt, Error> Sensor::Voltage() {
  if (descriptor_ < 0) return {0.0f, Error::New("не удалось считать показатели датчика тока (напряжение)")};
  auto r = Client()->VexoSdkApi->QX_SDK_Sensor_VoltageSensor_Voltage(descriptor_);
  if (auto err = SDKResultError(r)) {
    logger::Error().Err(err).Msg("Не удалось считать показатели датчика тока (напряжение)");
    return {0.0f, Errorf("не удалось считать показатели датчика тока (напряжение): [%v | %v]:%v", r.errorText,
                         r.errorCode, err)};
  }
  return {r.result, nullptr};
}

// Components already held are overwritten, not destroyed, so Disconnect belongs before it. On an
// error both fields keep their former values.
Error Sensor::Connect() {
  auto made = make();
  if (made.err) return Errorf("не удалось создать компонент датчика тока: [%v]", made.err);
  descriptor_ = made.sensor;
  i2c_ = made.adapter;
  return nullptr;
}

// Setting the fields to -1 makes a second call do nothing, not even start a plugin through Client,
// and makes later readings fail locally. The results of the destroy calls are dropped.
Error Sensor::Disconnect() {
  if (i2c_ != -1) {
    (void)Client()->VexoSdkApi->QX_SDK_DestroyComponent(i2c_);
    i2c_ = -1;
  }
  if (descriptor_ != -1) {
    (void)Client()->VexoSdkApi->QX_SDK_DestroyComponent(descriptor_);
    descriptor_ = -1;
  }
  return nullptr;
}

}  // namespace gripton_remote_control::drivers::sensor
