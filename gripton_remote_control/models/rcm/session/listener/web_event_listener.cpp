#include "gripton_remote_control/models/rcm/session/listener/web_event_listener.h"

#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/log/errors.h"

#include <system_error>

namespace gripton_remote_control::models::rcm::session::listener {
namespace {

using lmf_lib::log::Errorf;

constexpr std::string_view kHandOffFailed = "не удалось передать сообщение, пришедшее через websocket в интерпретатор";

platform::Error Missing(const char* text) {
  auto err = platform::Error::New(text);
  logger::Error().Err(err).Send();
  return err;
}

}  // namespace

platform::Error BasicListener::SendEventToInterpreter(const ControlDeviceEvent& e,
                                                      const platform::Context& giveUp) const {
  if (DeviceEvents.IsNil()) return platform::Error::New("канал для передачи события в интерпретатор является 'nil'");
  if (DeviceEvents.Send(e, giveUp) != platform::ChanStatus::kOk) {
    return platform::Error::New("слушатель событий завершён: событие не передано в интерпретатор");
  }
  return {};
}

WebEventListener::WebEventListener(std::string sessionToken) : sessionToken_(std::move(sessionToken)) {}

WebEventListener::~WebEventListener() {
  stop_.Cancel();
  (void)OnWSClose();
  if (task_.joinable()) task_.join();
  readers_.JoinAll();
}

platform::Error WebEventListener::Run(const ControlDeviceEventListenerConfig& cfg) {
  basic_ = BasicListener::From(cfg);
  if (basic_.ServiceMessages.IsNil()) {
    return Missing("прослушивание ввода со страницы: канал для получения новых соединений по вебсокету не инициализирован");
  }
  if (basic_.DeviceEvents.IsNil()) {
    return Missing("прослушивание ввода со страницы: канал для передачи событий не инициализирован");
  }
  if (basic_.SessionManager.IsNil()) {
    return Missing(
        "прослушивание ввода со страницы: канал для отправления данных об ошибке websocket не иницилизирован");
  }
  if (basic_.Feedback.IsNil()) return Missing("прослушивание ввода со страницы: канал обратной связи не инициализирован");
  if (report_) return platform::Error::New("прослушивание ввода со страницы: слушатель уже запущен");
  report_ = cfg.Report ? cfg.Report
                       : std::make_shared<contract::SessionReport>(nullptr, basic_.SessionManager, sessionToken_);
  if (cfg.Lazy) return {};
  return Wake();
}

platform::Error WebEventListener::Wake() {
  if (!report_) return platform::Error::New("прослушивание ввода со страницы: слушатель не запущен");
  return start_.Start([this] { return startTask(); });
}

platform::Error WebEventListener::startTask() {
  try {
    task_ = std::thread([this] {
      control();
      ended_.Cancel();
    });
  } catch (const std::system_error& e) {
    return Missing((std::string("прослушивание ввода со страницы: не удалось запустить поток: ") + e.what()).c_str());
  }
  return {};
}

bool WebEventListener::RetireIfIdle(platform::Clock::time_point) {
  // Never started: no socket was ever handed, nothing to close.
  if (!start_.RetireIfIdle()) return false;
  ended_.Cancel();
  return true;
}

void WebEventListener::control() {
  for (;;) {
    auto m = basic_.ServiceMessages.Recv(stop_);
    if (m.status == platform::ChanStatus::kCanceled) return;
    if (!m) {
      logger::Error().Msg("прослушивание ввода со страницы: канал закрыт. Чтение из канала невозможно");
      return;
    }
    if (m->Body.WS) {
      controlWS_ = m->Body.WS;
      SetupWSListeners(controlWS_);
      continue;
    }
    if (m->Body.Signal != types::signal::DESTROY) continue;
    // Every socket handed to this listener ends with the session.
    if (auto err = OnWSClose()) logger::Error().Err(err).Send();
    types::ServiceMessage done;
    done.Body.Signal = std::string(types::signal::SUCCESS);
    done.Body.SessionToken = sessionToken_;
    (void)basic_.SessionManager.Send(std::move(done), stop_);
    return;
  }
}

void WebEventListener::SetupWSListeners(std::shared_ptr<WSConnection> ws) {
  {
    std::lock_guard lk(socketsMu_);
    sockets_.push_back(ws);
  }
  // Destroyed meanwhile: the socket was closed above or is closed now.
  if (stop_.Err()) (void)ws->Close();
  if (auto err = readers_.Go([this, ws] { reader(ws); })) {
    logger::Error().Err(err).Msg("Не удалось запустить чтение websocket-соединения: соединение закрыто");
    (void)ws->Close();
    report_->Unavailable(stop_);
  }
}

void WebEventListener::reader(const std::shared_ptr<WSConnection>& ws) {
  for (;;) {
    auto payload = ws->ReadMessage();
    if (!payload) {
      logger::Error().Err(payload.error()).Msg("не удалось прочитать сообщение, пришедшее через websocket");
      report_->Unavailable(stop_);
      return;
    }
    if (!OnWSMessage(*payload)) continue;
    logger::Error().Err(platform::Error::New(std::string(kHandOffFailed))).Send();
    // Once the listener has ended nobody reads the record for this session.
    if (ended_.Err()) continue;
    types::Feedback record;
    record.Error.TypeError = types::TypeError::ERROR_SERVODRIVE;
    record.Error.Text = std::string(kHandOffFailed);
    record.TypeMessage = std::string(types::type_message::User);
    record.SessionToken = sessionToken_;
    (void)basic_.Feedback.Send(std::move(record), ended_);
  }
}

platform::Error WebEventListener::OnWSMessage(std::string_view payload) {
  auto event = types::DecodeControlDeviceEvent(payload);
  if (!event) {
    logger::Error().Err(event.error()).Msg("Не удалось смаршраллить структуру сообщения, полученного через websocket");
    return Errorf("не удалось смаршраллить структуру сообщения, полученного через websocket: %v", event.error());
  }
  if (auto err = basic_.SendEventToInterpreter(*event, ended_)) {
    logger::Error().Err(err).Msg("Не удалось передать событие в интерпретатор");
    return Errorf("не удалось передать событие в интерпретатор: %v", err);
  }
  return {};
}

platform::Error WebEventListener::OnWSClose() {
  std::vector<std::shared_ptr<WSConnection>> all;
  {
    std::lock_guard lk(socketsMu_);
    all = sockets_;
  }
  platform::Error first;
  for (const auto& ws : all) {
    if (auto err = ws->Close(); err && !first) first = err;
  }
  if (first) {
    logger::Error().Err(first).Msg("Не удалось закрыть подключение через websocket");
    return Errorf("не удалось закрыть подключение через websocket: %v", first);
  }
  return {};
}

std::shared_ptr<WebEventListener> NewWebEventListener(std::string sessionToken) {
  return std::make_shared<WebEventListener>(std::move(sessionToken));
}

}  // namespace gripton_remote_control::models::rcm::session::listener
