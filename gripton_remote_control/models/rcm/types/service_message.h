// Control messages between sessions, their feedback writers and the device
// fan-outs, and the queues of a session's feedback client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "gripton_remote_control/models/rcm/types/ws_connection.h"
#include "platform/chan.h"

namespace gripton_remote_control::models::rcm::types {

// Signals of the system.
namespace signal {
inline constexpr std::string_view DESTROY = "DESTROY";
inline constexpr std::string_view SUCCESS = "SUCCESS";
inline constexpr std::string_view ERR_WS_UNAVAILABLE = "ERR_WS_UNAVAILABLE";
inline constexpr std::string_view REBOOT_GAMEPAD = "REBOOT_GAMEPAD";
}  // namespace signal

struct ServiceMessageHeader {
  std::string From;
  std::string To;
};

struct ServiceMessageBody {
  // A session's socket being handed to its worker; none otherwise.
  std::shared_ptr<WSConnection> WS;
  // A feedback writer's own queue, registered with a fan-out; nil otherwise.
  platform::Chan<SharedFeedback> Client = platform::Chan<SharedFeedback>::Nil();
  std::string Signal;
  std::string SessionToken;
};

// The fan-outs read Body.Client, Body.Signal and Body.SessionToken only:
// "DESTROY" removes the writer registered under SessionToken, anything else
// registers Client under it.
struct ServiceMessage {
  ServiceMessageHeader Header;
  ServiceMessageBody Body;
};

// The queues of a session's feedback client; every one nil until set.
struct BasicFeedbackClient {
  // Where the fan-out delivers records to this client.
  platform::Chan<types::Feedback> Feedback = platform::Chan<types::Feedback>::Nil();
  // This client's control queue.
  platform::Chan<types::ServiceMessage> ServiceMessage = platform::Chan<types::ServiceMessage>::Nil();
  // The session reaper's queue.
  platform::Chan<types::ServiceMessage> SessionManager = platform::Chan<types::ServiceMessage>::Nil();
  // The control queue of the component's fan-out.
  platform::Chan<types::ServiceMessage> ChanDispatcher = platform::Chan<types::ServiceMessage>::Nil();
};

}  // namespace gripton_remote_control::models::rcm::types
