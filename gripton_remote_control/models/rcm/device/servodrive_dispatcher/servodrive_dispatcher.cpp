/*
 * Limits how many servos rotate at once and passes commands on to the servos' executor queues.
 * Rotations wait in one queue in order of arrival: the first places, up to the limit, are
 * admitted, and a stop lets the next one move up. One mutex covers the queue and each hand-off, so
 * commands for an executor keep their order. A command not taken within the bound goes to that
 * executor's outbox, from which a courier thread delivers it while the caller waits outside the
 * lock.
 */
#include "gripton_remote_control/models/rcm/device/servodrive_dispatcher/servodrive_dispatcher.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/logger/logger.h"

namespace gripton_remote_control::models::rcm::device::servodrive_dispatcher {

namespace log = gripton_remote_control::logger;
namespace cmd = types::servodrive_command;
using platform::ChanStatus;
using types::ServodriveCommand;

const platform::Error& ErrRotationLimit() {
  static const platform::Error e = platform::Error::New("Превышено ограничение одновременной работы сервоприводов");
  return e;
}

const platform::Error& ErrExecutorQueueClosed() {
  static const platform::Error e = platform::Error::New("исходящий канал диспетчера закрыт");
  return e;
}

int64_t ServodriveDispatcher::Normalize(int64_t limit) {
  if (limit >= 0) return limit;
  // A negative limit would refuse every rotation and make the promotion rule
  // address a place before the first one.
  log::Warn()
      .Int("limit", limit)
      .Msg("Отрицательное ограничение одновременной работы сервоприводов, ограничение снято (0)");
  return 0;
}

ServodriveDispatcher::ServodriveDispatcher(int64_t limit, platform::Clock::duration handOffBound)
    : bound_(handOffBound), stop_(platform::WithCancel(platform::Context::Background())), limit_(Normalize(limit)) {}

// Closing the Delivered channels wakes callers that still wait for a late command; they get the
// closed-queue error. The courier is joined without the mutex because it must lock it once more
// before it can return.
ServodriveDispatcher::~ServodriveDispatcher() {
  std::thread courier;
  {
    std::lock_guard lk(mx_);
    stopping_ = true;
    for (auto& [_, box] : outboxes_) {
      for (auto& late : box->Pending) late.Delivered.Close();
    }
    courier.swap(courier_);
  }
  stop_.Cancel();
  if (courier.joinable()) courier.join();
}

// Must be called with mx_ held, and may keep it for up to bound_. The result says "closed" when
// nothing will be delivered, carries a channel to wait on when the caller's own command is late,
// and is empty otherwise.
ServodriveDispatcher::HandOff ServodriveDispatcher::handOffLocked(std::unique_lock<std::mutex>&,
                                                                  const ExecutorQueue& ex, ServodriveCommand c,
                                                                  bool own) {
  HandOff r;
  if (ex.IsNil() || stopping_) {
    r.closed = true;
    return r;
  }
  auto it = outboxes_.find(ex.core());
  // When older commands still wait for this executor, a direct send would overtake them, so the
  // new one joins the outbox.
  const bool behind = it != outboxes_.end() && !it->second->Pending.empty();
  if (!behind) {
    switch (ex.SendFor(c, bound_)) {
      case ChanStatus::kOk:
        return r;
      case ChanStatus::kTimedOut:
        break;
      default:
        log::Error().Str("servodrive_token", c.ServodriveToken).Str("command_type", c.CommandType)
            .Msg("исходящий канал диспетчера закрыт");
        r.closed = true;
        return r;
    }
    log::Warn().Str("servodrive_token", c.ServodriveToken).Str("command_type", c.CommandType)
        .Msg("Исполнитель сервопривода не принял команду вовремя, команда будет передана позже");
  }
  // One outbox per underlying channel, made at the first late command and not erased afterwards,
  // which keeps the courier's raw pointers valid while it runs unlocked.
  if (it == outboxes_.end()) {
    auto box = std::make_unique<Outbox>();
    box->Ex = ex;
    it = outboxes_.emplace(ex.core(), std::move(box)).first;
  }
  Outbox* box = it->second.get();
  Late late{std::move(c)};
  if (own) {
    // Room for one lets the courier leave its notice without waiting, even if the caller has given
    // up by then.
    late.Delivered = platform::Chan<std::monostate>(1);
    r.late = late.Delivered;
  }
  // Only a new front changes what the courier has to offer; a command behind another one needs no
  // wake-up.
  const bool first = box->Pending.empty();
  box->Pending.push_back(std::move(late));
  if (!courier_.joinable()) {
    try {
      courier_ = std::thread([this] { courier(); });
    } catch (const std::system_error&) {
      // No courier now: the command waits in its outbox and the next late
      // hand-off tries again; this caller is told it was not delivered.
      log::Error().Str("servodrive_token", box->Pending.back().Command.ServodriveToken)
          .Msg("не удалось запустить поток доставки команд");
      box->Pending.pop_back();
      r.late = platform::Chan<std::monostate>::Nil();
      r.closed = own;
      return r;
    }
  } else if (first) {
    (void)wake_.TrySend(std::monostate{});
  }
  return r;
}

// Delivers late commands until the dispatcher stops. Each round collects the fronts under the
// lock, waits unlocked, then locks again to remove the one that was settled.
void ServodriveDispatcher::courier() {
  std::unique_lock lk(mx_);
  for (;;) {
    if (stopping_) return;
    // One send case per executor with a late command (its front), so each
    // is delivered as soon as its executor takes it, whatever the others do.
    std::vector<Outbox*> boxes;
    std::vector<platform::SendCase<ServodriveCommand>> sends;
    for (auto& [_, box] : outboxes_) {
      if (box->Pending.empty()) continue;
      boxes.push_back(box.get());
      sends.emplace_back(box->Ex, box->Pending.front().Command);
    }
    lk.unlock();
    std::vector<platform::SelectCase> cases(sends.begin(), sends.end());
    platform::RecvCase woken(wake_);
    platform::RecvCase stopped(stop_.Done());
    cases.push_back(woken);
    cases.push_back(stopped);
    const platform::SelectResult res = platform::Select(cases);
    lk.lock();
    // The cases are the sends, then the wake-up, then the stop: with two boxes, 0 and 1 are sends,
    // 2 is the wake-up and 3 the stop.
    if (stopping_ || res.index == static_cast<int>(cases.size()) - 1) return;
    if (res.index == static_cast<int>(boxes.size())) continue;  // a new front: look again
    Outbox* box = boxes[static_cast<std::size_t>(res.index)];
    const ChanStatus st = res.status;
    if (st != ChanStatus::kOk) {
      const ServodriveCommand& c = box->Pending.front().Command;
      log::Error().Str("servodrive_token", c.ServodriveToken).Str("command_type", c.CommandType)
          .Msg("исходящий канал диспетчера закрыт");
    }
    // Still the command that was offered: new ones join at the back, and this thread alone removes
    // fronts. On a closed queue it is dropped as well.
    Late done = std::move(box->Pending.front());
    box->Pending.pop_front();
    if (!done.Delivered.IsNil()) {
      if (st == ChanStatus::kOk) {
        done.Delivered.TrySend(std::monostate{});
      } else {
        // A closed channel instead of a notice is how the waiting caller learns of the failure.
        done.Delivered.Close();
      }
    }
  }
}

// Decides by command type whether a command is passed on, queued or dropped. The caller's own
// command determines the result; failures in handing over a promoted rotation are not returned.
platform::Error ServodriveDispatcher::AllowCommands(const ExecutorQueue& ex, ServodriveCommand c,
                                                    const platform::Context& ctx) {
  std::unique_lock lk(mx_);
  HandOff own;
  const std::string& type = c.CommandType;
  if (type == cmd::STOP || type == cmd::BLOCK || type == cmd::SWITCH_OFF) {
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const item& e) { return e.Command.ServodriveToken == c.ServodriveToken; });
    if (it != queue_.end()) queue_.erase(it);
    // The rotation that moved up into the last admitted place starts (or, if
    // it was admitted already, is handed over again).
    if (limit_ > 0 && static_cast<int64_t>(queue_.size()) >= limit_) {
      // With limit 2 and A, B, C queued, stopping A leaves B, C, and C at index 1 is started.
      const item& promoted = queue_[static_cast<std::size_t>(limit_ - 1)];
      handOffLocked(lk, promoted.Ex, promoted.Command, false);
    }
    own = handOffLocked(lk, ex, std::move(c), true);
  } else if (type == cmd::ROTATE) {
    if (limit_ == 0) {
      own = handOffLocked(lk, ex, std::move(c), true);
    } else {
      auto it = std::find_if(queue_.begin(), queue_.end(),
                             [&](const item& e) { return e.Command.ServodriveToken == c.ServodriveToken; });
      // A servo holds one place at most; a repeated ROTATE finds its entry and does not queue
      // again.
      if (it == queue_.end()) {
        queue_.push_back(item{c, ex});
        it = queue_.end() - 1;
      }
      // Places count from 0, so with limit 2 the third servo gets this error. Its rotation stays
      // queued all the same and starts once it moves up.
      if (it - queue_.begin() >= limit_) return ErrRotationLimit();
      own = handOffLocked(lk, ex, std::move(c), true);
    }
  } else if (type == cmd::MIN_STEP) {
    // A step would let a servo move while a rotation waits for its turn.
    if (static_cast<int64_t>(queue_.size()) > limit_) return {};
    // Without a limit the queue is empty, so 0 > 0 is false and the step passes. A step held back
    // above is dropped, and the caller sees no error.
    own = handOffLocked(lk, ex, std::move(c), true);
  } else {
    own = handOffLocked(lk, ex, std::move(c), true);
  }
  // Released before the wait below, so one slow executor does not hold up callers for other
  // servos.
  lk.unlock();

  if (own.closed) return ErrExecutorQueueClosed();
  if (!own.late.IsNil()) {
    auto r = own.late.Recv(ctx);
    // Cancelling ends only the wait; the command stays in its outbox and may still be delivered.
    if (r.status == ChanStatus::kCanceled) return ctx.Err();
    if (r.status == ChanStatus::kClosed) return ErrExecutorQueueClosed();
  }
  return {};
}

// Applies a new limit to the rotations already queued. Going from 1 to 2 with A, B, C queued, A
// and B are handed their rotation and C gets a STOP but keeps its place.
void ServodriveDispatcher::SetLimit(int64_t limit) {
  limit = Normalize(limit);
  std::unique_lock lk(mx_);
  limit_ = limit;
  if (limit_ == 0) {
    for (const item& e : queue_) handOffLocked(lk, e.Ex, e.Command, false);
    // Without a limit rotations are not tracked, so after all of them are started no entry may
    // remain.
    queue_.clear();
    return;
  }
  const std::size_t admitted = std::min(queue_.size(), static_cast<std::size_t>(limit_));
  for (std::size_t i = 0; i < admitted; ++i) handOffLocked(lk, queue_[i].Ex, queue_[i].Command, false);
  for (std::size_t i = admitted; i < queue_.size(); ++i) {
    const ServodriveCommand& w = queue_[i].Command;
    ServodriveCommand stop;
    stop.ServodriveToken = w.ServodriveToken;
    stop.SessionToken = w.SessionToken;
    stop.CommandType = cmd::STOP;
    stop.Direction = w.Direction;
    stop.SpeedPercent = w.SpeedPercent;
    stop.IsEmergencyShutdown = false;
    // Handed over directly, because a STOP through AllowCommands would remove the waiting entry
    // and would need the mutex held here.
    handOffLocked(lk, queue_[i].Ex, std::move(stop), false);
  }
}

int64_t ServodriveDispatcher::Limit() const {
  std::lock_guard lk(mx_);
  return limit_;
}

// A copy taken under the lock: admitted servos come first, then the waiting ones in order.
std::vector<std::string> ServodriveDispatcher::Queue() const {
  std::lock_guard lk(mx_);
  std::vector<std::string> out;
  out.reserve(queue_.size());
  for (const item& e : queue_) out.push_back(e.Command.ServodriveToken);
  return out;
}

// The configured limit is read at the first call only; later changes go through SetLimit.
ServodriveDispatcher& GetServodriveDispatcher() {
  // Made once, also when several first uses meet; it lives as long as the
  // process and its couriers are joined at exit.
  static ServodriveDispatcher instance(app_context::GetContext().GetSettings().ServoDriveLimit);
  return instance;
}

}  // namespace gripton_remote_control::models::rcm::device::servodrive_dispatcher
