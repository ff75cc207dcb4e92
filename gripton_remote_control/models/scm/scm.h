// The mode manager: the state of the device's three remote modes with a
// context each, and the "MODE_GROUP" messages that tell the cloud service
// about every change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "gripton_remote_control/video_translator/video_translator_types/video_types.h"
#include "lmf_lib/channel_client/service_connector/connector.h"
#include "lmf_lib/helpers/json/json.h"
#include "platform/error.h"

namespace gripton_remote_control::models::scm {

using lmf_lib::helpers::json::Json;
using video_translator::video_translator_types::VideoStreamConnectionDeniedMessage;
using video_translator::video_translator_types::VideoStreamContext;

// "PROGRAMMING", "VIDEO_STREAM" or "REMOTE_DESKTOP".
using ModeName = std::string;
inline constexpr std::string_view PROGRAMMING = "PROGRAMMING";
inline constexpr std::string_view VIDEO_STREAM = "VIDEO_STREAM";
inline constexpr std::string_view REMOTE_DESKTOP = "REMOTE_DESKTOP";

using ModeState = int8_t;
inline constexpr ModeState Disabled = 0;
inline constexpr ModeState Enabled = 1;
// What the connector configuration reports for the real-time control mode.
inline constexpr ModeState Unavaible = -1;

struct ProgrammingContext {
  std::string ExecuteTimeout;  // "execute_timeout": whole seconds as decimal text
  friend bool operator==(const ProgrammingContext&, const ProgrammingContext&) = default;
};

// The field and its key begin with the Cyrillic letter es (U+0421, U+0441):
// the service looks for exactly this key.
struct ProgrammingEnableMessage {
  ProgrammingContext Сontext;  // "сontext"
};

struct RemoteDesktopContext {
  std::string RemoteDesktopId;  // "remote_desktop_id"
  friend bool operator==(const RemoteDesktopContext&, const RemoteDesktopContext&) = default;
};

struct RemoteDesktopEnableMessage {
  RemoteDesktopContext Сontext;  // "сontext"
};

void to_json(Json& j, const ProgrammingContext& v);
void from_json(const Json& j, ProgrammingContext& v);
void to_json(Json& j, const ProgrammingEnableMessage& v);
void to_json(Json& j, const RemoteDesktopContext& v);
void from_json(const Json& j, RemoteDesktopContext& v);
void to_json(Json& j, const RemoteDesktopEnableMessage& v);

// A mode's context as callers hand it over: one of the payload records (or
// none); an operation that expects another record fails with ErrContextParsing.
using ModeContext = std::variant<std::monostate, ProgrammingContext, VideoStreamContext, RemoteDesktopContext,
                                 VideoStreamConnectionDeniedMessage>;

const platform::Error& ErrModeNotFound();    // "полученный режим не найден"
const platform::Error& ErrContextParsing();  // "не удалось привести тип контекста режима"

class IStateControlManager {
 public:
  virtual ~IStateControlManager() = default;
  virtual platform::Error ConnectionAccepted(std::string_view mode, const ModeContext& context) = 0;
  virtual platform::Error ConnectionDenied(std::string_view mode, const ModeContext& context) = 0;
  // Without an open connection changes nothing and succeeds.
  virtual platform::Error Disable(std::string_view mode) = 0;
  // All three Disabled; nothing is sent.
  virtual void DisableAllModes() = 0;
  // The state stays Enabled when the message cannot be sent.
  virtual platform::Error Enable(std::string_view mode) = 0;
  virtual std::pair<ModeState, platform::Error> GetState(std::string_view mode) = 0;
  // Stores the context; sends an update for the video and desktop modes.
  virtual platform::Error Update(std::string_view mode, const ModeContext& context) = 0;
};

// The connector the messages go through; the process-wide one by default.
using ConnectorSource = std::function<std::shared_ptr<lmf_lib::channel_client::service_connector::IConnector>()>;

// A manager with every mode Disabled and `executeTimeout` as the programming
// context's time-out (for tests and GetSCM).
std::unique_ptr<IStateControlManager> NewStateControlManager(std::string executeTimeout, ConnectorSource connector);

// The process-wide mode manager, made on the first call with the configured
// [UserSettings] ProgramExecuteTimeout.
IStateControlManager& GetSCM();

}  // namespace gripton_remote_control::models::scm
