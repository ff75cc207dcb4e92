// The records of a web session's opening: the tokens a socket route reads
// from its query, and the answer of "/session".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/models/rcm/config/config.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "lmf_lib/helpers/json/json.h"

namespace gripton_remote_control::models::rcm {

// Built by the socket routes from the query: "session" and "wstoken" (empty
// when absent).
struct TokenConn {
  std::string SessionToken;  // "session_token"
  std::string SDToken;       // "sd_token"
};

struct SessionConfig {
  std::string Token;                                     // "session_token"
  config::GriptonConfig GriptonConfig;                   // "config"
  float PossibleCurrent = 0;                             // "possible_current"
  std::string Port;                                      // "port"
  app_context::context_types::Degrees Model = 0;         // "model"
  app_context::context_types::Degrees UserSelectedModel = 0;  // "user_selected_model"
  std::string ServodriveModel;                           // "servo_model"
  // null when the SDK's list could not be had
  std::optional<std::vector<std::string>> ServodriveModels;  // "servo_models"
  std::string GuiTheme;                                  // "color"
  std::string GuiType;                                   // "displayMode"
  int64_t ServoDriveConstaint = 0;                       // "servoControlLimit"
  bool SoundEffect = false;                              // "soundEffect"
  app_context::context_types::SystemSettings SystemSettings;  // "system_settings"
  bool DeviceIsConnected = false;                        // "device_is_connected"
  bool SensorIsConnected = false;                        // "sensor_is_connected"
  bool PowerUnitIsConnected = false;                     // "power_unit_is_connected"
  types::LedCommand LedExecutableCommand;                // "led_executable_command"
  // The configured number of seconds, written as a bare integer.
  std::chrono::seconds TimerNormalizeServodrive{0};      // "timer_normalize_servodrive"
  app_context::context_types::ServiceConnectorState ServiceConnectorState;  // "service_connector_state"
  int64_t ProgramExecuteTimeout = 0;                     // "program_execute_timeout"
};

void to_json(lmf_lib::helpers::json::Json& j, const TokenConn& v);
void to_json(lmf_lib::helpers::json::Json& j, const SessionConfig& v);

}  // namespace gripton_remote_control::models::rcm
