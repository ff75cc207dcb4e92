// The workers of a control session, as the session factories start them and
// the socket endpoints hand them sockets: control listeners, servo-drive
// interpreters and feedback writers. Every session type builds from these.
#pragma once

#include <chrono>
#include <mutex>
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

// What every session worker offers for a lazy start. A worker started with
// Lazy checks its queues at once but starts its task only when it is first
// needed: the socket endpoint wakes it before handing it a socket. A session
// whose browser never connects, or connects only some sockets, costs no
// thread for the workers it never used; when such a session ends, the
// destroy task retires the idle workers itself.
class Worker {
 public:
  virtual ~Worker() = default;
  // Starts the task if it has not started; an error when it cannot be
  // started now or the worker has been retired. A no-op for an eager worker.
  virtual platform::Error Wake() { return {}; }
  // For a worker whose task never started: does on the caller's thread what
  // the task would do on "DESTROY" without waiting on any queue, marks the
  // worker ended and returns true; the caller then answers "SUCCESS" for it.
  // False when the task runs (a worker whose "DESTROY" must wait on a queue
  // starts its task here): it answers "DESTROY" itself.
  virtual bool RetireIfIdle(platform::Clock::time_point /*deadline*/) { return false; }
};

// What Wake() of a retired worker returns.
inline const platform::Error& ErrWorkerRetired() {
  static const platform::Error e = platform::Error::New("воркер сессии завершён");
  return e;
}

// The start of a worker's one task, eager or on its first Wake().
class TaskStart {
 public:
  // Calls `start` (which starts the task) unless it has already started or
  // the worker has been retired.
  template <class F>
  platform::Error Start(F&& start) {
    std::lock_guard lk(mu_);
    if (state_ == State::kStarted) return {};
    if (state_ == State::kRetired) return ErrWorkerRetired();
    if (auto err = start()) return err;
    state_ = State::kStarted;
    return {};
  }
  // True, and no start from now on, when the task never started.
  bool RetireIfIdle() {
    std::lock_guard lk(mu_);
    if (state_ != State::kIdle) return false;
    state_ = State::kRetired;
    return true;
  }

 private:
  enum class State { kIdle, kStarted, kRetired };
  std::mutex mu_;
  State state_ = State::kIdle;  // guarded by mu_
};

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
  // The task starts on the first Wake() rather than at Run (see Worker).
  bool Lazy = false;
};

class ControlDeviceEventListener : public Worker {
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
  bool Lazy = false;
};

class ControlDeviceEventInterpreter : public Worker {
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
  Chan<types::SharedFeedback> Feedback = Chan<types::SharedFeedback>::Nil();
  // The writer's control queue: sockets handed to it, "DESTROY".
  platform::RecvChan<types::ServiceMessage> ServiceMessage;
  Chan<types::ServiceMessage> SessionManager = Chan<types::ServiceMessage>::Nil();
  // The control queue of the component's fan-out.
  Chan<types::ServiceMessage> ChanDispatcher = Chan<types::ServiceMessage>::Nil();
  std::string SessionToken;
  // As in the listener's start record.
  std::shared_ptr<SessionReport> Report;
  bool Lazy = false;
};

class FeedbackClient : public Worker {
 public:
  virtual ~FeedbackClient() = default;
  virtual platform::Error ListenFeedback(const FeedbackClientConfig& cfg) = 0;
  virtual Ended Done() const { return {}; }
};

}  // namespace gripton_remote_control::models::rcm::session::contract
