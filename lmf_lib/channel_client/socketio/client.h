// The socket.io client channel: one WebSocket connection to the service with
// its reader, writer, pinger and packet tasks, handlers by event name,
// acknowledged sends, and a close that happens exactly once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lmf_lib/channel_client/socketio/protocol/protocol.h"
#include "lmf_lib/channel_client/socketio/transport/transport.h"
#include "lmf_lib/helpers/json/json.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"

namespace lmf_lib::channel_client::socketio {

using helpers::json::Json;

const platform::Error& ErrorWrongHeader();        // "Wrong header"
const platform::Error& ErrorSendTimeout();        // "Timeout"
const platform::Error& ErrorSocketOverflood();    // "Socket overflood"
const platform::Error& ErrorWaiterNotFound();     // "Waiter not found"
const platform::Error& ErrorCallerNotFunc();      // "f is not function"
const platform::Error& ErrorCallerNot2Args();     // "f should have 1 or 2 args"
const platform::Error& ErrorCallerMaxOneValue();  // "f should return not more than one value"
const platform::Error& ErrorConnectionClosed();   // "Connection closed"

// The channel's own events.
inline constexpr const char* OnConnection = "connection";
inline constexpr const char* OnDisconnection = "disconnection";

inline constexpr std::size_t queueBufferSize = 10000;

// The open packet's object.
struct Header {
  std::string Sid;
  std::vector<std::string> Upgrades;
  int64_t PingInterval = 0;
  int64_t PingTimeout = 0;
};

class Channel;

// A registered handler: decodes the argument text (when it takes one), calls,
// and gives the result's JSON text (when it gives one). Nullopt: the argument
// did not decode and the packet is dropped.
struct Caller {
  bool Args = false;
  bool Out = false;
  std::function<std::optional<std::optional<std::string>>(Channel&, std::string_view args)> Call;
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(std::unique_ptr<transport::Connection> conn);
  ~Channel();

  // The session id of the open packet; empty until it has arrived.
  std::string Id() const;
  bool IsAlive() const;

  // Sends an event without acknowledgement.
  platform::Error EmitText(const std::string& method, std::optional<std::string> argJson);
  // Sends an event asking for an acknowledgement and waits for the reply's
  // argument text, at most `timeout`.
  std::expected<std::string, platform::Error> AckText(const std::string& method, std::optional<std::string> argJson,
                                                      platform::Clock::duration timeout);

  // Closes once: the socket at once, the writer without writing what waits,
  // every acknowledgement wait released, then the "disconnection" handler on
  // this thread with `reasons`.
  void Close(Json reasons);
  // The device's own close: the packet being handled finishes and what waits
  // to be written (its acknowledgement among it) goes out first, within a
  // bound; then as Close.
  void CloseFlushing(Json reasons);

  void SetCaller(const std::string& name, Caller c);

  // Waiters registered now (for tests of the bookkeeping).
  std::size_t WaitersForTest() const;

 private:
  friend class Client;

  void Reader();
  void Writer();
  void Pinger();
  void PacketWorker();
  void Process(const protocol::Message& msg);
  std::optional<Caller> Find(const std::string& name) const;
  platform::Error SendPacket(protocol::Message msg, std::optional<std::string> argJson);
  void CloseWith(const platform::Error& reason);
  void CloseImpl(Json reasons, bool flush);
  void Flush();

  std::unique_ptr<transport::Connection> conn_;
  // Texts for the writer; nullopt is the stop marker.
  platform::Chan<std::optional<std::string>> out_{queueBufferSize};
  platform::Context stop_ = platform::WithCancel(platform::Context());

  mutable std::mutex headerMu_;
  Header header_;

  mutable std::mutex aliveMu_;
  bool alive_ = true;

  std::mutex ackMu_;
  int64_t ackCounter_ = 0;
  mutable std::mutex waitersMu_;
  std::map<int64_t, platform::Chan<std::string>> waiters_;  // guarded by waitersMu_
  bool waitersClosed_ = false;                               // guarded by waitersMu_
  // Closed when the writer ends, whatever ends it.
  platform::Chan<std::monostate> writerDone_;

  mutable std::shared_mutex handlersMu_;
  std::map<std::string, Caller> handlers_;

  // Packets other than open, ping, pong and acknowledgements, handled one
  // after another in arrival order, so envelopes reach subscribers in order.
  std::mutex packetsMu_;
  std::condition_variable packetsCv_;
  std::deque<protocol::Message> packets_;
  std::size_t packetBytes_ = 0;  // the texts' sizes of packets_
  bool packetsClosed_ = false;
  bool packetBusy_ = false;
  std::thread::id packetThread_;
};

class Client {
 public:
  // Connects and starts the channel's tasks; `setup` (registering handlers)
  // runs before any packet is handled.
  static std::expected<std::unique_ptr<Client>, platform::Error> Dial(
      const std::string& url, const transport::WebsocketTransport& transport,
      const std::function<void(Client&)>& setup = {});
  // Closes the channel and joins its tasks.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Adds or replaces the handler of `name`. The handler takes the channel and
  // at most one argument (decoded from JSON) and gives at most one result
  // (encoded as JSON).
  template <class R, class... A>
  platform::Error On(const std::string& name, std::function<R(Channel&, A...)> f) {
    static_assert(sizeof...(A) <= 1, "f should have 1 or 2 args");
    if (!f) return ErrorCallerNotFunc();
    Caller c;
    c.Args = sizeof...(A) == 1;
    c.Out = !std::is_void_v<R>;
    c.Call = [f = std::move(f)](Channel& ch, std::string_view args) -> std::optional<std::optional<std::string>> {
      if constexpr (sizeof...(A) == 1) {
        using Arg = std::remove_cvref_t<std::tuple_element_t<0, std::tuple<A...>>>;
        auto parsed = helpers::json::Parse(args);
        if (!parsed) return std::nullopt;
        std::optional<Arg> value;
        try {
          if constexpr (std::is_same_v<Arg, Json>) {
            value = std::move(*parsed);
          } else {
            Arg tmp{};
            parsed->get_to(tmp);
            value = std::move(tmp);
          }
        } catch (const std::exception&) {
          return std::nullopt;
        }
        if constexpr (std::is_void_v<R>) {
          f(ch, std::move(*value));
          return std::optional<std::string>();
        } else {
          return Encode(f(ch, std::move(*value)));
        }
      } else {
        if constexpr (std::is_void_v<R>) {
          f(ch);
          return std::optional<std::string>();
        } else {
          return Encode(f(ch));
        }
      }
    };
    ch_->SetCaller(name, std::move(c));
    return {};
  }
  template <class F>
  platform::Error On(const std::string& name, F f) {
    return On(name, std::function(std::move(f)));
  }

  // Sends `arg` (JSON-encoded) as an acknowledgement request for `method`
  // and gives the reply's argument text; an encoding failure is returned.
  template <class T>
  std::expected<std::string, platform::Error> Ack(const std::string& method, const T& arg,
                                                  platform::Clock::duration timeout) {
    auto text = helpers::json::Marshal(arg);
    if (!text) return std::unexpected(text.error());
    return ch_->AckText(method, std::move(*text), timeout);
  }
  template <class T>
  platform::Error Emit(const std::string& method, const T& arg) {
    auto text = helpers::json::Marshal(arg);
    if (!text) return text.error();
    return ch_->EmitText(method, std::move(*text));
  }

  // Closes the channel with no reason.
  void Close();
  bool IsAlive() const { return ch_->IsAlive(); }
  std::string Id() const { return ch_->Id(); }
  const std::shared_ptr<Channel>& channel() const { return ch_; }

 private:
  explicit Client(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}

  template <class T>
  static std::optional<std::string> Encode(const T& v) {
    auto text = helpers::json::Marshal(v);
    // A result that cannot be written cannot be acknowledged.
    if (!text) return std::nullopt;
    return std::move(*text);
  }

  std::shared_ptr<Channel> ch_;
  std::vector<std::thread> tasks_;
};

}  // namespace lmf_lib::channel_client::socketio
