/*
 * Carries control events from web sockets to a servo's interpreter as chains of callbacks on a
 * shared pool. One chain takes control messages: a socket starts a reading chain of its own, and a
 * "DESTROY" closes every socket and answers "SUCCESS". Each reading chain reads one message,
 * decodes it, waits for the interpreter to take it and only then reads again. Run has to come
 * first, since it stores the queues and the report that the other steps use, and the chains need
 * the task group made by the first start. Two contexts end the waits: one for destruction, and one
 * derived from it for the end of the control chain.
 */
#include "gripton_remote_control/models/rcm/session/listener/web_event_listener.h"

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/session/contract/worker_tasks.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::models::rcm::session::listener {
namespace {

using lmf_lib::log::Errorf;

// Used both for the log and as the text shown to the page, which the tests compare word for word.
constexpr std::string_view kHandOffFailed = "не удалось передать сообщение, пришедшее через websocket в интерпретатор";

platform::Error Missing(const char* text) {
  auto err = platform::Error::New(text);
  logger::Error().Err(err).Send();
  return err;
}

}  // namespace

// Blocks the calling thread, unlike the hand-off in onRead. Any status but kOk, whether from
// giving up or from a closed queue, is returned as the same error.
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
  // Cancelled before the sockets are listed, while SetupWSListeners adds its socket before it
  // tests stop_. A socket handed over at this moment is therefore either in the list closed below
  // or closed by SetupWSListeners itself. Swapping the order on either side would let one slip
  // through and stay open.
  stop_.Cancel();
  // Closed sockets end the reads in progress; then nothing is left to wait for.
  (void)OnWSClose();
  // Null when the listener was lazy and never woken. Otherwise the wait happens here, before the
  // members that the callbacks use are destroyed.
  if (tasks_) tasks_->Stop();
}

// The queues are checked in a fixed order and the first one missing decides the error. On success
// the control task is started at once, unless the record asks for a lazy start, which leaves it to
// a later Wake.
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
  // A set report_ doubles as the mark that Run has succeeded; Wake tests the same field.
  if (report_) return platform::Error::New("прослушивание ввода со страницы: слушатель уже запущен");
  // A report passed in can be shared with others. Without one, the listener makes its own, which
  // sends to the session manager under this session's token.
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
  auto pool = contract::SessionPool();
  if (!pool) {
    return Missing(("прослушивание ввода со страницы: не удалось запустить поток: " + pool.error().Message()).c_str());
  }
  try {
    // Must exist before receiveControl, which posts its first wait on it. If it cannot be made,
    // the listener returns an error and has no task.
    tasks_ = std::make_unique<platform::AsyncGroup>(**pool);
  } catch (const std::bad_alloc&) {
    return Missing("прослушивание ввода со страницы: не удалось запустить поток: нет памяти");
  }
  receiveControl();
  return {};
}

bool WebEventListener::RetireIfIdle(platform::Clock::time_point) {
  // Never started: no socket was ever handed, nothing to close.
  if (!start_.RetireIfIdle()) return false;
  // No control task exists to signal the end, so it is done here; otherwise Done() would never
  // close for a listener that was never started.
  ended_.Cancel();
  return true;
}

// Arms one receive, and onControl arms the next. Since only one is in progress at a time, control_
// can serve as its slot: it is cleared here, filled by the receive and read by the callback.
void WebEventListener::receiveControl() {
  control_.reset();
  if (tasks_->Select({platform::RecvCase(basic_.ServiceMessages, &control_)},
                     [this](platform::SelectResult r) { onControl(r); })) {
    end();  // destroyed meanwhile
  }
}

// A closed queue ends the control task. A message with a socket counts as a handover whatever its
// signal says, "DESTROY" ends the session, and anything else is skipped. Each path that goes on
// must call receiveControl again, or later messages would never be taken.
void WebEventListener::onControl(platform::SelectResult r) {
  if (r.status != platform::ChanStatus::kOk) {
    logger::Error().Msg("прослушивание ввода со страницы: канал закрыт. Чтение из канала невозможно");
    end();
    return;
  }
  if (control_->Body.WS) {
    controlWS_ = control_->Body.WS;
    SetupWSListeners(controlWS_);
    receiveControl();
    return;
  }
  if (control_->Body.Signal != types::signal::DESTROY) {
    receiveControl();
    return;
  }
  // Every socket handed to this listener ends with the session.
  if (auto err = OnWSClose()) logger::Error().Err(err).Send();
  // The send reads this message after the function has returned, so the callback holds a reference
  // that keeps it alive until then.
  auto done = std::make_shared<types::ServiceMessage>();
  done->Body.Signal = std::string(types::signal::SUCCESS);
  done->Body.SessionToken = sessionToken_;
  // The listener counts as ended only after the answer has been taken, so waits that depend on
  // ended_ last until then.
  if (tasks_->Select({platform::SelectCase{basic_.SessionManager.core(), true, done.get()}},
                     [this, done](platform::SelectResult) { end(); })) {
    end();
  }
}

void WebEventListener::SetupWSListeners(std::shared_ptr<WSConnection> ws) {
  {
    // The lock covers only the list. Closing and reading happen outside it.
    std::lock_guard lk(socketsMu_);
    sockets_.push_back(ws);
  }
  // Destroyed meanwhile: the socket was closed above or is closed now.
  if (stop_.Err()) (void)ws->Close();
  readNext(ws);
}

// Called once for a new socket and again after each handled message, so a socket has at most one
// read in progress.
void WebEventListener::readNext(const std::shared_ptr<WSConnection>& ws) {
  if (!tasks_) {
    // Never started: nothing can read the socket.
    logger::Error()
        .Err(platform::Error::New("слушатель событий не запущен"))
        .Msg("Не удалось запустить чтение websocket-соединения: соединение закрыто");
    (void)ws->Close();
    report_->Unavailable(stop_);
    return;
  }
  // Keeps the group, and with it this listener, in place while the read is on the I/O thread. Each
  // successful Hold is matched by one Release: in the read's callback, or below when the read did
  // not start.
  if (!tasks_->Hold()) {
    (void)ws->Close();  // destroyed meanwhile
    return;
  }
  // The read ends on the socket's I/O thread, which only hands the message
  // on to the session pool.
  auto err = ws->ReadMessageAsync([this, ws](std::expected<std::string, platform::Error> payload) {
    (void)tasks_->Post([this, ws, payload = std::move(payload)]() mutable { onRead(ws, std::move(payload)); });
    // Comes last in the callback, because the destructor may finish once the hold is gone and the
    // listener must not be touched after that.
    tasks_->Release();
  });
  if (!err) return;
  tasks_->Release();
  // A socket that cannot be read any more (closed meanwhile) fails as a read.
  logger::Error().Err(err).Msg("не удалось прочитать сообщение, пришедшее через websocket");
  (void)ws->Close();
  report_->Unavailable(stop_);
}

// A failed read ends this socket's chain with a report. A message that does not decode, such as
// one with direction 300, only causes feedback, and the socket is read on.
void WebEventListener::onRead(const std::shared_ptr<WSConnection>& ws,
                              std::expected<std::string, platform::Error> payload) {
  if (!payload) {
    logger::Error().Err(payload.error()).Msg("не удалось прочитать сообщение, пришедшее через websocket");
    report_->Unavailable(stop_);
    return;
  }
  auto event = types::DecodeControlDeviceEvent(*payload);
  if (!event) {
    logger::Error().Err(event.error()).Msg("Не удалось смаршраллить структуру сообщения, полученного через websocket");
    handOffFailed(ws);
    return;
  }
  // Waits, without a thread, until the interpreter takes the event; the
  // next message of this socket is read only then, so events keep their order.
  auto slot = std::make_shared<ControlDeviceEvent>(std::move(*event));
  // The first case sends the event, the second fires when the listener ends. The shared slot keeps
  // the event alive for as long as the send may read it.
  if (tasks_->Select({platform::SelectCase{basic_.DeviceEvents.core(), true, slot.get()},
                      platform::RecvCase(ended_.Done())},
                     [this, ws, slot](platform::SelectResult r) {
                       // Index 0 alone is not enough: the send case can also complete because the
                       // queue was closed, and then the event was not delivered.
                       if (r.index == 0 && r.status == platform::ChanStatus::kOk) {
                         readNext(ws);
                         return;
                       }
                       logger::Error()
                           .Err(platform::Error::New("слушатель событий завершён: событие не передано в интерпретатор"))
                           .Msg("Не удалось передать событие в интерпретатор");
                       handOffFailed(ws);
                     })) {
    (void)ws->Close();  // destroyed meanwhile
  }
}

// A message that did not reach the interpreter: the page is told on the
// servo's feedback, then the socket is read on.
void WebEventListener::handOffFailed(const std::shared_ptr<WSConnection>& ws) {
  logger::Error().Err(platform::Error::New(std::string(kHandOffFailed))).Send();
  // Once the listener has ended nobody reads the record for this session.
  if (ended_.Err()) {
    // After a "DESTROY" the socket is already closed, so this read fails and ends the chain
    // through the usual report.
    readNext(ws);
    return;
  }
  auto record = std::make_shared<types::Feedback>();
  record->Error.TypeError = types::TypeError::ERROR_SERVODRIVE;
  record->Error.Text = std::string(kHandOffFailed);
  record->TypeMessage = std::string(types::type_message::User);
  record->SessionToken = sessionToken_;
  // The outcome does not matter: reading resumes whether the feedback was taken or the listener
  // ended. Until then the socket is not read, so a stream of bad messages cannot pile up records.
  if (tasks_->Select({platform::SelectCase{basic_.Feedback.core(), true, record.get()},
                      platform::RecvCase(ended_.Done())},
                     [this, ws, record](platform::SelectResult) { readNext(ws); })) {
    (void)ws->Close();  // destroyed meanwhile
  }
}

// The blocking counterpart of onRead for a caller that already has the payload. Failures go back
// to the caller as errors and no feedback is sent to the page.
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

// Closes a copy of the list, so no lock is held during Close. One failure does not stop the others
// from being closed; the first error is the one returned. The sockets stay in the list, so the
// destructor closes them again after a "DESTROY".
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
