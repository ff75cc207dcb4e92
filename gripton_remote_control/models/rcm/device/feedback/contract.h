// What every feedback fan-out implements, and the record it takes its queues
// from.
#pragma once

#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "gripton_remote_control/models/rcm/types/service_message.h"
#include "platform/chan.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm::device::feedback {

struct FeedbackDispatcherConfig {
  platform::RecvChan<types::Feedback> Feedback;
  platform::RecvChan<types::ServiceMessage> ServiceMessages;
  // Towards the over-current watcher; nil when the component has none.
  platform::Chan<types::Feedback> OutSensorEvents = platform::Chan<types::Feedback>::Nil();
  // Towards the servo watcher; nil when the component has none.
  platform::Chan<types::Feedback> ServoWatcherChan = platform::Chan<types::Feedback>::Nil();
  // Towards the PWM watcher; used by the system event notifier only.
  platform::Chan<types::Feedback> PwmEvents = platform::Chan<types::Feedback>::Nil();
};

class FeedbackDispatcher {
 public:
  virtual ~FeedbackDispatcher() = default;
  // Checks the queues it needs (an error and nothing started when one is
  // nil), otherwise starts the fan-out's task and returns at once. The object
  // owns the task: destroying it stops and joins the task.
  virtual platform::Error Run(const FeedbackDispatcherConfig& cfg) = 0;
};

}  // namespace gripton_remote_control::models::rcm::device::feedback
