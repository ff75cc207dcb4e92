// The commands the device workers take from their hand-off queues. Records are
// values: every hand-off copies the whole record.
#pragma once

#include <string>
#include <string_view>

#include "gripton_remote_control/drivers/led/light_measurement/light_measurement.h"
#include "gripton_remote_control/drivers/servodrive/measuring/measuring.h"
#include "lmf_lib/helpers/json/json.h"

namespace gripton_remote_control::models::rcm::types {

using lmf_lib::helpers::json::Json;

// The name of a component (a servo, the sensor, the system component).
using ComponentsName = std::string;

// ---- servo ----

// Compared as exact byte strings.
using ServodriveCommandType = std::string;

namespace servodrive_command {
inline constexpr std::string_view ROTATE = "ROTATE";
inline constexpr std::string_view STOP = "STOP";
inline constexpr std::string_view BLOCK = "BLOCK";
inline constexpr std::string_view MIN_STEP = "MIN_STEP";
inline constexpr std::string_view CALIBRATE = "CALIBRATE";
inline constexpr std::string_view GET_START_POSITION = "GET_START_POSITION";
inline constexpr std::string_view ENABLE = "ENABLE";
inline constexpr std::string_view DISABLE = "DISABLE";
inline constexpr std::string_view SWITCH_OFF = "SWITCH_OFF";
// The servo's reconnection word really is spelt this way; the LED and the
// sensor use "DEVICE_CONNECTED".
inline constexpr std::string_view DIVICE_CONNECTED = "DIVICE_CONNECTED";
inline constexpr std::string_view DEVICE_DISCONNECTED = "DEVICE_DISCONNECTED";
}  // namespace servodrive_command

// A command to one servo.
struct ServodriveCommand {
  // Empty from senders inside the device layer; the servo's dispatcher puts
  // its own servo's token into everything it forwards.
  std::string ServodriveToken;
  // The control session that issued it; empty for the device layer's own.
  std::string SessionToken;
  ServodriveCommandType CommandType;
  drivers::servodrive::measuring::AngleDirection Direction;
  drivers::servodrive::measuring::Perсent SpeedPercent;
  // Set only on the over-current watcher's "SWITCH_OFF".
  bool IsEmergencyShutdown = false;

  friend bool operator==(const ServodriveCommand&, const ServodriveCommand&) = default;
};

// ---- LED ----

using LEDCommandType = std::string;

namespace led_command {
inline constexpr std::string_view SET_COLOR = "SET_COLOR";
inline constexpr std::string_view FLASHING = "FLASHING";
inline constexpr std::string_view FLICKER = "FLICKER";
inline constexpr std::string_view LED_STOP = "LED_STOP";
inline constexpr std::string_view DEVICE_CONNECTED = "DEVICE_CONNECTED";
inline constexpr std::string_view DEVICE_DISCONNECTED = "DEVICE_DISCONNECTED";
inline constexpr std::string_view POWER_UNIT_CONNECTED = "POWER_UNIT_CONNECTED";
inline constexpr std::string_view POWER_UNIT_DISCONNECTED = "POWER_UNIT_DISCONNECTED";
}  // namespace led_command

// A command to the RGB LED.
struct LEDCommand {
  LEDCommandType CommandType;
  drivers::led::light_measurement::Color Color;
  // The component on whose behalf it is sent (a servo's token); may be empty.
  std::string Token;

  friend bool operator==(const LEDCommand&, const LEDCommand&) = default;
};

// ---- current sensor ----

using SensorCommandType = std::string;

namespace sensor_command {
inline constexpr std::string_view READ_CURRENT = "READ_CURRENT";
inline constexpr std::string_view DEVICE_CONNECTED = "DEVICE_CONNECTED";
inline constexpr std::string_view DEVICE_DISCONNECTED = "DEVICE_DISCONNECTED";
}  // namespace sensor_command

struct SensorCommand {
  SensorCommandType CommandType;
  friend bool operator==(const SensorCommand&, const SensorCommand&) = default;
};

// ---- connection checker ----

using CheckerCommandType = std::string;

namespace checker_command {
inline constexpr std::string_view CHECK_STATE = "CHECK_STATE";
}  // namespace checker_command

struct CheckerCommand {
  CheckerCommandType CommandType;
  friend bool operator==(const CheckerCommand&, const CheckerCommand&) = default;
};

// JSON under the field names, as log lines show a whole command.
void to_json(Json& j, const ServodriveCommand& v);
void to_json(Json& j, const LEDCommand& v);
void to_json(Json& j, const SensorCommand& v);
void to_json(Json& j, const CheckerCommand& v);

}  // namespace gripton_remote_control::models::rcm::types
