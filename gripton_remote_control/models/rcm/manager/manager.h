// The manager record behind IRemoteControlManager. Operations of the manager
// are implemented in this directory, one file per concern.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "gripton_remote_control/models/rcm/manager/device_layer.h"
#include "gripton_remote_control/models/rcm/manager/session_attach_watch.h"
#include "gripton_remote_control/models/rcm/manager/rcm.h"
#include "gripton_remote_control/models/rcm/session/manager/session_manager.h"
#include "gripton_remote_control/program_handler/program_handler.h"
#include "gripton_remote_control/program_handler/python/native_python.h"
#include "lmf_lib/channel_client/service_connector/connector.h"

namespace gripton_remote_control::models::rcm {

// The manager lock: GetRCM, InitDevice, the socket endpoints, GetDeviceConfig
// and SetPlayingDemoStatus take it.
std::mutex& ManagerMutex();

// The wiring of the configured arm: drivers, tokens, names and limits.
std::pair<config::GriptonConfig, platform::Error> parseConfigs();

// The session factories by type ("WEB", "GAMEPAD").
std::shared_ptr<session::manager::ISessionFactory> GetFactory(std::string_view sessionType);

class remoteControlManager final : public IRemoteControlManager,
                                   public lmf_lib::channel_client::service_connector::IMessageReceiver,
                                   public std::enable_shared_from_this<remoteControlManager> {
 public:
  // `stop` ends the clocks (the manager of the running program is never
  // stopped); `factory` may be null.
  remoteControlManager(platform::Context ctx, config::GriptonConfig config,
                       std::unique_ptr<session::manager::ISessionManager> sessions,
                       std::shared_ptr<IDeviceWorkersFactory> factory);
  // Stops the clocks and joins them.
  ~remoteControlManager() override;

  void EnableServos() override;
  config::GriptonConfig GetDeviceConfig() override;
  std::shared_ptr<const drivers::ModelList> GetModelList() override;
  platform::Error InitDevice() override;
  void InitServiceConnector() override;
  void ErrorCallbacks(const platform::Error& err) override;
  // The cloud service's routing, model-list and video messages, one at a
  // time in arrival order (the connector's delivery to one receiver).
  void ReceiveMessage(const platform::Context& ctx, const lmf_lib::channel_client::message::Message& msg) override;
  void RunCheck() override;
  void SetPlayingDemoStatus(bool playingDemo) override;
  bool TryStartPlayingDemo() override;
  platform::Error UpdateGTDeviceConfig(const app_context::context_types::GTDeviceConfig& config) override;
  platform::Error UpdateUserSettings(const app_context::context_types::UserSettings& settings) override;
  platform::Error UpdateGamepadSettings(const app_context::context_types::GamePadConfig& config) override;
  std::expected<program_handler::ProgramResultMessageFromDevice, platform::Error> HandleProgramPython(
      std::string_view body) override;
  platform::Error StopPythonProgram() override;

  std::expected<SessionConfig, platform::Error> InitSession() override;
  platform::Error InitWSControlConnection(controllers::http::ResponseWriter& w, controllers::http::Request& r,
                                          const TokenConn& tokenConn) override;
  platform::Error InitWSFeedbackConnection(controllers::http::ResponseWriter& w, controllers::http::Request& r,
                                           const TokenConn& tokenConn) override;
  platform::Error InitWSFeedbackCurrentConnection(controllers::http::ResponseWriter& w, controllers::http::Request& r,
                                                  const TokenConn& tokenConn) override;
  platform::Error InitWSFeedbackLedConnection(controllers::http::ResponseWriter& w, controllers::http::Request& r,
                                              const TokenConn& tokenConn) override;
  platform::Error InitWSSystemFeedbackConnection(controllers::http::ResponseWriter& w, controllers::http::Request& r,
                                                 const std::string& sessionToken) override;

  // Sends one "READ_CURRENT" at once and starts the one-second current clock.
  void RunCheckSensor();
  // Opens the lifelong gamepad session.
  platform::Error initDirectInputDeviceControl();

  session::manager::ISessionManager& sessions() { return *sessions_; }
  // The "/session" answer for `token`; refreshes the servos' positions in
  // the wiring. Under the manager lock.
  SessionConfig getSessionConfig(const std::string& token);
  // The servo component of a web session whose token is `sdToken`, with the
  // worker a control (`control`) or feedback socket goes to.
  std::expected<std::shared_ptr<session::manager::SessionComponentWorkers>, platform::Error> getSessionWorker(
      const std::string& sessionToken, const std::string& sdToken, bool control);
  // What InitDevice stores (tests set it without the SDK).
  void setModelList(std::shared_ptr<const drivers::ModelList> list) { modelList_.store(std::move(list)); }
  // The cloud program handler made by InitServiceConnector, or null.
  const std::shared_ptr<program_handler::ProgramHandler>& programHandler() const { return programHandler_; }

 private:
  const platform::Context ctx_;
  // Ends the clocks when a manager is destroyed (tests); never in the program.
  const platform::Context stop_;
  config::GriptonConfig config_;  // guarded by ManagerMutex()
  std::atomic<std::shared_ptr<const drivers::ModelList>> modelList_;
  const std::shared_ptr<IDeviceWorkersFactory> deviceWorkersFactory_;
  std::shared_ptr<IGriptonDevice> griptonDevice_;  // set by InitDevice
  const std::unique_ptr<session::manager::ISessionManager> sessions_;
  platform::Chan<types::Feedback> systemEvents_ = platform::Chan<types::Feedback>::Nil();
  platform::Chan<types::ServiceMessage> gamepadServiceMessage_ = platform::Chan<types::ServiceMessage>::Nil();
  // The runner of "/handle_python" and "/python/stop", probed at creation.
  const std::unique_ptr<program_handler::python::NativePython> pythonInterpreter_;
  // Written under the lock, read without it by the clocks.
  std::atomic<bool> playingDemo_{false};
  std::thread checkClock_;
  std::thread sensorClock_;
  // Web sessions that no socket has reached yet.
  std::unique_ptr<SessionAttachWatch> attachWatch_;

  // Cloud messages (service_messages.cpp).
  void statusChangeCallbacks();
  void sendSystemEvent(types::Feedback event);
  // `link`: the context of the link the message came on.
  void onConnectionDetails(const platform::Context& link, const lmf_lib::channel_client::message::Message& msg);
  void onDisconnectionDetails(const platform::Context& link, const lmf_lib::channel_client::message::Message& msg);
  void onRejected(const lmf_lib::channel_client::message::Message& msg, bool versionMismatch);
  void onModelsListRequest(const lmf_lib::channel_client::message::Message& msg);

  // Made by InitServiceConnector, kept for the process.
  std::shared_ptr<lmf_lib::channel_client::service_connector::IConnector> connector_;
  std::shared_ptr<program_handler::ProgramHandler> programHandler_;
};

}  // namespace gripton_remote_control::models::rcm
