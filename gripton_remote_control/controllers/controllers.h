// The main program's HTTP server over the route table.
#pragma once

#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::controllers {

// How long a stop waits for the requests in progress.
inline constexpr std::chrono::seconds kShutdownTimeout{100};

// Serves the routes and the files under "/public/" on the configured
// ListenHost (every interface when empty) and port until `ctx` ends, then
// stops gracefully (at most kShutdownTimeout).
// Fails at once when "public/dist/index.html" cannot be found or the port
// cannot be bound.
platform::Error InitGriptonController(const platform::Context& ctx);

}  // namespace gripton_remote_control::controllers
