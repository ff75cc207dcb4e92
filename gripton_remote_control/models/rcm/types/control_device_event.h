// One control message from a browser's control socket or a gamepad listener:
// the command a session asks of one servo.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "gripton_remote_control/drivers/servodrive/measuring/measuring.h"
#include "lmf_lib/helpers/json/json.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm::types {

struct ControlDeviceEvent {
  std::string ServoDriveToken;                                // "servo_drive_token"
  std::string EventType;                                      // "event_type": a servo command word
  drivers::servodrive::measuring::AngleDirection Direction;  // "direction": 0 positive, 1 negative
  int64_t SpeedPercent = 0;                                   // "speed_percent"
  std::string SessionToken;                                   // "session_token"

  friend bool operator==(const ControlDeviceEvent&, const ControlDeviceEvent&) = default;
};

// Decodes one control message. Keys match exactly or else ignoring case,
// unknown keys are ignored and missing ones stay empty; a value of the wrong
// JSON type, a fraction or exponent where a whole number belongs, a
// "direction" outside 0-255 or a "speed_percent" outside 64 bits fails.
std::expected<ControlDeviceEvent, platform::Error> DecodeControlDeviceEvent(std::string_view payload);

void to_json(lmf_lib::helpers::json::Json& j, const ControlDeviceEvent& v);

}  // namespace gripton_remote_control::models::rcm::types
