/*
 * Gives each opened session a deadline for its first socket and reports those that miss it. Opened
 * records a deadline and Attached removes it, while one background task sleeps until the nearest
 * deadline and sends ERR_WS_UNAVAILABLE for expired tokens to the reaper queue. The mutex guards
 * the deadlines and the stop flag.
 */
#include "gripton_remote_control/models/rcm/manager/session_attach_watch.h"

#include <vector>

#include "gripton_remote_control/logger/logger.h"

namespace gripton_remote_control::models::rcm {

SessionAttachWatch::SessionAttachWatch(platform::Chan<types::ServiceMessage> reaper,
                                       std::chrono::steady_clock::duration timeout)
    : reaper_(std::move(reaper)), timeout_(timeout), task_([this] { run(); }) {}

// The flag and notify wake a sleeping task, and Cancel releases one blocked in Send; join needs
// both.
SessionAttachWatch::~SessionAttachWatch() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  stop_.Cancel();
  task_.join();
}

void SessionAttachWatch::Opened(const std::string& token) {
  {
    std::lock_guard lk(mu_);
    // Opening the same token again restarts its deadline.
    due_[token] = std::chrono::steady_clock::now() + timeout_;
  }
  cv_.notify_all();
}

void SessionAttachWatch::Attached(const std::string& token) {
  std::lock_guard lk(mu_);
  due_.erase(token);
}

size_t SessionAttachWatch::Pending() {
  std::lock_guard lk(mu_);
  return due_.size();
}

void SessionAttachWatch::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_) return;
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto next = due_.begin()->second;
    for (const auto& [_, at] : due_) next = std::min(next, at);
    if (std::chrono::steady_clock::now() < next) {
      cv_.wait_until(lk, next);
      // Deadlines may have changed during the wait, so everything is evaluated again.
      continue;
    }
    std::vector<std::string> expired;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second <= now) {
        expired.push_back(it->first);
        it = due_.erase(it);
      } else {
        ++it;
      }
    }
    // Sending may block on a full queue, so the lock is released to keep Opened and Attached
    // responsive.
    lk.unlock();
    for (const auto& token : expired) {
      logger::Info().Msg("Сессия закрыта: ни одно websocket-соединение не открыто вовремя");
      types::ServiceMessage m;
      m.Body.Signal = std::string(types::signal::ERR_WS_UNAVAILABLE);
      m.Body.SessionToken = token;
      if (reaper_.Send(std::move(m), stop_) != platform::ChanStatus::kOk) return;
    }
    lk.lock();
  }
}

}  // namespace gripton_remote_control::models::rcm
