#include "gripton_remote_control/models/rcm/session/feedback_client/feedback_web_client.h"

#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/helpers/json/json.h"
#include "lmf_lib/log/errors.h"

#include <optional>
#include <system_error>
#include <utility>

namespace gripton_remote_control::models::rcm::session::feedback_client {
namespace {

using lmf_lib::log::Errorf;

platform::Error Missing(const char* text) {
  auto err = platform::Error::New(text);
  logger::Error().Err(err).Send();
  return err;
}

}  // namespace

std::expected<std::string, platform::Error> EncodeFeedback(const Feedback& f) {
  return lmf_lib::helpers::json::Marshal(f);
}

FeedbackWebClient::FeedbackWebClient(std::chrono::nanoseconds wsDeadline, std::string sessionToken)
    : wsDeadline_(wsDeadline), sessionToken_(std::move(sessionToken)) {}

FeedbackWebClient::~FeedbackWebClient() {
  stop_.Cancel();
  (void)OnWSClose();
  if (task_.joinable()) task_.join();
}

platform::Error FeedbackWebClient::ListenFeedback(const FeedbackClientConfig& cfg) {
  if (cfg.Feedback.IsNil()) return Missing("канал передачи обратной связи по вебсокету не инициализирован");
  if (cfg.ServiceMessage.IsNil()) return Missing("канал для получения ws-соединения не инициализирован");
  if (cfg.ChanDispatcher.IsNil()) return Missing("канал диспетчера не инициализирован");
  if (report_) return platform::Error::New("клиент обратной связи уже запущен");
  cfg_ = cfg;
  report_ =
      cfg.Report ? cfg.Report : std::make_shared<contract::SessionReport>(nullptr, cfg.SessionManager, sessionToken_);
  if (cfg.Lazy) return {};
  return Wake();
}

platform::Error FeedbackWebClient::Wake() {
  if (!report_) return platform::Error::New("клиент обратной связи не запущен");
  return start_.Start([this] { return startTask(); });
}

bool FeedbackWebClient::RetireIfIdle(platform::Clock::time_point) {
  // Never started: no socket, never registered with the fan-out.
  if (!start_.RetireIfIdle()) return false;
  closed_.Cancel();
  ended_.Cancel();
  return true;
}

platform::Error FeedbackWebClient::startTask() {
  try {
    task_ = std::thread([this] {
      run();
      closed_.Cancel();
      ended_.Cancel();
    });
  } catch (const std::system_error& e) {
    return Missing((std::string("клиент обратной связи: не удалось запустить поток: ") + e.what()).c_str());
  }
  return {};
}

// One task serves the control queue and, while registered with the fan-out,
// the feedback queue: a record is written as it is taken, and a control
// message waits at most for the write in progress (bounded by the write
// deadline).
void FeedbackWebClient::run() {
  std::shared_ptr<WSConnection> ws;  // the socket handed last, until a write on it fails
  std::string registeredAs;          // the session token the fan-out knows this writer by
  bool registered = false;
  for (;;) {
    std::optional<types::ServiceMessage> m;
    std::optional<types::SharedFeedback> f;
    platform::RecvCase control(cfg_.ServiceMessage, &m);
    platform::RecvCase records(registered ? platform::RecvChan<types::SharedFeedback>(cfg_.Feedback) : platform::RecvChan<types::SharedFeedback>(),
                               &f);
    platform::RecvCase stopped(stop_.Done());
    const auto s = platform::Select(control, records, stopped);
    if (s.index == 2) return;
    if (s.index == 1) {
      if (s.status == platform::ChanStatus::kClosed) {
        logger::Error().Msg("канал передачи обратной связи по вебсокету закрыт. Чтение из канала невозможно");
        return;
      }
      if (deliver(ws, *f)) continue;
      // The socket is dead (a failed write closes it): the writer leaves the
      // fan-out at once, so the servo's other viewers do not wait on records
      // handed to a socket that takes none. A new socket registers again.
      ws.reset();
      types::ServiceMessage unreg;
      unreg.Body.SessionToken = registeredAs;
      unreg.Body.Signal = std::string(types::signal::DESTROY);
      if (!toFanout(std::move(unreg), ws, registered)) return;
      registered = false;
      continue;
    }
    if (s.status == platform::ChanStatus::kClosed) {
      logger::Error().Msg(
          "канал получения сообщений об открытии новых подключений по вебсокету закрыт. Чтение из канала невозможно");
      return;
    }
    if (m->Body.WS) {
      // The earlier socket is closed; the new one takes its place.
      std::shared_ptr<WSConnection> earlier;
      {
        std::lock_guard lk(wsMu_);
        earlier = std::exchange(feedbackWS_, m->Body.WS);
      }
      if (earlier) (void)earlier->Close();
      // Destroyed meanwhile: the destructor may have closed the earlier socket.
      if (stop_.Err()) {
        (void)m->Body.WS->Close();
        return;
      }
      ws = m->Body.WS;
      types::ServiceMessage reg;
      reg.Body.Client = cfg_.Feedback;
      reg.Body.SessionToken = m->Body.SessionToken;
      if (!toFanout(std::move(reg), ws, registered)) return;
      registered = true;
      registeredAs = m->Body.SessionToken;
      continue;
    }
    if (m->Body.Signal != types::signal::DESTROY) continue;
    types::ServiceMessage unreg;
    unreg.Body.SessionToken = m->Body.SessionToken;
    unreg.Body.Signal = std::string(types::signal::DESTROY);
    if (!toFanout(std::move(unreg), ws, registered)) return;
    closeSession();
    return;
  }
}

bool FeedbackWebClient::toFanout(types::ServiceMessage m, const std::shared_ptr<WSConnection>& ws, bool registered) {
  // The fan-out may be handing this writer a record at the same moment: the
  // record is taken (and written, or dropped without a socket) while the
  // message waits, so neither side waits for the other.
  platform::SendCase send(cfg_.ChanDispatcher, std::move(m));
  for (;;) {
    std::optional<types::SharedFeedback> f;
    platform::RecvCase records(registered ? platform::RecvChan<types::SharedFeedback>(cfg_.Feedback) : platform::RecvChan<types::SharedFeedback>(),
                               &f);
    platform::RecvCase stopped(stop_.Done());
    const auto s = platform::Select(send, records, stopped);
    if (s.index == 0) return true;
    if (s.index == 2) return false;
    if (s.status == platform::ChanStatus::kClosed) return false;
    (void)deliver(ws, *f);
  }
}

bool FeedbackWebClient::deliver(const std::shared_ptr<WSConnection>& ws, const types::SharedFeedback& f) {
  if (!ws) return true;  // no socket: the record goes nowhere
  if (auto err = sendToClient(*ws, f)) {
    logger::Error().Err(err).Msg("Ошибка при передаче сообщения пользователю через ws-соединение feedback");
    return false;
  }
  return true;
}

platform::Error FeedbackWebClient::sendToClient(WSConnection& ws, const types::SharedFeedback& f) {
  // Made once per record, for all its writers.
  const auto& text = f.Wire();
  if (!text) {
    logger::Error().Err(text.error()).Msg("Не удалось маршалить сообщения обратной связи для пользователя");
    return Errorf("не удалось маршалить структуры для отправления обратной связи: %v", text.error());
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(wsDeadline_);
  if (auto err = ws.WriteText(*text, deadline)) {
    logger::Error().Err(err).Msg("Не удалось отправить сообщения-feedback");
    sendWSUnavailable();
    return Errorf("не удалось отправить сообщения-feedback: %v", err);
  }
  return {};
}

void FeedbackWebClient::sendWSUnavailable() {
  // Once per session, and through the reaper's inbox: the writing task never
  // waits for the reaper, and needs no task to hand the report over.
  report_->Unavailable(stop_);
}

void FeedbackWebClient::closeSession() {
  if (auto err = OnWSClose()) logger::Error().Err(err).Send();
  types::ServiceMessage done;
  done.Body.Signal = std::string(types::signal::SUCCESS);
  done.Body.SessionToken = sessionToken_;
  (void)cfg_.SessionManager.Send(std::move(done), stop_);
}

platform::Error FeedbackWebClient::OnWSClose() {
  std::shared_ptr<WSConnection> ws;
  {
    std::lock_guard lk(wsMu_);
    ws = feedbackWS_;
  }
  if (!ws) return {};
  if (auto err = ws->Close()) {
    logger::Error().Err(err).Msg("Не удалось закрыть websocket-подключение(feedback)");
    return Errorf("не удалось закрыть websocket-подключение(feedback): %v", err);
  }
  return {};
}

std::shared_ptr<FeedbackWebClient> NewFeedbackWebClient(std::chrono::nanoseconds wsDeadline, std::string sessionToken) {
  return std::make_shared<FeedbackWebClient>(wsDeadline, std::move(sessionToken));
}

}  // namespace gripton_remote_control::models::rcm::session::feedback_client
