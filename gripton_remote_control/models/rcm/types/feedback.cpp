/*
 * Gives feedback records their wire JSON and lets all holders of a shared record use one
 * serialized text. Enums go out as numbers, and the gamepad settings get an extra pass that turns
 * empty containers into null.
 */
#include "gripton_remote_control/models/rcm/types/feedback.h"

namespace gripton_remote_control::models::rcm::types {

namespace {

// The peers write a list or map that was never filled as null.
void NullWhenEmpty(Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && (it->is_array() || it->is_object()) && it->empty()) *it = nullptr;
}

// Edits the converted JSON, so the config itself stays untouched. The button and axis maps are
// handled separately for the selected alias and for each named one.
Json GamepadJson(const app_context::context_types::GamePadConfig& v) {
  Json j = v;
  NullWhenEmpty(j, "device_names_list");
  if (auto it = j.find("selected_alias"); it != j.end()) {
    NullWhenEmpty(*it, "Buttons");
    NullWhenEmpty(*it, "Axes");
  }
  if (auto it = j.find("aliases"); it != j.end() && it->is_object()) {
    for (auto& alias : *it) {
      NullWhenEmpty(alias, "Buttons");
      NullWhenEmpty(alias, "Axes");
    }
  }
  NullWhenEmpty(j, "aliases");
  return j;
}

}  // namespace

std::string LastErrorPart(std::string_view text) {
  constexpr std::string_view kSep = " | ";
  const auto pos = text.rfind(kSep);
  if (pos == std::string_view::npos) return std::string(text);
  // For "a | b | c" the last separator starts at 5, so the text from 8 on is "c". A text ending in
  // the separator gives an empty string.
  return std::string(text.substr(pos + kSep.size()));
}

void to_json(Json& j, const Error& v) {
  j = Json::object();
  j["type"] = static_cast<int64_t>(v.TypeError);
  j["header"] = v.Header;
  j["text"] = v.Text;
}

void to_json(Json& j, const SpeedOptions& v) {
  j = Json::object();
  j["Direction"] = static_cast<int64_t>(v.Direction);
}

void to_json(Json& j, const LedCommand& v) {
  j = Json::object();
  j["command_type"] = v.LEDCommandType;
  j["color"] = v.LEDColor;
}

void to_json(Json& j, const Feedback& v) {
  j = Json::object();
  j["servo_drive_token"] = v.ServoDriveToken;
  j["angle"] = v.Angle;
  j["speed_percent"] = v.SpeedPercent;
  j["status"] = static_cast<int64_t>(v.Status);
  j["error"] = v.Error;
  j["event"] = v.Event;
  j["type_message"] = v.TypeMessage;
  j["user_settings"] = v.UserSettings;
  j["speed_options"] = v.SpeedOptions;
  j["session_token"] = v.SessionToken;
  j["gamepad_config"] = GamepadJson(v.GamepadConfig);
  j["current_timer"] = static_cast<int64_t>(v.CurrentTimer.count());
  j["current_value"] = v.Current;
  j["led_command"] = v.LedCommand;
  j["service_connector_context"] = v.ServiceConnectorContext;
  j["message"] = v.Message;
  j["video_stream_state"] = v.VideoStreamState;
}

// The record is built in place on the heap because its once_flag can be neither copied nor moved;
// copies of the handle share it.
SharedFeedback::SharedFeedback(Feedback f) : rec_(std::make_shared<Record>(std::move(f))) {}

const std::expected<std::string, platform::Error>& SharedFeedback::Wire() const {
  // Callers arriving during the first call wait for it to finish. A serialization error is stored
  // like a text, so later callers get that same error and no new attempt. The returned reference
  // lasts only while some handle still holds the record.
  std::call_once(rec_->once, [r = rec_.get()] { r->wire = lmf_lib::helpers::json::Marshal(r->feedback); });
  return rec_->wire;
}

}  // namespace gripton_remote_control::models::rcm::types
