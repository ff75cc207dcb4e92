// How a session's workers tell the reaper that a socket of the session has
// died: once per session, and without waiting. A failed write or read only
// notes the session in the reaper's inbox and wakes the reaper, so no worker
// ever needs a thread of its own to hand the report over, and a thousand
// failing writes of one session make one report.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "gripton_remote_control/models/rcm/types/service_message.h"
#include "platform/chan.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::session::contract {

// The reaper's second input: sessions reported dead since it last looked.
class DeadSocketInbox {
 public:
  // Notes `token` and wakes the reaper; never waits.
  void Report(const std::string& token);
  // Ready when something was reported since the last Take.
  platform::RecvChan<std::monostate> Wake() const { return wake_; }
  // The tokens reported since the last call, each once.
  std::vector<std::string> Take();

 private:
  std::mutex mu_;
  std::set<std::string> tokens_;  // guarded by mu_
  const platform::Chan<std::monostate> wake_{1};
};

// One per session, shared by its workers.
class SessionReport {
 public:
  // Without an inbox the report is a plain "ERR_WS_UNAVAILABLE" sent on the
  // reaper's queue (and waits for it), still once.
  SessionReport(std::shared_ptr<DeadSocketInbox> inbox, platform::Chan<types::ServiceMessage> reaper,
                std::string sessionToken);

  // The first call of the session reports it; later calls do nothing.
  void Unavailable(const platform::Context& giveUp);

 private:
  const std::shared_ptr<DeadSocketInbox> inbox_;
  const platform::Chan<types::ServiceMessage> reaper_;
  const std::string token_;
  std::atomic<bool> reported_{false};
};

}  // namespace gripton_remote_control::models::rcm::session::contract
