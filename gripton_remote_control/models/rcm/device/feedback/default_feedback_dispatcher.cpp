/*
 * Runs one task that takes feedback records and service messages from two queues and passes each
 * record on to the registered writers. A record addressed to a user goes to the writer registered
 * under its session token. Any other goes to every writer, and device records with certain events
 * go to the watcher queues first. Service messages add, replace or remove writers, so the writer
 * table is touched by the task itself and needs no lock while it runs. Run must stop a previous
 * task before it resets that state, and the destructor stops the last one.
 */
#include "gripton_remote_control/models/rcm/device/feedback/default_feedback_dispatcher.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string_view>

#include "gripton_remote_control/logger/logger.h"

namespace gripton_remote_control::models::rcm::device::feedback {
namespace {

using platform::ChanStatus;
namespace ev = types::event;

// Device records whose event equals one of these words are also sent to OutSensorEvents when that
// queue is set.
constexpr std::array<std::string_view, 6> kSensorEvents{ev::CRITICAL_CURRENT_EXCESS, "CURRENT_EXCESS",
                                                        ev::NO_EXCESS,               ev::POWER_UNIT_DISABLED,
                                                        ev::POWER_UNIT_ENABLED,      ev::SENSOR_DISCONNECTED};
// The same for ServoWatcherChan: a device record with ev::ROTATE, for example, reaches this
// watcher as well as the writers.
constexpr std::array<std::string_view, 4> kServoEvents{ev::ANGLE_OUT_OF_RANGE, ev::BLOCK, ev::ROTATE, ev::STOP};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

DefaultFeedbackDispatcher::~DefaultFeedbackDispatcher() { stop(); }

// Cancelling has to come before the join, because the loop ends only on cancellation or a closed
// queue. Does nothing when no task was started or it was already joined.
void DefaultFeedbackDispatcher::stop() {
  if (task_.joinable()) {
    ctx_.Cancel();
    task_.join();
  }
}

platform::Error DefaultFeedbackDispatcher::Run(const FeedbackDispatcherConfig& cfg) {
  // Checked before stop(), so a call with a nil queue leaves a task that is already running, and
  // its writers, untouched.
  const char* missing = nullptr;
  if (cfg.Feedback.IsNil()) {
    missing = "входящий канал для получения сообщения обратной связи не инициализирован";
  } else if (cfg.ServiceMessages.IsNil()) {
    missing = "входящий канал для получения канала клиента обраной связи не инициализирован";
  }
  if (missing != nullptr) {
    auto err = platform::Error::New(missing);
    logger::Error().Err(err).Send();
    return err;
  }
  // The old task uses cfg_, clients_ and slow_ without a lock, so it must be joined before they
  // are replaced. Writers registered with the previous run are forgotten.
  stop();
  cfg_ = cfg;
  clients_.clear();
  slow_.clear();
  ctx_ = platform::WithCancel(platform::Context::Background());
  task_ = std::thread([this, ctx = ctx_] { run(ctx); });
  return nullptr;
}

void DefaultFeedbackDispatcher::run(const platform::Context& ctx) {
  for (;;) {
    std::optional<types::Feedback> f;
    std::optional<types::ServiceMessage> m;
    const auto s = platform::Select(platform::RecvCase(cfg_.Feedback, &f), platform::RecvCase(cfg_.ServiceMessages, &m),
                                    platform::RecvCase(ctx.Done()));
    // Indexes follow the order of the cases above: 0 is feedback, 1 is a service message, 2 is
    // cancellation.
    if (s.index == 2) return;
    if (s.status != ChanStatus::kOk) {
      // Nothing in the wiring closes these queues; tell the writers and end.
      const char* text = s.index == 1 ? "входящий канал для получения канала клиента обратной связи закрыт"
                                      : "исходящий канал диспетчера обратной связи для отправки сообщения уровня устройства закрыт";
      const auto err = platform::Error::New(text);
      logger::Error().Err(err).Send();
      logger::Info().Err(err).Str("feedback_error", err.Message()).Msg("Отправка сообщения обратной связи");
      types::Feedback record;
      record.Error.TypeError = types::TypeError::ERROR_SERVODRIVE;
      record.Error.Text = err.Message();
      record.TypeMessage = types::type_message::Device;
      logger::Info().Any("feedback", lmf_lib::helpers::json::Json(record)).Msg("Отправляем сформированный фидбек пользователю");
      toAllWriters(ctx, types::SharedFeedback(std::move(record)));
      return;
    }
    if (s.index == 1) onService(std::move(*m));
    else onFeedback(ctx, std::move(*f));
  }
}

void DefaultFeedbackDispatcher::onService(types::ServiceMessage m) {
  if (m.Body.Signal == types::signal::DESTROY) {
    clients_.erase(m.Body.SessionToken);
    slow_.erase(m.Body.SessionToken);
    return;
  }
  // Any signal but DESTROY registers the queue, replacing an earlier one under the same token.
  // Clearing the slow mark lets the new queue log its own first miss.
  slow_.erase(m.Body.SessionToken);
  clients_.insert_or_assign(m.Body.SessionToken, m.Body.Client);
}

void DefaultFeedbackDispatcher::onFeedback(const platform::Context& ctx, types::Feedback f) {
  if (f.TypeMessage == types::type_message::User) {
    if (!clients_.contains(f.SessionToken)) {
      logger::Error()
          .Err(platform::Error::New(
              "исходящий канал диспетчера обратной связи для отправки сообщения уровня пользователя закрыт"))
          .Send();
      return;
    }
    // Looked up before the move below, which gives away the record that holds the token.
    const auto it = clients_.find(f.SessionToken);
    toWriter(ctx, it, types::SharedFeedback(std::move(f)));
    return;
  }
  if (f.TypeMessage == types::type_message::Device) {
    // Watchers are served before the check for an empty writer table, so they get their events
    // even when nobody is connected.
    if (!cfg_.OutSensorEvents.IsNil() && oneOf(kSensorEvents, f.Event)) (void)cfg_.OutSensorEvents.Send(f, ctx);
    if (!cfg_.ServoWatcherChan.IsNil() && oneOf(kServoEvents, f.Event)) (void)cfg_.ServoWatcherChan.Send(f, ctx);
  }
  if (clients_.empty()) return;
  // One record for all the writers: each gets a reference, none a copy.
  toAllWriters(ctx, types::SharedFeedback(std::move(f)));
}

// Writers are served in turn, so the waits add up: two stuck writers can hold one record for up to
// twice writerBound_.
void DefaultFeedbackDispatcher::toAllWriters(const platform::Context& ctx, const types::SharedFeedback& f) {
  // A hand-off drops at most its own writer, so the next one stays valid.
  for (auto it = clients_.begin(); it != clients_.end();) {
    const auto next = std::next(it);
    toWriter(ctx, it, f);
    it = next;
  }
}

void DefaultFeedbackDispatcher::toWriter(const platform::Context& ctx, Clients::iterator it,
                                         const types::SharedFeedback& f) {
  if (it->second.IsNil()) {
    logger::Error()
        .Err(platform::Error::New("исходящий канал диспетчера обратной связи для отправки сообщения уровня устройства закрыт"))
        .Send();
    return;
  }
  // A writer waiting on its queue takes the record at once; otherwise it gets
  // the bound, and the fan-out's stop still ends the wait.
  ChanStatus s = it->second.TrySend(f);
  if (s == ChanStatus::kWouldBlock) {
    const auto r = platform::SelectUntil(platform::Clock::now() + writerBound_, platform::SendCase(it->second, f),
                                         platform::RecvCase(ctx.Done()));
    // Cancelled while waiting: the writer is not counted as slow, and the loop in run then sees
    // the same cancellation.
    if (r.index == 1) return;
    s = r.status;
  }
  const std::string& token = it->first;
  if (s == ChanStatus::kOk) {
    // Taking a record re-arms the message below: a writer that misses three records, takes one and
    // misses another is logged twice.
    if (!slow_.empty()) slow_.erase(token);
    return;
  }
  if (s == ChanStatus::kClosed) {
    // Session tokens are never logged.
    logger::Error().Msg("Клиент обратной связи закрыл канал и удалён из рассылки");
    // The token is a reference into the map entry, so it must be used before that entry is erased.
    slow_.erase(token);
    clients_.erase(it);
    return;
  }
  // Too slow: this record is not for it. Said once until it takes one again.
  if (slow_.insert(token).second) {
    logger::Error().Msg("Клиент обратной связи не принял сообщение вовремя, сообщение пропущено");
  }
}

}  // namespace gripton_remote_control::models::rcm::device::feedback
