/*
 * Decodes one control message into an event and writes an event back as JSON. Decoding parses the
 * text, accepts an object or a bare null, then reads the fields in turn, and the first failure
 * ends it, so no half-filled event gets out. The readers share one convention: an empty error
 * means success, and a missing or null key leaves the target at its default.
 */
#include "gripton_remote_control/models/rcm/types/control_device_event.h"

#include <limits>

namespace gripton_remote_control::models::rcm::types {
namespace {

namespace json = lmf_lib::helpers::json;
using json::Json;

platform::Error TypeMismatch(std::string_view key, const Json& v, std::string_view want) {
  return platform::Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into field " +
                              std::string(key) + " of type " + std::string(want));
}

platform::Error ReadText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  // No conversion is tried: the number 5 for "event_type" is an error, not the text "5".
  if (!v->is_string()) return TypeMismatch(key, *v, "string");
  out = v->get<std::string>();
  return {};
}

// Only integer literals: the parser keeps 1.5 and 1e2 as floating point.
platform::Error ReadInt(const Json& obj, std::string_view key, int64_t min, int64_t max, int64_t& out) {
  const Json* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  // Must come before the signed test, which also holds for unsigned values: 9223372036854775808
  // read as int64_t would wrap to a negative number and pass the "speed_percent" range.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    // The cast needs a max that is not negative; both callers keep to that.
    if (u <= static_cast<uint64_t>(max)) {
      out = static_cast<int64_t>(u);
      return {};
    }
  } else if (v->is_number_integer()) {
    const auto i = v->get<int64_t>();
    if (i >= min && i <= max) {
      out = i;
      return {};
    }
  } else if (!v->is_number()) {
    return TypeMismatch(key, *v, "integer");
  }
  // Reached by fractions, exponents and integers out of range; 256 for "direction" gives "cannot
  // unmarshal number 256 into field direction".
  return platform::Error::New("json: cannot unmarshal number " + v->dump() + " into field " + std::string(key));
}

}  // namespace

std::expected<ControlDeviceEvent, platform::Error> DecodeControlDeviceEvent(std::string_view payload) {
  auto parsed = json::Parse(payload);
  if (!parsed) return std::unexpected(parsed.error());
  ControlDeviceEvent e;
  // A bare null decodes to the empty event, as an object without keys does.
  if (parsed->is_null()) return e;
  if (!parsed->is_object()) {
    return std::unexpected(platform::Error::New("json: cannot unmarshal " + std::string(parsed->type_name()) +
                                                " into a control event"));
  }
  int64_t direction = 0;
  if (auto err = ReadText(*parsed, "servo_drive_token", e.ServoDriveToken)) return std::unexpected(err);
  if (auto err = ReadText(*parsed, "event_type", e.EventType)) return std::unexpected(err);
  if (auto err = ReadInt(*parsed, "direction", 0, 255, direction)) return std::unexpected(err);
  if (auto err = ReadInt(*parsed, "speed_percent", std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), e.SpeedPercent)) {
    return std::unexpected(err);
  }
  if (auto err = ReadText(*parsed, "session_token", e.SessionToken)) return std::unexpected(err);
  // Lossless, because ReadInt has already held the value to 0-255.
  e.Direction = static_cast<uint8_t>(direction);
  return e;
}

void to_json(Json& j, const ControlDeviceEvent& v) {
  j = Json::object();
  j["servo_drive_token"] = v.ServoDriveToken;
  j["event_type"] = v.EventType;
  j["direction"] = v.Direction.value;
  j["speed_percent"] = v.SpeedPercent;
  j["session_token"] = v.SessionToken;
}

}  // namespace gripton_remote_control::models::rcm::types
