// The feedback writer of one component of a web session (a servo, the
// current sensor, the LED or the system events): once handed the browser's
// feedback socket it registers with the component's fan-out and writes every
// record it receives as one JSON text frame; a failed write is reported to
// the session reaper, "DESTROY" deregisters it, closes the socket and is
// answered with "SUCCESS".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

class FeedbackWebClient final : public contract::FeedbackClient {
 public:
  FeedbackWebClient(std::chrono::nanoseconds wsDeadline, std::string sessionToken);
  // Closes the socket, stops and joins its tasks.
  ~FeedbackWebClient() override;
  FeedbackWebClient(const FeedbackWebClient&) = delete;
  FeedbackWebClient& operator=(const FeedbackWebClient&) = delete;

  // Needs Feedback, ServiceMessage and ChanDispatcher; called once.
  platform::Error ListenFeedback(const FeedbackClientConfig& cfg) override;
  contract::Ended Done() const override { return ended_.Done(); }
  platform::Error Wake() override;
  bool RetireIfIdle(platform::Clock::time_point deadline) override;

  // Closes the network connection under the socket handed last (no closing
  // handshake); nothing happens when none was.
  platform::Error OnWSClose();

 private:
  // The writer's one task: control messages, and the records once a socket
  // is set.
  void run();
  platform::Error startTask();
  // Sends `m` to the fan-out while taking the records it may be handing over
  // meanwhile (when `registered`); false once the writer is destroyed.
  bool toFanout(types::ServiceMessage m, const std::shared_ptr<WSConnection>& ws, bool registered);
  // Writes `f` on `ws` (drops it without a socket); false when the write
  // failed.
  bool deliver(const std::shared_ptr<WSConnection>& ws, const types::SharedFeedback& f);
  platform::Error sendToClient(WSConnection& ws, const types::SharedFeedback& f);
  void sendWSUnavailable();
  void closeSession();

  const std::chrono::nanoseconds wsDeadline_;
  const std::string sessionToken_;
  FeedbackClientConfig cfg_;
  std::mutex wsMu_;
  std::shared_ptr<WSConnection> feedbackWS_;  // guarded by wsMu_
  const platform::Context stop_ = platform::WithCancel(platform::Context::Background());
  // Cancelled once the writer is closed ("DESTROY" or destruction).
  const platform::Context closed_ = platform::WithCancel(stop_);
  // Cancelled once the task has ended.
  const platform::Context ended_ = platform::WithCancel(platform::Context::Background());
  contract::TaskStart start_;
  std::thread task_;  // set once by start_
  std::shared_ptr<contract::SessionReport> report_;
};

std::shared_ptr<FeedbackWebClient> NewFeedbackWebClient(std::chrono::nanoseconds wsDeadline, std::string sessionToken);

}  // namespace gripton_remote_control::models::rcm::session::feedback_client
