// Opening a web control session ("/session") and handing the session's
// WebSockets to its workers (the five "/connection/..." routes).
#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/drivers/sdk/models.h"
#include "gripton_remote_control/drivers/servodrive/servodrive.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/manager/manager.h"
#include "gripton_remote_control/models/rcm/manager/ws_connection_adapter.h"
#include "gripton_remote_control/models/rcm/session/listener/web_event_listener.h"
#include "gripton_remote_control/models/rcm/session/manager/token.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::models::rcm {
namespace {

using lmf_lib::log::Errorf;
using session::manager::TokenPrefix;
namespace json = lmf_lib::helpers::json;

// Where a socket goes: the worker's control queue, and what tells that the
// worker has ended (a session being torn down takes no socket).
struct Target {
  // Nil is only the default. Each lookup fills the three members in one braced list in the order
  // declared here, so reordering them would break those returns.
  platform::Chan<types::ServiceMessage> queue = platform::Chan<types::ServiceMessage>::Nil();
  session::contract::Ended ended;
  // Woken in this order before the hand-off: the workers start their tasks
  // with their first socket (a control socket needs its interpreter too).
  std::vector<std::shared_ptr<session::contract::Worker>> wake;
};

// The messages of one endpoint; a null lookupReturned passes the store's
// error on unchanged.
struct Texts {
  // The two "Logged" texts go to the log as they stand, with the cause attached as a separate
  // field. The two "Returned" texts are formats whose "%v" takes the cause.
  const char* upgradeLogged;
  const char* upgradeReturned;
  const char* lookupLogged;
  // Also used when a worker fails to wake or has ended, since each failure after the upgrade takes
  // the same way out of HandOff.
  const char* lookupReturned;
};

constexpr Texts kControl{
    "Не удалось проинициализировать websocket-соединение",
    "не удалось проинициализировать соединение по websocket для управления сервоприводом РТУ: %v",
    "Не удалось получить worker по токену сессии и токену сервопривода при инициализации websocket соединения",
    "не удалось получить worker при инициализации соединения по websocket для управления сервоприводом РТУ: %v"};
constexpr Texts kFeedback{
    "Не удалось проинициализировать соединение по websocket для передачи обратной связи",
    "не удалось проинициализировать соединение по websocket для передачи обратной связи: %v",
    "Не удалось получить worker при инициализации соединения по websocket для передачи обратной связи",
    "не удалось получить worker при инициализации соединения по websocket для передачи обратной связи: %v"};
constexpr Texts kSystem{
    "Не удалось проинициализировать соединение по websocket для передачи системной обратной связи",
    "не удалось проинициализировать соединение по websocket для передачи системной обратной связи: %v",
    "Не удалось получить worker при инициализации соединения по websocket для передачи системной обратной связи",
    "не удалось получить worker при инициализации соединения по websocket для передачи системно обратной связи: %v"};
constexpr Texts kCurrent{
    "Не удалось проинициализировать соединение по websocket для передачи системной обратной связи",
    "не удалось проинициализировать соединение по websocket для передачи системной обратной связи: %v",
    "Не удалось проинициализировать соединение по websocket для передачи системной обратной связи", nullptr};
// With null as the last text, a socket that comes for an ended worker gets ErrWorkerEnded itself
// as the result, not wrapped in a text of this endpoint.
constexpr Texts kLed{
    "Не удалось проинициализировать соединение по websocket для передачи обратной связи от LED-светодиода",
    "не удалось проинициализировать соединение по websocket для передачи обратной связи от LED-светодиода: %v",
    "Не удалось проинициализировать соединение по websocket для передачи обратной связи от LED-светодиода", nullptr};

// The error is built on the first call and the same object is handed out by reference afterwards,
// so it does not depend on the order in which globals are initialised.
const platform::Error& ErrNoWorker() {
  static const platform::Error e = platform::Error::New("не удалось получить компонент воркера по id сессии и сервопривода");
  return e;
}

// HandOff gives this whenever the worker did not take the socket, so also when the request's
// context ended first.
const platform::Error& ErrWorkerEnded() {
  static const platform::Error e = platform::Error::New("воркер сессии завершён: сессия закрывается");
  return e;
}

// Logs the low-level reason here; HandOff then logs the same failure with the endpoint's own text
// and wraps the returned error once more.
std::expected<std::shared_ptr<controllers::http::WebSocketConn>, platform::Error> initWSConnection(
    controllers::http::ResponseWriter& w) {
  auto ws = w.Upgrade();
  if (!ws) {
    logger::Error().Err(ws.error()).Msg("Ошибка при создании websocket-соединения");
    return std::unexpected(Errorf("ошибка при создании websocket-соединения: %v", ws.error()));
  }
  return *ws;
}

// The servos the arm has, in the order sockets are matched.
std::vector<std::shared_ptr<session::manager::SessionComponentWorkers>> ServoComponents(
    const session::manager::GriptonRCSession& w) {
  // These four are listed for whatever servo count. Entries can be null, so the caller has to test
  // each one before use.
  std::vector<std::shared_ptr<session::manager::SessionComponentWorkers>> out = {w.ArrowA, w.ArrowB, w.BaseSD,
                                                                                 w.Claw};
  // A count of 4 gives the four above, 5 adds ClawRotate, and 6 adds ClawRotate and then
  // ClawUpDown. getSessionConfig chooses its servos by the same rule, so the two must change
  // together.
  const auto count = app_context::GetContext().GetConstModel();
  if (count == 5 || count == 6) out.push_back(w.ClawRotate);
  if (count == 6) out.push_back(w.ClawUpDown);
  return out;
}

}  // namespace

// Replaces whatever j held with a fresh object.
void to_json(json::Json& j, const TokenConn& v) {
  j = json::Json::object();
  j["session_token"] = v.SessionToken;
  j["sd_token"] = v.SDToken;
}

// The keys are the names on the wire and mix two spellings ("servo_model", "displayMode").
// Renaming a member is free, but changing a key changes the answer the page receives.
void to_json(json::Json& j, const SessionConfig& v) {
  j = json::Json::object();
  j["session_token"] = v.Token;
  j["config"] = v.GriptonConfig;
  j["possible_current"] = v.PossibleCurrent;
  j["port"] = v.Port;
  j["model"] = v.Model;
  j["user_selected_model"] = v.UserSelectedModel;
  j["servo_model"] = v.ServodriveModel;
  // An absent list is written as null, which stays distinct from an empty list: null tells that
  // the models could not be read.
  j["servo_models"] = v.ServodriveModels;
  j["color"] = v.GuiTheme;
  j["displayMode"] = v.GuiType;
  j["servoControlLimit"] = v.ServoDriveConstaint;
  j["soundEffect"] = v.SoundEffect;
  j["system_settings"] = v.SystemSettings;
  j["device_is_connected"] = v.DeviceIsConnected;
  j["sensor_is_connected"] = v.SensorIsConnected;
  j["power_unit_is_connected"] = v.PowerUnitIsConnected;
  j["led_executable_command"] = v.LedExecutableCommand;
  // Only the count is written, so 30 seconds becomes the number 30.
  j["timer_normalize_servodrive"] = static_cast<int64_t>(v.TimerNormalizeServodrive.count());
  j["service_connector_state"] = v.ServiceConnectorState;
  j["program_execute_timeout"] = v.ProgramExecuteTimeout;
}

// Both failures of InitSession carry this error as their cause, so a caller can recognise "not
// now" without comparing message texts.
const platform::Error& ErrSessionUnavailable() {
  static const platform::Error e = platform::Error::New("сессия не может быть открыта сейчас");
  return e;
}

// Checks the cap, builds the session, puts it under watch and returns the opening answer. A
// refusal by the cap comes before anything is built, so it costs no workers.
std::expected<SessionConfig, platform::Error> remoteControlManager::InitSession() {
  // Held to the end, so counting the pending sessions and adding the new one are one step: two
  // calls at once cannot both take the last free place. It also covers the writes to config_ in
  // getSessionConfig.
  std::lock_guard lk(ManagerMutex());
  // Without a watch nothing counts the pending sessions, so no cap applies.
  if (attachWatch_) {
    auto limit = app_context::GetContext().GetSettings().MaxPendingSessions;
    // A limit of zero or less falls back to the default of a fresh Settings. Taken literally, 0
    // would refuse each session, as even 0 pending reaches it, and a negative value would turn
    // into a huge one in the cast to size_t below.
    if (limit <= 0) limit = app_context::context_types::Settings{}.MaxPendingSessions;
    // A session costs its workers from here on: sessions that no browser
    // connects to are capped, so a flood of "/session" cannot pile them up.
    if (attachWatch_->Pending() >= static_cast<size_t>(limit)) {
      // Reached when the cap is full: with a limit of 3, the third pending session is still opened
      // and a fourth is refused until one of them gets a socket or falls due.
      auto err = platform::Error::Wrap(
          platform::GoSprintf("слишком много сессий ожидают подключения по websocket (не более %d)", limit),
          ErrSessionUnavailable());
      logger::Error().Err(err).Str("rc_session", "<nil>").Msg("Не удалось проинициализировать сессию");
      // Errorf serves only to build the text here; the outer Wrap attaches ErrSessionUnavailable
      // as the cause again.
      return std::unexpected(platform::Error::Wrap(Errorf("не удалось проинициализировать сессию: %v", err).Message(),
                                                   ErrSessionUnavailable()));
    }
  }
  auto session = sessions_->NewSession(config_, std::string(session::manager::WEB));
  if (!session) {
    logger::Error().Err(session.error()).Str("rc_session", "<nil>").Msg("Не удалось проинициализировать сессию");
    // A web session fails to build only when its tasks cannot be started.
    return std::unexpected(platform::Error::Wrap(
        Errorf("не удалось проинициализировать сессию: %v", session.error()).Message(), ErrSessionUnavailable()));
  }
  // Comes after the build, so a failed session takes no place, and before the answer, so the page
  // cannot know the token and attach a socket before the watch has the entry. The time limit
  // starts to run here.
  if (attachWatch_) attachWatch_->Opened((*session)->Token);
  return getSessionConfig((*session)->Token);
}

// Brings the servo positions in the shared config_ up to date and then gathers the answer from the
// config, the application context and the device. It writes config_, so it must run under the
// manager lock, which InitSession holds.
SessionConfig remoteControlManager::getSessionConfig(const std::string& token) {
  const auto& appContext = app_context::GetContext();
  const auto count = appContext.GetConstModel();
  // Pointers, so that the loop below changes config_ itself and not copies of its servos.
  std::vector<config::ServoDriveConfig*> servos = {&config_.ArrowA, &config_.ArrowB, &config_.BaseSD, &config_.Claw};
  if (count == 5 || count == 6) servos.push_back(&config_.ClawRotate);
  if (count == 6) servos.push_back(&config_.ClawUpDown);
  for (auto* s : servos) {
    // A servo without a driver keeps the position already in the config.
    if (s->ServoDriver) s->Position = s->ServoDriver->GetCurrentAngle();
  }

  SessionConfig out;
  // Each of these is read once into a local, so the fields taken from one of them belong to the
  // same reading.
  const auto settings = appContext.GetSettings();
  const auto user = appContext.GetUserSettings();
  const auto device = appContext.GetDeviceConfig();
  out.Token = token;
  // The copy has to come after the loop above, or the page would get the old angles.
  out.GriptonConfig = config_;
  out.PossibleCurrent = config_.CurrentSensor.PossibleCurrent;
  out.Port = settings.Port;
  out.Model = count;
  out.UserSelectedModel = device.ServodriveCount;
  out.ServodriveModel = device.ServodriveModel;
  // A failed read leaves the optional empty and the session still opens; the model list is not a
  // condition for control.
  if (auto models = drivers::GetModels("servodrive")) out.ServodriveModels = std::move(*models);
  out.GuiTheme = user.GuiTheme;
  out.GuiType = user.GuiType;
  out.ServoDriveConstaint = user.ServoDriveConstaint;
  out.SoundEffect = user.SoundEffect;
  out.SystemSettings = appContext.GetSystemSettings();
  // Without a device object the three connection flags stay false and the LED command keeps its
  // default.
  if (griptonDevice_) {
    out.DeviceIsConnected = griptonDevice_->DeviceIsConnected();
    out.SensorIsConnected = griptonDevice_->SensorIsConnected();
    out.PowerUnitIsConnected = griptonDevice_->PowerUnitIsConnected();
    out.LedExecutableCommand = griptonDevice_->LedExecutableCommand();
  }
  // Must follow the device block, since it overrides what was read there. The power unit's flag is
  // not forced and keeps its value from above.
  if (settings.DeviceType == "virtual") {
    out.DeviceIsConnected = true;
    out.SensorIsConnected = true;
  }
  out.TimerNormalizeServodrive = config_.CurrentSensor.TimerNormalizeServodrive;
  out.ServiceConnectorState = appContext.GetServiceConnectorState();
  out.ProgramExecuteTimeout = user.ProgramExecuteTimeout;
  return out;
}

namespace {

// One endpoint: upgrade, find the worker, hand the socket over. Neither the
// handshake nor the hand-off holds the manager lock (only the look-up does),
// so a client that stalls its handshake, or a worker slow to take its
// socket, holds up nobody else. A socket no worker takes is closed at once.
template <class Lookup>
platform::Error HandOff(controllers::http::ResponseWriter& w, const controllers::http::Request& r, const Texts& texts,
                        const std::string& sessionToken, bool withSessionToken, size_t readLimit, Lookup lookup,
                        SessionAttachWatch* watch) {
  // The upgrade comes before the look-up, so a later failure has to close an open socket as well
  // as return an error.
  auto conn = initWSConnection(w);
  if (!conn) {
    logger::Error().Err(conn.error()).Msg(texts.upgradeLogged);
    // Returned directly and not through fail, which needs a connection to close.
    return Errorf(texts.upgradeReturned, conn.error());
  }
  // The one way out for failures after the upgrade: closes the socket, logs the cause with only a
  // prefix of the session token, and returns the endpoint's error.
  auto fail = [&](const platform::Error& cause) {
    (*conn)->Close();
    logger::Error().Err(cause).Str("session_token", TokenPrefix(sessionToken)).Msg(texts.lookupLogged);
    return texts.lookupReturned ? Errorf(texts.lookupReturned, cause) : cause;
  };
  // The lambda is called on the spot, so the lock is released as soon as the look-up returns. The
  // Target holds its own channel handles and shared pointers, so the workers to be woken stay
  // alive after the unlock even if the session is dropped meanwhile.
  std::expected<Target, platform::Error> target = [&] {
    std::lock_guard lk(ManagerMutex());
    return lookup();
  }();
  if (!target) return fail(target.error());
  for (const auto& worker : target->wake) {
    // The control look-up checks the listener but not the interpreter, so an entry may be null.
    if (!worker) continue;
    if (auto err = worker->Wake()) return fail(err);
  }
  // Set before the socket is handed over, so the worker's first read already has the limit. Zero
  // means that the endpoint asks for none and the connection's own setting stays.
  if (readLimit > 0) (*conn)->SetReadLimit(readLimit);
  types::ServiceMessage m;
  m.Body.WS = std::make_shared<WSConnectionAdapter>(*conn);
  if (withSessionToken) m.Body.SessionToken = sessionToken;
  // A second reference, because m is moved into the send below and the socket must still be
  // reachable if nobody takes it.
  auto ws = m.Body.WS;
  // Waits for whichever comes first: the worker takes the socket (index 0), the worker ends (1),
  // or the request is cancelled (2). Without the last two, a session torn down at this moment
  // would leave the request waiting on a queue nobody reads.
  const auto s = platform::Select(platform::SendCase(target->queue, std::move(m)), platform::RecvCase(target->ended),
                                  platform::RecvCase(r.Ctx.Done()));
  if (s.index != 0) {
    ws->Close();
    return fail(ErrWorkerEnded());
  }
  // Only a socket that was taken counts. After a failed hand-off the session stays on watch and is
  // still torn down at its time.
  if (watch) watch->Attached(sessionToken);
  return {};
}

}  // namespace

// The control socket goes to the listener's queue of one servo. It is the only endpoint that sets
// a read limit and the only one whose message carries no session token.
platform::Error remoteControlManager::InitWSControlConnection(controllers::http::ResponseWriter& w,
                                                              controllers::http::Request& r,
                                                              const TokenConn& tokenConn) {
  return HandOff(w, r, kControl, tokenConn.SessionToken, false, session::listener::kControlMessageLimit,
                 [&]() -> std::expected<Target, platform::Error> {
                   auto c = getSessionWorker(tokenConn.SessionToken, tokenConn.SDToken, true);
                   if (!c) return std::unexpected(c.error());
                   // The listener's end is the one watched, as it is the listener that reads this
                   // queue.
                   return Target{(*c)->WSListenersChan, (*c)->EventListener->Done(),
                                 {(*c)->Interpreter, (*c)->EventListener}};
                 },
                 attachWatch_.get());
}

// Feedback of one servo: the same look-up as for control, but it asks for the writer's side of the
// component, and the message names the session.
platform::Error remoteControlManager::InitWSFeedbackConnection(controllers::http::ResponseWriter& w,
                                                               controllers::http::Request& r,
                                                               const TokenConn& tokenConn) {
  return HandOff(w, r, kFeedback, tokenConn.SessionToken, true, 0,
                 [&]() -> std::expected<Target, platform::Error> {
                   auto c = getSessionWorker(tokenConn.SessionToken, tokenConn.SDToken, false);
                   if (!c) return std::unexpected(c.error());
                   return Target{(*c)->WSFeedbackChan, (*c)->FeedbackClient->Done(), {(*c)->FeedbackClient}};
                 },
                 attachWatch_.get());
}

// Serves the session as a whole, so it needs no servo token and takes the worker straight from the
// session.
platform::Error remoteControlManager::InitWSSystemFeedbackConnection(controllers::http::ResponseWriter& w,
                                                                     controllers::http::Request& r,
                                                                     const std::string& sessionToken) {
  return HandOff(w, r, kSystem, sessionToken, true, 0,
                 [&]() -> std::expected<Target, platform::Error> {
                   auto s = sessions_->GetSession(sessionToken);
                   // Points either at the error inside s or at a lasting shared error; s lives
                   // until the return, so the pointer stays valid.
                   const platform::Error* cause = nullptr;
                   if (!s) {
                     cause = &s.error();
                   } else if (!(*s)->GriptonSessionWorkers || !(*s)->GriptonSessionWorkers->SystemFeedback ||
                              !(*s)->GriptonSessionWorkers->SystemFeedback->FeedbackWebClient) {
                     // The gamepad session has no sockets.
                     cause = &session::manager::ErrSessionNotFound();
                   }
                   // An unknown token and a session without this worker end here alike, with the
                   // same log line and the same text around the cause.
                   if (cause) {
                     logger::Error()
                         .Str("session_token", TokenPrefix(sessionToken))
                         .Msg("Не удалось получить сессию по токену при получении системного компонента worker");
                     return std::unexpected(Errorf(
                         "не удалось получить сессию по токену при получении системного компонента worker: %v", *cause));
                   }
                   const auto& sys = *(*s)->GriptonSessionWorkers->SystemFeedback;
                   return Target{sys.WSFeedbackChan, sys.FeedbackWebClient->Done(), {sys.FeedbackWebClient}};
                 },
                 attachWatch_.get());
}

namespace {

// The sensor's or the LED's writer of a web session.
std::expected<Target, platform::Error> WriterOf(session::manager::ISessionManager& sessions, const std::string& token,
                                                std::shared_ptr<session::manager::SessionComponentWorkers>
                                                    session::manager::GriptonRCSession::*member) {
  // The member pointer chooses the component, so the sensor and the LED share one look-up.
  auto s = sessions.GetSession(token);
  if (!s) return std::unexpected(s.error());
  const auto& workers = (*s)->GriptonSessionWorkers;
  // Each level is tested before the next is followed; the order matters, because a later test
  // reads through the earlier pointer.
  if (!workers || !((*workers).*member) || !((*workers).*member)->FeedbackClient) {
    return std::unexpected(session::manager::ErrSessionNotFound());
  }
  const auto& c = *((*workers).*member);
  return Target{c.WSFeedbackChan, c.FeedbackClient->Done(), {c.FeedbackClient}};
}

}  // namespace

// The session has a single sensor component, so only the session token is used and the servo token
// is ignored.
platform::Error remoteControlManager::InitWSFeedbackCurrentConnection(controllers::http::ResponseWriter& w,
                                                                      controllers::http::Request& r,
                                                                      const TokenConn& tokenConn) {
  return HandOff(w, r, kCurrent, tokenConn.SessionToken, true, 0,
                 [&] { return WriterOf(*sessions_, tokenConn.SessionToken, &session::manager::GriptonRCSession::Sensor); },
                 attachWatch_.get());
}

// Works as the sensor's endpoint does, with the LED component chosen instead.
platform::Error remoteControlManager::InitWSFeedbackLedConnection(controllers::http::ResponseWriter& w,
                                                                  controllers::http::Request& r,
                                                                  const TokenConn& tokenConn) {
  return HandOff(w, r, kLed, tokenConn.SessionToken, true, 0,
                 [&] { return WriterOf(*sessions_, tokenConn.SessionToken, &session::manager::GriptonRCSession::Led); },
                 attachWatch_.get());
}

std::expected<std::shared_ptr<session::manager::SessionComponentWorkers>, platform::Error>
remoteControlManager::getSessionWorker(const std::string& sessionToken, const std::string& sdToken, bool control) {
  // Reads the session store without locking; HandOff calls it through the look-up, with the
  // manager lock held.
  auto s = sessions_->GetSession(sessionToken);
  if (!s) {
    logger::Error()
        .Err(s.error())
        .Str("session_token", TokenPrefix(sessionToken))
        .Msg("Не удалось получить сессию по токену при получении компонента worker");
    return std::unexpected(Errorf("не удалось получить сессию по токену при получении компонента worker: %v", s.error()));
  }
  // An empty servo token is turned away here, or it would match a component whose own token is
  // empty.
  if ((*s)->GriptonSessionWorkers && !sdToken.empty()) {
    for (const auto& c : ServoComponents(*(*s)->GriptonSessionWorkers)) {
      if (!c || c->ServodriveToken != sdToken) continue;
      // Only a web session's workers take sockets.
      if (control ? (c->WSListenersChan.IsNil() || !c->EventListener)
                  : (c->WSFeedbackChan.IsNil() || !c->FeedbackClient)) {
        // Ends the search and falls through to the common error below, so a component without
        // sockets looks to the caller like an unknown servo token.
        break;
      }
      return c;
    }
  }
  // Reached when the session has no workers, the servo token is empty or unknown, or the component
  // takes no socket of the wanted kind.
  logger::Error()
      .Str("session_token", TokenPrefix(sessionToken))
      .Str("servodrive_token", TokenPrefix(sdToken))
      .Msg("Не удалось получить компонент воркера по id сессии и сервопривода");
  return std::unexpected(ErrNoWorker());
}

}  // namespace gripton_remote_control::models::rcm
