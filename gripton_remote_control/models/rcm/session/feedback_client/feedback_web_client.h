// The feedback writer of one component of a web session (a servo, the
// current sensor, the LED or the system events): once handed the browser's
// feedback socket it registers with the component's fan-out and writes every
// record it receives as one JSON text frame; a failed write is reported to
// the session reaper, "DESTROY" deregisters it, closes the socket and is
// answered with "SUCCESS".
//
// A writer has no thread of its own. Its two queues are served by handlers
// (platform::RecvChan::Handle): a record handed over by the fan-out is only
// queued, and starts a write when none is in flight; the writes run on the
// sockets' shared I/O pool, one at a time per writer. Control messages run in
// their order as work on a small pool shared by all writers, since they wait
// for the fan-out and the reaper.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "gripton_remote_control/models/rcm/session/contract/contract.h"
#include "gripton_remote_control/models/rcm/types/ws_connection.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::session::feedback_client {

using contract::FeedbackClientConfig;
using types::Feedback;
using types::ServiceMessage;
using types::WSConnection;

// The wire form of one record: compact JSON with all 17 keys. Never fails on
// text that is not UTF-8 (it is replaced).
std::expected<std::string, platform::Error> EncodeFeedback(const Feedback& f);

// Records a writer keeps while its socket is behind; beyond it the oldest
// waiting record is dropped, so a slow viewer catches up with the newest.
inline constexpr std::size_t kMaxPendingRecords = 64;

// How long a registration or deregistration may wait for the fan-out.
inline constexpr std::chrono::seconds kFanoutHandOffBound{5};

class FeedbackWebClient final : public contract::FeedbackClient {
 public:
  FeedbackWebClient(std::chrono::nanoseconds wsDeadline, std::string sessionToken);
  // Stops taking records and control messages, closes the socket and waits
  // (bounded by the write deadline) for the write and the control work in
  // progress.
  ~FeedbackWebClient() override;
  FeedbackWebClient(const FeedbackWebClient&) = delete;
  FeedbackWebClient& operator=(const FeedbackWebClient&) = delete;

  // Needs Feedback, ServiceMessage and ChanDispatcher; called once.
  platform::Error ListenFeedback(const FeedbackClientConfig& cfg) override;
  contract::Ended Done() const override;
  platform::Error Wake() override;
  bool RetireIfIdle(platform::Clock::time_point deadline) override;

  // Closes the network connection under the socket handed last (no closing
  // handshake); nothing happens when none was.
  platform::Error OnWSClose();

 private:
  struct Core;
  const std::shared_ptr<Core> core_;
};

std::shared_ptr<FeedbackWebClient> NewFeedbackWebClient(std::chrono::nanoseconds wsDeadline, std::string sessionToken);

}  // namespace gripton_remote_control::models::rcm::session::feedback_client
