// The results of the SDK's API functions. Every result holds the operation's
// value results first (if any), then `errorText` and last `errorCode`:
//   success                    errorCode 0, errorText empty;
//   failure of the SDK         the SDK error's six-digit code and its cause's text;
//   any other failure or fault code 1 and the failure's own text.
// On failure the value results are left at their zero values and mean
// nothing. ok() is true only for code 0: at this layer there is no call error,
// so a failed call can never pass for a success.
//
// The results are plain aggregates whose members are declared in that order,
// so a forwarder can take them apart positionally:
//   auto [descriptor, errorText, errorCode] = QX_SDK_CreateBasic();
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qx_sdk/components/sensor/voltage/voltage.h"

namespace qx_sdk::api::main_api {

using ErrorCode = int64_t;
using Descriptor = int64_t;

// The readings of QX_SDK_sensor_VoltageSensor_Sense, in the record's order:
// Current, Power, Shunt (shunt voltage), Voltage (bus voltage).
using SensorReadings = components::sensor::voltage::SensorReadings;

#define QX_MAIN_API_RESULT_TAIL \
  std::string errorText;        \
  ErrorCode errorCode = 0;      \
  bool ok() const { return errorCode == 0; }

// No value results.
struct Result {
  QX_MAIN_API_RESULT_TAIL
};
// A component's descriptor (the creation and Extend operations).
struct DescriptorResult {
  Descriptor descriptor = 0;
  QX_MAIN_API_RESULT_TAIL
};
struct ModelListResult {
  std::string modelList;
  QX_MAIN_API_RESULT_TAIL
};
// An activity state (executors: 0 idle, 1 moving, 2 single pulse, 3 flashing,
// 4 flicker; I2C adapter: 1 while a transfer runs).
struct StateResult {
  int64_t state = 0;
  QX_MAIN_API_RESULT_TAIL
};
struct ConnectionResult {
  bool isConnected = false;
  QX_MAIN_API_RESULT_TAIL
};
// The number of bytes a transfer wrote or read.
struct CountResult {
  int64_t count = 0;
  QX_MAIN_API_RESULT_TAIL
};
struct ByteResult {
  uint8_t value = 0;
  QX_MAIN_API_RESULT_TAIL
};
struct ResolutionResult {
  int64_t resolution = 0;
  QX_MAIN_API_RESULT_TAIL
};
// Hz.
struct FreqResult {
  int64_t freq = 0;
  QX_MAIN_API_RESULT_TAIL
};
// Ticks within one PWM period.
struct DutyCycleResult {
  int64_t on = 0;
  int64_t off = 0;
  QX_MAIN_API_RESULT_TAIL
};
// Degrees.
struct AngleResult {
  int64_t angle = 0;
  QX_MAIN_API_RESULT_TAIL
};
// Microseconds.
struct PulseResult {
  int64_t impulse = 0;
  QX_MAIN_API_RESULT_TAIL
};
// 0 to 255 per channel.
struct ColorResult {
  int64_t r = 0;
  int64_t g = 0;
  int64_t b = 0;
  QX_MAIN_API_RESULT_TAIL
};
// Volts, amperes or watts.
struct ReadingResult {
  float result = 0;
  QX_MAIN_API_RESULT_TAIL
};
struct SenseResult {
  SensorReadings sense;
  QX_MAIN_API_RESULT_TAIL
};
// Centimetres.
struct DistanceResult {
  double dist = 0;
  QX_MAIN_API_RESULT_TAIL
};
// The adapter's bus after and before QX_SDK_connector_i2c_SetBus.
struct BusResult {
  int64_t nextBus = 0;
  int64_t prevBus = 0;
  QX_MAIN_API_RESULT_TAIL
};

#undef QX_MAIN_API_RESULT_TAIL

// Byte sequences held in text (as the RPC layer carries them) seen as the
// byte buffers the API functions take.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::span<uint8_t> AsWritableBytes(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

}  // namespace qx_sdk::api::main_api
