// The record on every feedback queue and feedback socket, and the words it
// carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/drivers/led/light_measurement/light_measurement.h"
#include "gripton_remote_control/drivers/sensor/sensor_measuring/sensor_measuring.h"
#include "gripton_remote_control/models/rcm/types/commands.h"
#include "gripton_remote_control/video_translator/video_translator_types/stream_state.h"
#include "lmf_lib/helpers/json/json.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm::types {

enum class Status : int64_t { ERROR = 0, SUCCESS = 1, CONNECTED = 2 };

// 0: no error.
enum class TypeError : int64_t { NONE = 0, MAX_LEFT_ANGLE = 1, MAX_RIGHT_ANGLE = 2, ERROR_SERVODRIVE = 3 };

// The error a feedback record reports.
struct Error {
  types::TypeError TypeError = types::TypeError::NONE;  // "type"
  std::string Header;                                   // "header": nothing fills it
  std::string Text;                                     // "text"

  friend bool operator==(const Error&, const Error&) = default;
};

enum class SpeedDirection : int64_t { NeutralDirection = 0, NegativeDirection = 1, PositiveDirection = 2 };

struct SpeedOptions {
  SpeedDirection Direction = SpeedDirection::NeutralDirection;  // "Direction"
  friend bool operator==(const SpeedOptions&, const SpeedOptions&) = default;
};

struct LedCommand {
  types::LEDCommandType LEDCommandType;            // "command_type"
  drivers::led::light_measurement::Color LEDColor;  // "color"
  friend bool operator==(const LedCommand&, const LedCommand&) = default;
};

// Routing of a record (`TypeMessage`): "User" only to the session named in
// `SessionToken`; anything else, empty included, to every client.
namespace type_message {
inline constexpr std::string_view Device = "Device";
inline constexpr std::string_view User = "User";
}  // namespace type_message

// Event words.
namespace event {
// servo executors
inline constexpr std::string_view ROTATE = "ROTATE";
inline constexpr std::string_view STOP = "STOP";
inline constexpr std::string_view BLOCK = "BLOCK";
inline constexpr std::string_view ANGLE_OUT_OF_RANGE = "ANGLE_OUT_OF_RANGE";
// current sensor
inline constexpr std::string_view CRITICAL_CURRENT_EXCESS = "CRITICAL_CURRENT_EXCESS";
inline constexpr std::string_view NO_EXCESS = "NO_EXCESS";
inline constexpr std::string_view POWER_UNIT_ENABLED = "POWER_UNIT_ENABLED";
inline constexpr std::string_view POWER_UNIT_DISABLED = "POWER_UNIT_DISABLED";
inline constexpr std::string_view SENSOR_CONNECTED = "SENSOR_CONNECTED";
inline constexpr std::string_view SENSOR_DISCONNECTED = "SENSOR_DISCONNECTED";
// over-current watcher
inline constexpr std::string_view CURRENT_TIMER_START = "CURRENT_TIMER_START";
inline constexpr std::string_view CURRENT_TIMER_TICK = "CURRENT_TIMER_TICK";
inline constexpr std::string_view CURRENT_TIMER_RESET = "CURRENT_TIMER_RESET";
inline constexpr std::string_view CURRENT_TIMER_END = "CURRENT_TIMER_END";
inline constexpr std::string_view SERVODRIVE_EMERGENCY_SHUTDOWN = "SERVODRIVE_EMERGENCY_SHUTDOWN";
// connection checker
inline constexpr std::string_view DEVICE_CONNECT = "DEVICE_CONNECT";
inline constexpr std::string_view DEVICE_DISCONNECT = "DEVICE_DISCONNECT";
// gamepad
inline constexpr std::string_view GAMEPAD_CONNECT = "GAMEPAD_CONNECT";
inline constexpr std::string_view GAMEPAD_DISCONNECT = "GAMEPAD_DISCONNECT";
inline constexpr std::string_view GAMEPAD_CHANGE_ALIAS = "GAMEPAD_CHANGE_ALIAS";
inline constexpr std::string_view SPEED_CHANGE = "SPEED_CHANGE";
// settings
inline constexpr std::string_view SETTING_UPDATE = "SETTING_UPDATE";
inline constexpr std::string_view GT_DEVICE_CONFIG_UPDATE = "GT_DEVICE_CONFIG_UPDATE";
// cloud link
inline constexpr std::string_view SERVICE_RC_CHANGE_STATUS = "SERVICE_RC_CHANGE_STATUS";
inline constexpr std::string_view SERVICE_RC_ERROR = "SERVICE_RC_ERROR";
inline constexpr std::string_view SERVICE_VALIDATION_ERROR = "SERVICE_VALIDATION_ERROR";
inline constexpr std::string_view PROTOCOL_VERSION_MISMATCH = "PROTOCOL_VERSION_MISMATCH";
// video
inline constexpr std::string_view VIDEO_STREAM_STATE = "VIDEO_STREAM_STATE";
inline constexpr std::string_view VIDEO_STREAM_ERROR = "VIDEO_STREAM_ERROR";
inline constexpr std::string_view SOURCES_LIST = "SOURCES_LIST";
}  // namespace event

// Producers fill the members their job names and leave the rest zero; the
// JSON form always has all 17 keys.
struct Feedback {
  std::string ServoDriveToken;                                    // "servo_drive_token"
  int64_t Angle = 0;                                              // "angle": degrees
  int64_t SpeedPercent = 0;                                       // "speed_percent"
  types::Status Status = types::Status::ERROR;                    // "status"
  types::Error Error;                                             // "error"
  std::string Event;                                              // "event"
  std::string TypeMessage;                                        // "type_message"
  app_context::context_types::FullSettings UserSettings;          // "user_settings"
  types::SpeedOptions SpeedOptions;                               // "speed_options"
  std::string SessionToken;                                       // "session_token"
  app_context::context_types::GamePadConfig GamepadConfig;        // "gamepad_config"
  std::chrono::seconds CurrentTimer{0};                           // "current_timer": whole seconds
  drivers::sensor::sensor_measuring::Ampere Current;              // "current_value"
  types::LedCommand LedCommand;                                   // "led_command"
  app_context::context_types::ServiceConnectorState ServiceConnectorContext;  // "service_connector_context"
  std::string Message;                                            // "message"
  video_translator::video_translator_types::StreamState VideoStreamState;  // "video_stream_state"

  friend bool operator==(const Feedback&, const Feedback&) = default;
};

// One record as every viewer of a fan-out gets it: made once from the
// component's record, never changed afterwards, and passed to each writer
// without a copy. Its wire form is made once, by the first writer that needs
// it, and shared by the others.
class SharedFeedback {
 public:
  // Empty: no record.
  SharedFeedback() = default;
  explicit SharedFeedback(Feedback f);

  const Feedback& operator*() const { return rec_->feedback; }
  const Feedback* operator->() const { return &rec_->feedback; }
  explicit operator bool() const { return rec_ != nullptr; }
  // The wire form (compact JSON, all 17 keys); made on the first call, from
  // any thread. Needs a record.
  const std::expected<std::string, platform::Error>& Wire() const;

 private:
  struct Record {
    explicit Record(Feedback f) : feedback(std::move(f)) {}
    const Feedback feedback;
    std::once_flag once;
    std::expected<std::string, platform::Error> wire;  // set once, under `once`
  };
  std::shared_ptr<Record> rec_;
};

// The part of an error text after its last " | " (the whole text when it has
// none): what feedback records show of a wrapped error.
std::string LastErrorPart(std::string_view text);

void to_json(Json& j, const Error& v);
void to_json(Json& j, const SpeedOptions& v);
void to_json(Json& j, const LedCommand& v);
// The wire form: every key, empty lists and maps of the nested records as null.
void to_json(Json& j, const Feedback& v);

}  // namespace gripton_remote_control::models::rcm::types
