// The control listener of one servo of a web session: reads the JSON control
// events of the control sockets handed to it and passes them to the servo's
// interpreter; reports a failed socket to the session reaper and answers
// "DESTROY" with "SUCCESS". BasicListener is the frame the gamepad listeners
// share.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gripton_remote_control/models/rcm/session/contract/contract.h"
#include "gripton_remote_control/models/rcm/session/contract/worker_tasks.h"
#include "gripton_remote_control/models/rcm/types/ws_connection.h"
#include "platform/async_chan.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::session::listener {

using contract::ControlDeviceEventListenerConfig;
using types::ControlDeviceEvent;
using types::ServiceMessage;
using types::WSConnection;

// The largest control message read from a socket: an event is under 300
// bytes, so anything near this is no event.
inline constexpr size_t kControlMessageLimit = 64 * 1024;

// The queues of a listener's start record.
struct BasicListener {
  platform::RecvChan<ServiceMessage> ServiceMessages;
  platform::Chan<ControlDeviceEvent> DeviceEvents = platform::Chan<ControlDeviceEvent>::Nil();
  platform::Chan<types::Feedback> Feedback = platform::Chan<types::Feedback>::Nil();
  platform::Chan<ServiceMessage> SessionManager = platform::Chan<ServiceMessage>::Nil();

  static BasicListener From(const ControlDeviceEventListenerConfig& cfg) {
    return {cfg.ServiceMessage, cfg.DeviceEvents, cfg.Feedback, cfg.SessionManager};
  }

  // Hands `e` to the interpreter, waiting until it takes it; gives up with an
  // error once `giveUp` is done (the listener has ended or is destroyed).
  platform::Error SendEventToInterpreter(const ControlDeviceEvent& e, const platform::Context& giveUp) const;
};

class WebEventListener final : public contract::ControlDeviceEventListener {
 public:
  explicit WebEventListener(std::string sessionToken);
  // Closes every socket handed to it, stops its tasks and waits for a
  // callback of them that runs.
  ~WebEventListener() override;
  WebEventListener(const WebEventListener&) = delete;
  WebEventListener& operator=(const WebEventListener&) = delete;

  // Needs ServiceMessage, DeviceEvents, SessionManager and Feedback; called
  // once.
  platform::Error Run(const ControlDeviceEventListenerConfig& cfg) override;
  contract::Ended Done() const override { return ended_.Done(); }
  platform::Error Wake() override;
  bool RetireIfIdle(platform::Clock::time_point deadline) override;

  // Decodes one message and hands the event to the interpreter.
  platform::Error OnWSMessage(std::string_view payload);
  // Closes the network connection under every socket handed so far (no
  // closing handshake); nothing happens when none was.
  platform::Error OnWSClose();
  // Starts reading `ws`; a read that cannot be started closes the socket
  // and reports it dead, as a failed read would.
  void SetupWSListeners(std::shared_ptr<WSConnection> ws);

 private:
  // The control task and the readers are callbacks on the shared session
  // pool (tasks_), one step waiting at a time each: no thread of their own.
  platform::Error startTask();
  void receiveControl();
  void onControl(platform::SelectResult r);
  void readNext(const std::shared_ptr<WSConnection>& ws);
  void onRead(const std::shared_ptr<WSConnection>& ws, std::expected<std::string, platform::Error> payload);
  void handOffFailed(const std::shared_ptr<WSConnection>& ws);
  void end() { ended_.Cancel(); }

  const std::string sessionToken_;
  BasicListener basic_;
  std::shared_ptr<contract::SessionReport> report_;
  // The control task's own: the socket handed last.
  std::shared_ptr<WSConnection> controlWS_;
  std::mutex socketsMu_;
  std::vector<std::shared_ptr<WSConnection>> sockets_;  // every socket handed; guarded by socketsMu_
  // Cancelled by the destructor: every wait gives up.
  const platform::Context stop_ = platform::WithCancel(platform::Context::Background());
  // Cancelled once the control task has ended ("DESTROY" or destruction).
  const platform::Context ended_ = platform::WithCancel(stop_);
  contract::TaskStart start_;
  // The control task's step in progress.
  std::optional<ServiceMessage> control_;
  // Made by the first start; stopped by the destructor.
  std::unique_ptr<platform::AsyncGroup> tasks_;
};

std::shared_ptr<WebEventListener> NewWebEventListener(std::string sessionToken);

}  // namespace gripton_remote_control::models::rcm::session::listener
