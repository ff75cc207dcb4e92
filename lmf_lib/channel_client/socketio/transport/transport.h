// The WebSocket transport of the socket.io link: dials ws:// or wss:// URLs
// and carries one packet per text message. Boost.Beast stays inside
// transport.cpp.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace lmf_lib::channel_client::socketio::transport {

using Duration = std::chrono::steady_clock::duration;

const platform::Error& ErrorBinaryMessage();  // "Binary messages are not supported"
const platform::Error& ErrorBadBuffer();      // "Buffer error"
const platform::Error& ErrorPacketWrong();    // "Wrong packet type error"

// One open WebSocket. Reads and writes may run at the same time from two
// threads; Close may come from any thread and ends a blocked read or write.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the network connection at once: no close frame, no close packet.
  virtual void Close() = 0;
  // The next text message, within the receive time-out.
  virtual std::expected<std::string, platform::Error> GetMessage() = 0;
  // Ping interval and ping time-out of the transport.
  virtual std::pair<Duration, Duration> PingParams() const = 0;
  // Sends one text message within the send time-out.
  virtual platform::Error WriteMessage(std::string_view text) = 0;

  // For peers that speak binary messages too (LiveKit signalling).
  struct Frame {
    bool Binary = false;
    std::string Data;
  };
  // The next message of either kind, within the receive time-out.
  virtual std::expected<Frame, platform::Error> ReadFrame() = 0;
  // Sends one binary message within the send time-out.
  virtual platform::Error WriteBinary(std::string_view data) = 0;
};

// Ends a dial in progress from another thread: the dial fails at once with
// "dial: aborted". Aborting before the dial starts fails it when it starts;
// an abort that meets a dial just ending closes the new connection.
class DialAbort {
 public:
  void Abort();
  bool Aborted() const;

 private:
  friend class DialAbortHook;
  mutable std::mutex mu_;
  bool aborted_ = false;
  std::function<void()> hook_;  // guarded by mu_; set while a dial runs
};

struct WebsocketTransport {
  Duration PingInterval = std::chrono::seconds(30);
  Duration PingTimeout = std::chrono::seconds(60);
  Duration ReceiveTimeout = std::chrono::seconds(60);
  Duration SendTimeout = std::chrono::seconds(60);  // zero: this and the above wait without limit
  // Bound of the whole dial: name lookup, TCP, TLS and WebSocket handshakes.
  Duration HandshakeTimeout = std::chrono::seconds(30);
  // Extra header fields of the handshake request.
  std::vector<std::pair<std::string, std::string>> RequestHeader;
  // When set, its Abort ends the dial.
  std::shared_ptr<DialAbort> Abort;

  // Dials `url` ("ws://host:port/path?query" or "wss://..."). wss verifies
  // the certificate chain against the system's trust store (OpenSSL's
  // default paths, so SSL_CERT_FILE applies) and the host name, and sends
  // the host name as SNI.
  std::expected<std::unique_ptr<Connection>, platform::Error> Connect(const std::string& url) const;
};

}  // namespace lmf_lib::channel_client::socketio::transport
