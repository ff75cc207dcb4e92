/*
 * Turns a session's first dead-socket notice into either a token in a mutex-guarded set plus a
 * wake-up, or a message sent straight to the reaper.
 */
#include "gripton_remote_control/models/rcm/session/contract/session_report.h"

namespace gripton_remote_control::models::rcm::session::contract {

void DeadSocketInbox::Report(const std::string& token) {
  {
    std::lock_guard lk(mu_);
    // Stored before the wake-up is sent, so a reaper it wakes finds the token.
    tokens_.insert(token);
  }
  // One pending wake-up is enough: the reaper takes every token at once.
  (void)wake_.TrySend(std::monostate{});
}

std::vector<std::string> DeadSocketInbox::Take() {
  // Can return nothing: an earlier call may have taken the token whose wake-up is still pending.
  std::lock_guard lk(mu_);
  std::vector<std::string> out(tokens_.begin(), tokens_.end());
  tokens_.clear();
  return out;
}

SessionReport::SessionReport(std::shared_ptr<DeadSocketInbox> inbox, platform::Chan<types::ServiceMessage> reaper,
                             std::string sessionToken)
    : inbox_(std::move(inbox)), reaper_(std::move(reaper)), token_(std::move(sessionToken)) {}

void SessionReport::Unavailable(const platform::Context& giveUp) {
  // The atomic exchange lets one of several concurrent workers through; the flag stays set even if
  // the send below gives up.
  if (reported_.exchange(true)) return;
  if (inbox_) {
    inbox_->Report(token_);
    return;
  }
  types::ServiceMessage m;
  m.Body.Signal = std::string(types::signal::ERR_WS_UNAVAILABLE);
  m.Body.SessionToken = token_;
  (void)reaper_.Send(std::move(m), giveUp);
}

}  // namespace gripton_remote_control::models::rcm::session::contract
