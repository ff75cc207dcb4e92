// The session store: every live control session under its token, and the
// reaper that tears a web session down when one of its sockets fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gripton_remote_control/models/rcm/config/config.h"
#include "gripton_remote_control/models/rcm/session/contract/contract.h"
#include "gripton_remote_control/models/rcm/session/contract/session_report.h"
#include "gripton_remote_control/models/rcm/types/service_message.h"
#include "platform/chan.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm::session::gamepad {
class IGamepadWatcher;
}

namespace gripton_remote_control::models::rcm::session::manager {

using types::ServiceMessage;
template <class T>
using Chan = platform::Chan<T>;

// "WEB" or "GAMEPAD".
using SessionType = std::string;
inline constexpr std::string_view WEB = "WEB";
inline constexpr std::string_view GAMEPAD = "GAMEPAD";

// The "SUCCESS" answers after which the reaper removes a session.
inline constexpr uint8_t NUMBER_COMPONENTS = 15;

// The threads on which removed sessions' workers are let go. Teardowns
// themselves hold no thread while they wait for a worker.
inline constexpr std::size_t kReleaseThreads = 2;

// The queues into a session's workers of one component. A servo the arm does
// not have, and every queue a component lacks, stays nil.
struct SessionComponentWorkers {
  std::string ServodriveToken;
  // The component's workers; each owns its tasks, which end when it is
  // destroyed. Servos only for the listener and the interpreter.
  std::shared_ptr<contract::ControlDeviceEventListener> EventListener;
  std::shared_ptr<contract::ControlDeviceEventInterpreter> Interpreter;
  std::shared_ptr<contract::FeedbackClient> FeedbackClient;
  Chan<ServiceMessage> WSListenersChan = Chan<ServiceMessage>::Nil();
  Chan<ServiceMessage> WSFeedbackChan = Chan<ServiceMessage>::Nil();
  Chan<ServiceMessage> InterpreterChan = Chan<ServiceMessage>::Nil();
  // The component's device fan-out control queue, from the wiring.
  Chan<ServiceMessage> ChanDispatcher = Chan<ServiceMessage>::Nil();
};

struct SessionSystemFeedbackWorker {
  std::shared_ptr<contract::FeedbackClient> FeedbackWebClient;
  Chan<ServiceMessage> WSFeedbackChan = Chan<ServiceMessage>::Nil();
  Chan<ServiceMessage> ChanDispatcher = Chan<ServiceMessage>::Nil();
};

struct SessionGamepadWatcher {
  // The watcher of the gamepad session, which owns its poll task.
  std::shared_ptr<gamepad::IGamepadWatcher> GamepadWatcher;
  Chan<types::ServiceMessage> ServiceMessage = Chan<types::ServiceMessage>::Nil();
};

// A session's workers, built by the session factory of its type.
struct GriptonRCSession {
  std::shared_ptr<SessionComponentWorkers> BaseSD;
  std::shared_ptr<SessionComponentWorkers> ArrowA;
  std::shared_ptr<SessionComponentWorkers> ArrowB;
  std::shared_ptr<SessionComponentWorkers> Claw;
  std::shared_ptr<SessionComponentWorkers> ClawRotate;
  std::shared_ptr<SessionComponentWorkers> ClawUpDown;
  std::shared_ptr<SessionGamepadWatcher> GamepadWatcher;
  std::shared_ptr<SessionComponentWorkers> GamepadSystemEventListener;
  std::shared_ptr<SessionSystemFeedbackWorker> SystemFeedback;
  std::shared_ptr<SessionComponentWorkers> Sensor;
  std::shared_ptr<SessionComponentWorkers> Led;
};

// One stored session. Shared: a socket endpoint may still hold it while the
// reaper removes it from the store.
struct RCSession {
  std::string Token;
  std::chrono::system_clock::time_point Started;
  std::shared_ptr<GriptonRCSession> GriptonSessionWorkers;

  void SetWorkers(std::shared_ptr<GriptonRCSession> workers) { GriptonSessionWorkers = std::move(workers); }
};

class ISessionFactory {
 public:
  virtual ~ISessionFactory() = default;
  // Starts the session's workers; `sessionManager` is the reaper's queue.
  virtual std::expected<std::shared_ptr<GriptonRCSession>, platform::Error> BuildSession(
      config::GriptonConfig& config, Chan<ServiceMessage> sessionManager, const std::string& sessionToken) = 0;
  // As BuildSession, with the reaper's inbox for the session's dead-socket
  // report (which never waits); a factory whose workers have no sockets
  // needs none.
  virtual std::expected<std::shared_ptr<GriptonRCSession>, platform::Error> BuildSessionReporting(
      config::GriptonConfig& config, Chan<ServiceMessage> sessionManager, const std::string& sessionToken,
      std::shared_ptr<contract::DeadSocketInbox> /*inbox*/) {
    return BuildSession(config, sessionManager, sessionToken);
  }
};

// The factory for a session type; null for a type that has none.
using FactoryProvider = std::function<std::shared_ptr<ISessionFactory>(std::string_view sessionType)>;

class ISessionManager {
 public:
  virtual ~ISessionManager() = default;
  // Removes the entry if present; never fails.
  virtual platform::Error DeleteSession(const std::string& token) = 0;
  // "сессия по указанному токену отсутствует в хранилище" when absent.
  virtual std::expected<std::shared_ptr<RCSession>, platform::Error> GetSession(const std::string& token) = 0;
  // Makes a token, builds the session's workers and stores the session.
  virtual std::expected<std::shared_ptr<RCSession>, platform::Error> NewSession(config::GriptonConfig& config,
                                                                                const SessionType& sessionType) = 0;
  // Starts the reaper.
  virtual platform::Error WatchSession() = 0;
  // The reaper's input queue.
  virtual Chan<ServiceMessage> SessionManagerChan() const = 0;
};

// A store with an empty table and a new reaper queue. Its destruction stops
// the reaper and withdraws the destroy tasks' hand-offs still waiting. A
// destroy task waits for each worker to take "DESTROY" without a thread of its
// own, for as long as the worker runs: no teardown waits behind another's.
std::unique_ptr<ISessionManager> NewSessionManager(FactoryProvider getFactory);

// The error of GetSession.
const platform::Error& ErrSessionNotFound();

}  // namespace gripton_remote_control::models::rcm::session::manager
