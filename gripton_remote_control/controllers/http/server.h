// The HTTP/1.1 server: one thread per connection from its first byte on, so
// a handler may block for as long as its work takes (a demo, a Python run,
// an event stream); until that byte, one poller watches every new
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "gripton_remote_control/controllers/http/http.h"
#include "platform/error.h"

namespace gripton_remote_control::controllers::http {

// The largest request body the server reads; a larger one is answered 413.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;

// "http: Server closed": what Serve returns after Shutdown.
const platform::Error& ErrServerClosed();

// What one client may hold and for how long. A connection beyond
// MaxConnections first takes the place of the oldest one that has no request
// in progress (not a byte of one received yet, or kept alive between
// requests); when every connection is running a request it is answered 503.
struct ServerLimits {
  std::size_t MaxConnections = 256;
  // From the connection (or the first byte of a later request) to the end of
  // the request's header.
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(10);
  // A body must arrive at BodyMinRate bytes a second on average, after a
  // grace of ReadHeaderTimeout.
  std::size_t BodyMinRate = 16u << 10;
  // A kept-alive connection waiting for its next request.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(60);
  // One write of a reply (a client that stops reading).
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(30);
  // Connections taken over as WebSockets leave the count above; they have a
  // cap of their own, else one client holding sockets open would take every
  // descriptor of the process and nobody else could connect. A handshake
  // beyond it is answered 503.
  std::size_t MaxWebSockets = 4096;
  // Replies that stay open as event streams ("text/event-stream") leave the
  // count of connections too, so held streams never take the connections
  // that requests need; they have this cap of their own (a stream beyond it
  // is answered 503), and a stream ends as soon as its client is seen gone.
  std::size_t MaxEventStreams = 64;
};

class Server {
 public:
  explicit Server(Handler handler, ServerLimits limits = {});
  // Joins every connection thread still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds ":<port>" (every interface) or "<host>:<port>".
  platform::Error Listen(std::string_view addr);
  // The bound port (after Listen).
  uint16_t Port() const;
  // Accepts and serves until Shutdown; then returns ErrServerClosed().
  platform::Error Serve();
  // Stops accepting, ends the requests' contexts (event streams end with
  // them), closes idle connections and those still sending a request, and
  // waits up to `timeout` for the
  // requests in progress. Connections taken over as WebSockets are neither
  // waited for nor closed. Fails with "context deadline exceeded" when
  // requests are still running at the end of the wait.
  platform::Error Shutdown(std::chrono::nanoseconds timeout);

  class Impl;  // public for the connection code of server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace gripton_remote_control::controllers::http
