#include "gripton_remote_control/models/rcm/session/feedback_client/feedback_web_client.h"

#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/helpers/json/json.h"
#include "lmf_lib/log/errors.h"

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
  if (writer_.joinable()) writer_.join();
}

platform::Error FeedbackWebClient::ListenFeedback(const FeedbackClientConfig& cfg) {
  if (cfg.Feedback.IsNil()) return Missing("канал передачи обратной связи по вебсокету не инициализирован");
  if (cfg.ServiceMessage.IsNil()) return Missing("канал для получения ws-соединения не инициализирован");
  if (cfg.ChanDispatcher.IsNil()) return Missing("канал диспетчера не инициализирован");
  if (task_.joinable()) return platform::Error::New("клиент обратной связи уже запущен");
  cfg_ = cfg;
  report_ =
      cfg.Report ? cfg.Report : std::make_shared<contract::SessionReport>(nullptr, cfg.SessionManager, sessionToken_);
  try {
    task_ = std::thread([this] {
      control();
      closed_.Cancel();
      if (writerCtx_.Err() == nullptr) writerCtx_.Cancel();
      if (writer_.joinable()) writer_.join();
      ended_.Cancel();
    });
  } catch (const std::system_error& e) {
    return Missing((std::string("клиент обратной связи: не удалось запустить поток: ") + e.what()).c_str());
  }
  return {};
}

void FeedbackWebClient::control() {
  for (;;) {
    auto m = cfg_.ServiceMessage.Recv(stop_);
    if (m.status == platform::ChanStatus::kCanceled) return;
    if (!m) {
      logger::Error().Msg(
          "канал получения сообщений об открытии новых подключений по вебсокету закрыт. Чтение из канала невозможно");
      return;
    }
    if (m->Body.WS) {
      // One task writes to a socket at a time: the earlier socket is closed
      // (a write in progress fails at once) and its task ends first.
      std::shared_ptr<WSConnection> earlier;
      {
        std::lock_guard lk(wsMu_);
        earlier = std::exchange(feedbackWS_, m->Body.WS);
      }
      if (earlier) (void)earlier->Close();
      if (writer_.joinable()) {
        writerCtx_.Cancel();
        writer_.join();
      }
      // Destroyed meanwhile: the destructor may have closed the earlier socket.
      if (stop_.Err()) {
        (void)m->Body.WS->Close();
        return;
      }
      // The writing task starts before the registration: once registered,
      // the fan-out hands records over and something must take them. A
      // socket that cannot be served is dropped and the session reported.
      if (auto err = SetupWSListeners(m->Body.WS)) {
        logger::Error().Err(err).Msg("Ошибка при передаче сообщения пользователю через ws-соединение feedback");
        (void)m->Body.WS->Close();
        report_->Unavailable(stop_);
        continue;
      }
      types::ServiceMessage reg;
      reg.Body.Client = cfg_.Feedback;
      reg.Body.SessionToken = m->Body.SessionToken;
      if (cfg_.ChanDispatcher.Send(std::move(reg), stop_) != platform::ChanStatus::kOk) return;
      continue;
    }
    if (m->Body.Signal != types::signal::DESTROY) continue;
    types::ServiceMessage unreg;
    unreg.Body.SessionToken = m->Body.SessionToken;
    unreg.Body.Signal = std::string(types::signal::DESTROY);
    if (cfg_.ChanDispatcher.Send(std::move(unreg), stop_) != platform::ChanStatus::kOk) return;
    closeSession();
    return;
  }
}

platform::Error FeedbackWebClient::SetupWSListeners(std::shared_ptr<WSConnection> ws) {
  if (writer_.joinable()) {
    writerCtx_.Cancel();
    writer_.join();
  }
  writerCtx_ = platform::WithCancel(closed_);
  try {
    writer_ = std::thread([this, ws = std::move(ws), ctx = writerCtx_] { write(ws, ctx); });
  } catch (const std::system_error& e) {
    return platform::Error::New(std::string("не удалось запустить поток записи: ") + e.what());
  }
  return {};
}

void FeedbackWebClient::write(const std::shared_ptr<WSConnection>& ws, const platform::Context& ctx) {
  for (;;) {
    auto f = cfg_.Feedback.Recv(ctx);
    if (f.status == platform::ChanStatus::kCanceled) return;
    if (!f) {
      logger::Error().Msg("канал передачи обратной связи по вебсокету закрыт. Чтение из канала невозможно");
      return;
    }
    if (auto err = sendToClient(*ws, *f)) {
      logger::Error().Err(err).Msg("Ошибка при передаче сообщения пользователю через ws-соединение feedback");
    }
  }
}

platform::Error FeedbackWebClient::sendToClient(WSConnection& ws, const Feedback& f) {
  auto text = EncodeFeedback(f);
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
