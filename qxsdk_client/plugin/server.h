// The plugin's side of the plugin framework: serves the plugin set's gRPC
// services to the host that started the process.
#pragma once

#include <functional>
#include <string_view>

#include "platform/context.h"
#include "qxsdk_client/plugin/plugin.h"

namespace qxsdk_client::plugin {

// What a process started without the handshake cookie writes to standard error.
inline constexpr std::string_view NotAPluginHostNotice =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

struct ServeConfig {
  HandshakeConfig handshake;
  // Every entry registers its services; the set outlives the serving.
  PluginSet plugins;
  // Serving also ends when this is done (besides the end of standard input,
  // SIGTERM and SIGHUP).
  platform::Context ctx;
  // Called once when serving ends, before the wait for the calls in
  // progress: stops whatever work would keep a call from returning.
  std::function<void()> stop_calls;
};

// Serves until standard input reaches end of file, SIGTERM or SIGHUP arrives
// or cfg.ctx is done, and returns the exit status for the process: 0 after
// serving (the process ends with 0 from within, after removing the socket,
// when a call still runs a bounded time after cfg.stop_calls); 1 when the
// cookie variable is absent or differs (after the notice on standard error,
// nothing else done) or when serving cannot start (a line on standard error).
//
// While serving, the socket lives in a fresh directory only this user can
// enter, SIGINT and SIGPIPE are ignored, standard output is line-buffered
// and goes to the host (through a relay when it is a pipe, so that a host
// that stops reading cannot hold up the end of serving), and every call runs
// on a thread of its own. Call it from the main thread before starting other
// threads; the signal dispositions and the socket are restored and removed
// before it returns; SIGTERM and SIGHUP stay blocked.
[[nodiscard]] int Serve(const ServeConfig& cfg);

}  // namespace qxsdk_client::plugin
