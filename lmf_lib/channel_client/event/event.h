// The process-wide bus between the socket.io connection adapter and the
// service connector: the adapter fires "DATA" and "DISCONNECT", the
// connector's callbacks fan the envelopes out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lmf_lib/channel_client/message/message.h"
#include "platform/context.h"
#include "platform/error.h"

namespace lmf_lib::channel_client::event {

using EventType = std::string;

inline const EventType DATA = "DATA";              // a valid envelope arrived
inline const EventType DISCONNECT = "DISCONNECT";  // the connection ended

struct Event {
  event::EventType EventType;
  std::string Text;
  message::Message Message;
};

using EventCallback = std::function<void(const platform::Context&, const Event&)>;

class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void Notify(const Event& e) = 0;
};

class Dispatcher {
 public:
  // Appends `cb` to the callbacks of `type`; nothing is ever removed. Not to
  // be called from a callback.
  void On(const EventType& type, EventCallback cb);
  // Runs the callbacks of the event's type in registration order on this
  // thread, then its listeners (one task each, all awaited). Always nil.
  platform::Error FireEvent(const platform::Context& ctx, const Event& e);

 private:
  std::shared_mutex cbMu_;
  std::map<EventType, std::vector<EventCallback>> callbacks_;
  std::shared_mutex lMu_;
  // Nothing adds listeners in this system; kept for the interface.
  std::map<EventType, std::vector<std::shared_ptr<EventListener>>> listeners_;
};

// The process-wide dispatcher, made on the first call.
Dispatcher& GetDispatcher();

}  // namespace lmf_lib::channel_client::event
