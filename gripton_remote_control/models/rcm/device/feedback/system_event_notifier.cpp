/*
 * Fans system events out to the session clients from a single task. The task selects between
 * cancellation, events and client registrations, so the client map is changed by one thread at a
 * time and needs no lock. A User record goes to the session it names, other records go to every
 * client, and device connection events are put in the PWM queue before that. Run must have joined
 * the previous task before it replaces the queues or clears the map.
 */
#include "gripton_remote_control/models/rcm/device/feedback/system_event_notifier.h"

#include <vector>

#include "gripton_remote_control/logger/logger.h"

namespace gripton_remote_control::models::rcm::device::feedback {

namespace log = gripton_remote_control::logger;
using platform::ChanStatus;

namespace {
constexpr const char* kNoClient =
    "исходящий канал диспетчера обратной связи для отправки системного сообщения уровня пользователя закрыт";
}  // namespace

SystemEventNotifier::SystemEventNotifier(platform::Clock::duration clientTimeout) : clientTimeout_(clientTimeout) {}

SystemEventNotifier::~SystemEventNotifier() {
  // Without a successful Run there is no task to stop, and the context was never made cancellable
  // here.
  if (task_.joinable()) {
    ctx_.Cancel();
    task_.join();
  }
}

platform::Error SystemEventNotifier::Run(const FeedbackDispatcherConfig& cfg) {
  // The chain picks the first missing queue in this order, so one error is reported even when
  // several are nil.
  const char* missing =
      cfg.Feedback.IsNil()          ? "входящий канал для получения сообщения системной обратной связи не инициализирован"
      : cfg.ServiceMessages.IsNil() ? "входящий канал для получения канала клиента системной обраной связи не инициализирован"
      : cfg.PwmEvents.IsNil()       ? "исходящий канал для отправки состояния устройства в PWMWatcher не инициализирован"
                                    : nullptr;
  // Checked before the running task is touched: a refused configuration leaves the earlier task
  // working with its old queues.
  if (missing != nullptr) {
    auto err = platform::Error::New(missing);
    log::Error().Err(err).Send();
    return err;
  }
  if (task_.joinable()) {
    ctx_.Cancel();
    task_.join();
  }
  systemEvents_ = cfg.Feedback;
  serviceMessages_ = cfg.ServiceMessages;
  pwmEvents_ = cfg.PwmEvents;
  sessionClients_.clear();
  // The old context may have been cancelled above and would end the new task at once, so each task
  // gets a fresh one.
  ctx_ = platform::WithCancel(platform::Context::Background());
  task_ = std::thread([this, ctx = ctx_] { run(ctx); });
  return {};
}

void SystemEventNotifier::toPwmWatcher(const types::Feedback& f, const platform::Context& ctx) {
  // A queue without capacity has nothing stored that could be dropped, so the event waits for the
  // reader or for cancellation.
  if (pwmEvents_.Cap() == 0) {
    pwmEvents_.Send(f, ctx);
    return;
  }
  // Keep only the latest events: the oldest one the watcher has not taken yet
  // makes room. Connections and disconnections alternate, so with room for
  // two the one dropped never stands between a disconnection and the
  // connection after it.
  for (int i = 0; i < 2; ++i) {
    if (pwmEvents_.TrySend(f) == ChanStatus::kOk) return;
    pwmEvents_.TryRecv();
  }
  // Reached only when both tries found no room; from here the send waits until there is some or
  // the context ends.
  pwmEvents_.Send(f, ctx);
}

void SystemEventNotifier::toClient(const std::string& token, const types::SharedFeedback& f,
                                   const platform::Context& ctx) {
  auto it = sessionClients_.find(token);
  if (it == sessionClients_.end()) return;
  if (it->second.IsNil()) {
    log::Error().Str("session_token", token).Msg(kNoClient);
    return;
  }
  platform::RecvCase done(ctx.Done());
  platform::SendCase send(it->second, f);
  // Index 0 is cancellation and index 1 the send. What is left after the next check is a timeout
  // or a closed channel, and both drop the client.
  const auto r = platform::SelectUntil(platform::Clock::now() + clientTimeout_, done, send);
  if (r.index == 0 || (r.index == 1 && r.status == ChanStatus::kOk)) return;
  const ChanStatus st = r.status;
  log::Error()
      .Str("session_token", token)
      .Str("status", platform::ToString(st))
      .Msg("Клиент системной обратной связи не принимает сообщения, клиент удален");
  sessionClients_.erase(it);
}

void SystemEventNotifier::feedback(const std::string& text, const platform::Context& ctx) {
  types::Feedback f;
  f.Error.TypeError = types::TypeError::ERROR_SERVODRIVE;
  f.Error.Text = text;
  f.TypeMessage = types::type_message::Device;
  const types::SharedFeedback record(std::move(f));
  std::vector<std::string> tokens;
  // The tokens are copied first because toClient may erase a client, which would invalidate an
  // iterator over the map.
  for (const auto& [token, _] : sessionClients_) tokens.push_back(token);
  for (const auto& token : tokens) toClient(token, record, ctx);
}

void SystemEventNotifier::run(const platform::Context& ctx) {
  for (;;) {
    std::optional<types::Feedback> event;
    std::optional<types::ServiceMessage> message;
    platform::RecvCase done(ctx.Done());
    platform::RecvCase events(systemEvents_, &event);
    platform::RecvCase messages(serviceMessages_, &message);
    const auto r = platform::Select(done, events, messages);
    if (r.index == 0) return;
    // Either input closing ends the task; the clients are told why before it returns.
    if (r.status == ChanStatus::kClosed) {
      const char* text = r.index == 1 ? "входящий канал для получения сообщения системной обратной связи закрыт"
                                      : "входящий канал для получения канала клиента системной обратной связи закрыт";
      log::Error().Msg(text);
      feedback(text, ctx);
      return;
    }
    if (message) {
      const auto& body = message->Body;
      if (body.Signal == types::signal::DESTROY) {
        sessionClients_.erase(body.SessionToken);
      } else {
        // Any signal other than DESTROY registers the client, and a second registration for a
        // token replaces the first.
        sessionClients_[body.SessionToken] = body.Client;
      }
      continue;
    }
    if (!event) continue;
    if (event->TypeMessage == types::type_message::User) {
      if (!sessionClients_.contains(event->SessionToken)) {
        log::Error().Str("session_token", event->SessionToken).Msg(kNoClient);
        continue;
      }
      // Copied out because the record is moved from in the next call, and the token has to outlive
      // that.
      const std::string token = event->SessionToken;
      toClient(token, types::SharedFeedback(std::move(*event)), ctx);
      continue;
    }
    if (event->TypeMessage == types::type_message::Device &&
        (event->Event == types::event::DEVICE_CONNECT || event->Event == types::event::DEVICE_DISCONNECT)) {
      toPwmWatcher(*event, ctx);
    }
    // Tested after the PWM hand-off, so a connection event reaches that queue even when no session
    // is registered.
    if (sessionClients_.empty()) continue;
    // One record for all the writers: each gets a reference, none a copy.
    const types::SharedFeedback record(std::move(*event));
    std::vector<std::string> tokens;
    tokens.reserve(sessionClients_.size());
    for (const auto& [token, _] : sessionClients_) tokens.push_back(token);
    // Clients are served one after another in token order, so their waits add up: two silent
    // clients at 10 s each delay a third by 20 s, once, since both are then dropped.
    for (const auto& token : tokens) toClient(token, record, ctx);
  }
}

}  // namespace gripton_remote_control::models::rcm::device::feedback
