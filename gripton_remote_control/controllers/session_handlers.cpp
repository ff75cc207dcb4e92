// Opening a web control session and its WebSocket routes.
#include "gripton_remote_control/controllers/handlers.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/manager/rcm.h"
#include "lmf_lib/response/response.h"

namespace gripton_remote_control::controllers {
namespace {

namespace log = gripton_remote_control::logger;
using lmf_lib::response::FailedError;
using models::rcm::IRemoteControlManager;
using models::rcm::TokenConn;

// Answers the requests that open a web session and its WebSocket connections by passing them to
// the remote control manager found through the request's context. ActionInitSession asks the
// manager for a session and sends the resulting configuration as JSON. The socket handlers all go
// through SocketRoute, which finds the manager, runs the one call the handler gives it and turns
// an error into a log line and a 500 envelope. Clients name the session in the query, and every
// socket but the system feedback one also needs a token there.
void Reply(ResponseWriter& w, const lmf_lib::response::Response& envelope) {
  envelope.Write(w);
  w.Write("\n");
}

// The manager, or a 500 reply with `noManager`.
std::shared_ptr<IRemoteControlManager> Manager(ResponseWriter& w, Request& r, std::string_view noManager) {
  auto rcm = models::rcm::GetRCM(r.Ctx);
  // The log gets the underlying error while the client gets only the route's own text. A null
  // return means the reply is already written, so callers must return without writing anything
  // more.
  if (!rcm) {
    log::Error().Err(rcm.error()).Msg(noManager);
    w.WriteHeader(500);
    Reply(w, FailedError(std::string(noManager)));
    return nullptr;
  }
  return *rcm;
}

// Both values come from the query string of the socket request, so the page must put `session` and
// `wstoken` in the address it connects to.
TokenConn Tokens(const Request& r) { return {r.QueryValue("session"), r.QueryValue("wstoken")}; }

// A socket route: once the upgrade has taken the connection over, the reply
// no longer reaches the client and only the log line remains.
template <class Call>
void SocketRoute(ResponseWriter& w, Request& r, std::string_view noManager, std::string_view failed, Call call) {
  // This local pointer shares ownership of the manager, so the manager stays alive for as long as
  // the call runs.
  auto rcm = Manager(w, r, noManager);
  if (!rcm) return;
  // A set error means failure. On success nothing is written here, because the call was handed the
  // writer and the request and deals with the connection itself.
  if (auto err = call(*rcm)) {
    log::Error().Err(err).Msg(failed);
    w.WriteHeader(500);
    Reply(w, FailedError(std::string(failed)));
  }
}

}  // namespace

void CGriptonRemoteControl::ActionInitSession(ResponseWriter& w, Request& r) {
  auto rcm = Manager(w, r, "Ошибка получения объекта менеджера управления РТУ при запросе на инициализацию сессии");
  if (!rcm) return;
  auto config = rcm->InitSession();
  if (!config) {
    constexpr std::string_view kFailed = "Ошибка инициализации сессии пользователя при запросе на инициализацию сессии";
    // Logged before the cases split, so a refused session leaves the same trace as any other
    // failure.
    log::Error().Err(config.error()).Msg(kFailed);
    // No room for one more session now: the client may come back later,
    // and is told why.
    if (config.error().Is(models::rcm::ErrSessionUnavailable())) {
      w.WriteHeader(503);
      // Only this case adds the error's message to the reply; the 500 below keeps the detail in
      // the log.
      Reply(w, FailedError(std::string(kFailed) + ": " + config.error().Message()));
      return;
    }
    w.WriteHeader(500);
    Reply(w, FailedError(std::string(kFailed)));
    return;
  }
  w.WriteHeader(200);
  w.set("Content-Type", "application/json");
  // The envelope is encoded to text before any of the body is written, so an encoding error can
  // still be answered with a failure envelope instead of half a document.
  auto body = lmf_lib::response::Success(lmf_lib::response::Json(*config)).Body();
  if (!body) {
    constexpr std::string_view kEncode = "Ошибка кодирования SessionConfig при запросе на инициализацию сессии";
    log::Error().Err(body.error()).Msg(kEncode);
    Reply(w, FailedError(std::string(kEncode)));
    return;
  }
  w.Write(*body);
}

void CGriptonRemoteControl::ActionInitControlConnection(ResponseWriter& w, Request& r) {
  SocketRoute(w, r,
              "Ошибка получения объекта менеджера управления РТУ при запросе на создание ws-соединения для отправки "
              "команд",
              "Ошибка установки соединения по WebSocket для отправки команд",
              [&](auto& rcm) { return rcm.InitWSControlConnection(w, r, Tokens(r)); });
}

void CGriptonRemoteControl::ActionInitFeedbackConnection(ResponseWriter& w, Request& r) {
  SocketRoute(w, r,
              "Ошибка получения объекта менеджера управления РТУ при обработке запроса ws-соединения для получения "
              "обратной связи по выполненным командам",
              "Ошибка установки соединения по WebSocket для получения обратной связи",
              [&](auto& rcm) { return rcm.InitWSFeedbackConnection(w, r, Tokens(r)); });
}

void CGriptonRemoteControl::ActionInitSystemFeedbackConnection(ResponseWriter& w, Request& r) {
  // This socket is tied to the session alone: the manager is given no `wstoken`, so Tokens is not
  // used.
  SocketRoute(w, r,
              "Ошибка получения объекта менеджера управления РТУ при инициализации соединения для обратной связи",
              "Ошибка установки соединения по WebSocket для получения системной обратной связи",
              [&](auto& rcm) { return rcm.InitWSSystemFeedbackConnection(w, r, r.QueryValue("session")); });
}

void CGriptonRemoteControl::ActionInitFeedbackCurrent(ResponseWriter& w, Request& r) {
  SocketRoute(w, r,
              "Ошибка получения объекта менеджера управления РТУ при запросе на ws-подключение для получения текущего "
              "значения силы тока",
              "Ошибка установки соединения по WebSocket для получения системной обратной связи при запросе на "
              "ws-подключение для получения текущего значения силы тока",
              [&](auto& rcm) { return rcm.InitWSFeedbackCurrentConnection(w, r, Tokens(r)); });
}

void CGriptonRemoteControl::ActionInitFeedbackLed(ResponseWriter& w, Request& r) {
  SocketRoute(w, r,
              "Ошибка получения объекта менеджера управления РТУ при запросе ws-подключение для получения обратной "
              "связи LED-светодиода",
              "Ошибка установки соединения по WebSocket для получения обратной связи LED-светодиода",
              [&](auto& rcm) { return rcm.InitWSFeedbackLedConnection(w, r, Tokens(r)); });
}

}  // namespace gripton_remote_control::controllers
