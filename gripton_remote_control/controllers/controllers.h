// The main program's HTTP server over the route table.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::controllers {

// How long a stop waits for the requests in progress.
inline constexpr std::chrono::seconds kShutdownTimeout{100};

namespace http {
class Server;
}

// The server made and bound to the configured ListenHost (every interface
// when empty) and port, not yet serving.
// Made before the device side starts, so that a second start on the port of
// a running program ends before it touches the hardware that program drives.
class PreparedController {
 public:
  PreparedController(std::unique_ptr<http::Server> server, std::string port);
  ~PreparedController();
  PreparedController(PreparedController&&) noexcept;
  PreparedController& operator=(PreparedController&&) noexcept;

 private:
  friend platform::Error InitGriptonController(const platform::Context&, PreparedController);
  std::unique_ptr<http::Server> server_;
  std::string port_;
};

// Finds "public/dist/index.html" and binds the configured port. Fails when the
// file cannot be found or the port cannot be bound (logged, as the server's
// start failure).
std::expected<PreparedController, platform::Error> PrepareGriptonController();

// Serves the routes and the files under "/public/" on the prepared server
// until `ctx` ends, then stops gracefully (at most kShutdownTimeout).
platform::Error InitGriptonController(const platform::Context& ctx, PreparedController prepared);

// Both steps at once: fails at once when "public/dist/index.html" cannot be
// found or the port cannot be bound.
platform::Error InitGriptonController(const platform::Context& ctx);

}  // namespace gripton_remote_control::controllers
