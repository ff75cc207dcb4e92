// The fan-out of the system-events queue: every record goes to the
// registered system-feedback clients of the control sessions, and the two
// connection events also to the PWM watcher.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "gripton_remote_control/models/rcm/device/feedback/contract.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::device::feedback {

class SystemEventNotifier final : public FeedbackDispatcher {
 public:
  // A client that has not taken a record within `clientTimeout` has gone (its
  // session ended without deregistering, or its socket hangs): it is dropped,
  // so one dead client cannot hold up the system events of everyone else.
  static constexpr std::chrono::seconds kDefaultClientTimeout{10};

  explicit SystemEventNotifier(platform::Clock::duration clientTimeout = kDefaultClientTimeout);
  ~SystemEventNotifier() override;
  SystemEventNotifier(const SystemEventNotifier&) = delete;
  SystemEventNotifier& operator=(const SystemEventNotifier&) = delete;

  // Needs Feedback, ServiceMessages and PwmEvents. PwmEvents should hold one
  // record (capacity 1): the notifier keeps only the latest connection event
  // there and never waits for the PWM watcher, whose own hand-offs lead back
  // to this queue.
  platform::Error Run(const FeedbackDispatcherConfig& cfg) override;

 private:
  void run(const platform::Context& ctx);
  void toPwmWatcher(const types::Feedback& f, const platform::Context& ctx);
  // Hands `f` to one client; drops the client when it does not take it.
  void toClient(const std::string& token, const types::SharedFeedback& f, const platform::Context& ctx);
  // Sends an error record with `text` to every client.
  void feedback(const std::string& text, const platform::Context& ctx);

  const platform::Clock::duration clientTimeout_;
  platform::RecvChan<types::Feedback> systemEvents_;
  platform::RecvChan<types::ServiceMessage> serviceMessages_;
  platform::Chan<types::Feedback> pwmEvents_ = platform::Chan<types::Feedback>::Nil();
  // The task's own.
  std::map<std::string, platform::Chan<types::SharedFeedback>> sessionClients_;

  platform::Context ctx_;
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm::device::feedback
