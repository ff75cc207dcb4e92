// The service connector: the one process-wide object through which the main
// program opens and closes the cloud link, sends envelopes and receives them
// by topic.
#pragma once

#include <memory>
#include <string>

#include "lmf_lib/channel_client/message/message.h"
#include "lmf_lib/channel_client/service_connector/config.h"
#include "platform/context.h"
#include "platform/error.h"

namespace lmf_lib::channel_client::service_connector {

class IMessageReceiver {
 public:
  virtual ~IMessageReceiver() = default;
  // `ctx` is the context of the link the envelope came on: done once that
  // link has ended, so work it starts ends with it. An envelope made by the
  // device itself has `msg.Local` set.
  virtual void ReceiveMessage(const platform::Context& ctx, const message::Message& msg) = 0;
  // Called on the thread that ends a link, once `link` is done and before the
  // end is reported: returns once the work the link started has ended (within
  // a bound of the receiver's), or why it has not.
  virtual platform::Error EndLinkWork(const platform::Context& link) {
    (void)link;
    return {};
  }
};

class IConnector {
 public:
  virtual ~IConnector() = default;
  // Opens the link unless one is open.
  virtual platform::Error Connect() = 0;
  // Closes the link; the work it started has ended (EndLinkWork) and its
  // "DISCONNECTION_DETAILS" reaches the subscribers before this returns.
  // During a Connect's dial it returns at once and the link that dial opens
  // is closed as soon as it is open.
  virtual platform::Error Disconnect() = 0;
  // Disconnect, when `link` (a context given to the receivers) is the link
  // open now; nothing otherwise.
  virtual platform::Error DisconnectLink(const platform::Context& link) {
    (void)link;
    return Disconnect();
  }
  // The device's channel identifier, or empty text without a link.
  virtual std::string GetChannelIdentifier() = 0;
  // Sets the header's sender to the device's identifier, sends `msg` and
  // waits for its acknowledgement (up to 3 s, or until the link ends); one
  // send at a time, and none of them holds up what arrives meanwhile.
  virtual platform::Error SendOutputMessage(message::Message& msg) = 0;
  // Topics: "*", "<group>.*", "<group>.<data type>". Envelopes reach each
  // receiver on a task of its own, in arrival order; at most
  // kPendingPerReceiver wait for it (more are dropped with a log line), and
  // those still waiting when the link ends are dropped. The service's
  // "DISCONNECTION_DETAILS" ends the link for everything behind it at once:
  // what follows it reaches the receivers with their link context done.
  virtual platform::Error Subscribe(const std::string& topic, std::shared_ptr<IMessageReceiver> receiver) = 0;
  // Done once the link open now has ended (already done when there is none),
  // so work that arrived on a link can tell whether that link still exists.
  virtual platform::Context LinkContext() { return platform::Context(); }
};

inline constexpr std::size_t kPendingPerReceiver = 64;

// The process-wide connector: made on the first call with DeviceType
// "GRIPTON_DEVICE" (other types give none); later calls give it unchanged.
std::shared_ptr<IConnector> InitConnector(const platform::Context& ctx, const Config& config);
// The connector made by InitConnector, or null.
std::shared_ptr<IConnector> Instance();

// Sends the error's text as a business envelope to `destination` through the
// process-wide connector.
platform::Error SendErrorMessage(const message::GroupMessage& group, const message::DataType& dataType,
                                 const message::ChannelIdentifier& destination, const platform::Error& err);

}  // namespace lmf_lib::channel_client::service_connector
