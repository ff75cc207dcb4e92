// The workers of a control session, as the session factories start them and
// the socket endpoints hand them sockets: control listeners, servo-drive
// interpreters and feedback writers. Every session type builds from these.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "gripton_remote_control/models/rcm/session/contract/session_report.h"
#include "gripton_remote_control/models/rcm/types/commands.h"
#include "gripton_remote_control/models/rcm/types/control_device_event.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "gripton_remote_control/models/rcm/types/service_message.h"
#include "platform/chan.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm::session::contract {

template <class T>
using Chan = platform::Chan<T>;
using types::ControlDeviceEvent;

// Closed once a worker's control task has ended; nil (never ready) for a
// worker that never ends.
using Ended = platform::RecvChan<std::monostate>;

// ---- control listeners ----

struct ControlDeviceEventListenerConfig {
  // The listener's control queue: sockets handed to it, "DESTROY".
  platform::RecvChan<types::ServiceMessage> ServiceMessage;
  // To the servo's interpreter.
  Chan<ControlDeviceEvent> DeviceEvents = Chan<ControlDeviceEvent>::Nil();
  // The component's device feedback queue (its fan-out's input).
  Chan<types::Feedback> Feedback = Chan<types::Feedback>::Nil();
  // The session reaper's queue.
  Chan<types::ServiceMessage> SessionManager = Chan<types::ServiceMessage>::Nil();
  std::string SessionToken;
  // The session's dead-socket report; when absent the listener makes its own
  // on SessionManager.
  std::shared_ptr<SessionReport> Report;
};

class ControlDeviceEventListener {
 public:
  virtual ~ControlDeviceEventListener() = default;
  // Checks the queues (an error and nothing started when one is missing),
  // otherwise starts the listener's control task and returns at once. The
  // object owns its tasks: destroying it stops and joins them.
  virtual platform::Error Run(const ControlDeviceEventListenerConfig& cfg) = 0;
  // Closed once the control task has ended: a hand-off must not wait for it.
  virtual Ended Done() const { return {}; }
};

// ---- servo-drive interpreters ----

struct ControlDeviceEventInterpreterConfig {
  platform::RecvChan<ControlDeviceEvent> DeviceEvents;
  // The servo's command dispatcher queue.
  Chan<types::ServodriveCommand> Commands = Chan<types::ServodriveCommand>::Nil();
  // The servo's device feedback queue; required, nothing is sent on it.
  Chan<types::Feedback> Feedback = Chan<types::Feedback>::Nil();
  Chan<types::ServiceMessage> SessionManager = Chan<types::ServiceMessage>::Nil();
  // The interpreter's control queue ("DESTROY").
  platform::RecvChan<types::ServiceMessage> ServiceMessage;
  std::string SessionToken;
  // The servo's own token. Commands carry this and SessionToken, whatever
  // the event says: a page cannot act for another session or servo.
  std::string ServodriveToken;
};

class ControlDeviceEventInterpreter {
 public:
  virtual ~ControlDeviceEventInterpreter() = default;
  // As Run of the listeners.
  virtual platform::Error ListenControlDeviceEvents(const ControlDeviceEventInterpreterConfig& cfg) = 0;
  virtual Ended Done() const { return {}; }
};

// ---- feedback writers ----

struct FeedbackClientConfig {
  // The write time limit of one frame.
  std::chrono::nanoseconds WSDeadline{0};
  // The writer's own feedback queue, on which the fan-out delivers.
  Chan<types::Feedback> Feedback = Chan<types::Feedback>::Nil();
  // The writer's control queue: sockets handed to it, "DESTROY".
  platform::RecvChan<types::ServiceMessage> ServiceMessage;
  Chan<types::ServiceMessage> SessionManager = Chan<types::ServiceMessage>::Nil();
  // The control queue of the component's fan-out.
  Chan<types::ServiceMessage> ChanDispatcher = Chan<types::ServiceMessage>::Nil();
  std::string SessionToken;
  // As in the listener's start record.
  std::shared_ptr<SessionReport> Report;
};

class FeedbackClient {
 public:
  virtual ~FeedbackClient() = default;
  virtual platform::Error ListenFeedback(const FeedbackClientConfig& cfg) = 0;
  virtual Ended Done() const { return {}; }
};

}  // namespace gripton_remote_control::models::rcm::session::contract
