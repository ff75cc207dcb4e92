// The remote-control manager: the one process-wide owner of the arm at run
// time, reached through GetRCM and this interface.
#pragma once

#include <expected>
#include <memory>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/drivers/sdk/models.h"
#include "gripton_remote_control/models/rcm/config/config.h"
#include "gripton_remote_control/models/rcm/manager/session_config.h"
#include "gripton_remote_control/program_handler/types/program_types.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::controllers::http {
class ResponseWriter;
struct Request;
}  // namespace gripton_remote_control::controllers::http

namespace gripton_remote_control::models::rcm {

class IRemoteControlManager {
 public:
  virtual ~IRemoteControlManager() = default;
  // Sends "ENABLE" to every servo of the arm (the count fixed at start).
  virtual void EnableServos() = 0;
  // A copy of the wiring, taken under the manager's lock; it shares the
  // queues and drivers with the manager's own.
  virtual config::GriptonConfig GetDeviceConfig() = 0;
  // The SDK's model list; null before InitDevice or when it failed to get it.
  virtual std::shared_ptr<const drivers::ModelList> GetModelList() = 0;
  // Builds the device workers, the gamepad session, the clocks, the rotation
  // limit and the model list. Called once at start-up.
  virtual platform::Error InitDevice() = 0;
  // Prepares the cloud link (opens no connection): the process-wide
  // connector, the program handler and their subscriptions. Called once at
  // start-up.
  virtual void InitServiceConnector() = 0;
  // Logs a failure of the cloud link or its routes and tells the
  // system-feedback clients ("SERVICE_RC_ERROR").
  virtual void ErrorCallbacks(const platform::Error& err) = 0;
  // Starts the 100 ms connection clock (InitDevice only).
  virtual void RunCheck() = 0;
  // Marks a demo as playing (action block 2 set, clocks paused) or ended.
  virtual void SetPlayingDemoStatus(bool playingDemo) = 0;
  // SetPlayingDemoStatus(true) only when no action block is set, tested and
  // set in one step; false (nothing changed) when a block was set.
  virtual bool TryStartPlayingDemo() = 0;

  // Settings updates (no manager lock): store the settings in "conf.ini" and
  // tell the system-feedback clients; a failure is logged and returned.
  virtual platform::Error UpdateGTDeviceConfig(const app_context::context_types::GTDeviceConfig& config) = 0;
  virtual platform::Error UpdateUserSettings(const app_context::context_types::UserSettings& settings) = 0;
  // Also has the gamepad watcher re-open the gamepad.
  virtual platform::Error UpdateGamepadSettings(const app_context::context_types::GamePadConfig& config) = 0;
  // Runs the body of "/handle_python" ({"id", "code"}) with the manager's
  // native Python runner under the manager's context; returns at its end.
  virtual std::expected<program_handler::ProgramResultMessageFromDevice, platform::Error> HandleProgramPython(
      std::string_view body) = 0;
  // Asks that runner's current run to stop.
  virtual platform::Error StopPythonProgram() = 0;

  // Opens a web control session and answers with its configuration. An error
  // that wraps ErrSessionUnavailable() means the program cannot take one more
  // session now (too many sessions wait for their sockets, or their tasks
  // cannot be started): the client may try again later.
  virtual std::expected<SessionConfig, platform::Error> InitSession() = 0;
  // The socket endpoints: each upgrades the request to a WebSocket and hands
  // the socket to the session's worker for the component (control listener
  // or feedback writer of a servo, the sensor's, the LED's or the system
  // events' writer). A socket that no worker takes is closed.
  virtual platform::Error InitWSControlConnection(controllers::http::ResponseWriter& w, controllers::http::Request& r,
                                                  const TokenConn& tokenConn) = 0;
  virtual platform::Error InitWSFeedbackConnection(controllers::http::ResponseWriter& w, controllers::http::Request& r,
                                                   const TokenConn& tokenConn) = 0;
  virtual platform::Error InitWSFeedbackCurrentConnection(controllers::http::ResponseWriter& w,
                                                          controllers::http::Request& r,
                                                          const TokenConn& tokenConn) = 0;
  virtual platform::Error InitWSFeedbackLedConnection(controllers::http::ResponseWriter& w,
                                                      controllers::http::Request& r, const TokenConn& tokenConn) = 0;
  virtual platform::Error InitWSSystemFeedbackConnection(controllers::http::ResponseWriter& w,
                                                         controllers::http::Request& r,
                                                         const std::string& sessionToken) = 0;
};

// What a session refused for want of room wraps.
const platform::Error& ErrSessionUnavailable();

// The process-wide manager, made by the first call that succeeds (which keeps
// `ctx` for the manager's whole life); a failed creation is tried again by
// the next call. The manager is never freed under a caller.
std::expected<std::shared_ptr<IRemoteControlManager>, platform::Error> GetRCM(const platform::Context& ctx);

}  // namespace gripton_remote_control::models::rcm
