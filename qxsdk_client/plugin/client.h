// The host's side of the plugin framework: starts a plugin executable, checks
// its announcement, connects to it and hands out the objects its plugin set
// makes from the connection.
#pragma once

#include <sys/types.h>

#include <any>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>

#include "platform/chan.h"
#include "platform/error.h"
#include "platform/gofmt.h"
#include "platform/process.h"
#include "qxsdk_client/plugin/plugin.h"

namespace qxsdk_client::plugin {

struct ClientConfig {
  HandshakeConfig handshake;
  // The host's plugins, looked up by Dispense.
  PluginSet plugins;
  // The plugin executable (a path) and its arguments.
  std::vector<std::string> cmd;
  // "KEY=VALUE" entries added to the host's own environment; the handshake
  // cookie comes on top.
  std::vector<std::string> extra_env;
  // Working directory of the plugin; empty: the host's.
  std::string dir;
  // How long the plugin may take to announce itself, and then how long its
  // socket may take to accept the connection.
  platform::Clock::duration start_timeout = std::chrono::seconds(10);
  platform::Clock::duration connect_timeout = std::chrono::seconds(10);
  // Lines the plugin writes to its standard output after the announcement, and
  // everything it writes to standard error, without the line break. Called on
  // the framework's reader thread: they must not block, or the plugin stalls
  // on a full pipe. Unset: the lines are dropped (they are read all the same).
  std::function<void(std::string_view line)> stdout_line;
  std::function<void(std::string_view line)> stderr_line;
};

class Client {
 public:
  // Starts the plugin and connects to it. Fails when the executable cannot be
  // started, exits or does not announce itself within the time-out,
  // announces something the host does not speak, or cannot be connected to;
  // a started plugin is then killed.
  static std::expected<std::unique_ptr<Client>, platform::Error> Start(ClientConfig cfg);

  // Kills the plugin if it still runs.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The object the host's plugin `name` makes from the connection.
  std::expected<std::any, platform::Error> Dispense(std::string_view name);
  // As above, for a plugin that hands out a std::shared_ptr<T>.
  template <class T>
  std::expected<std::shared_ptr<T>, platform::Error> Dispense(std::string_view name);

  // The connection to the plugin.
  std::shared_ptr<grpc::Channel> Channel() const { return channel_; }
  // The socket path the plugin announced.
  const std::string& Address() const { return address_; }
  pid_t Pid() const { return proc_->pid(); }

  // True once the plugin process has ended and been reaped.
  bool Exited() const;
  // Kills the plugin's whole process group at once and reaps the plugin.
  platform::ExitStatus Kill();
  // Closes the plugin's standard input, which asks it to stop serving and
  // exit; kills it when it has not ended after `grace`. A plugin gives calls
  // in progress up to two seconds to answer before it stops.
  platform::ExitStatus Shutdown(platform::Clock::duration grace = std::chrono::seconds(5));

 private:
  struct Output;

  Client() = default;
  static std::expected<std::unique_ptr<Client>, platform::Error> StartImpl(ClientConfig cfg);
  // Removes the socket and its directory that a killed plugin left behind.
  void RemoveLeftovers() const;

  std::unique_ptr<platform::Process> proc_;
  std::shared_ptr<Output> output_;
  std::shared_ptr<grpc::Channel> channel_;
  PluginSet plugins_;
  std::string address_;
  std::mutex stdin_mu_;  // CloseStdin from Shutdown and Kill in other threads
};

template <class T>
std::expected<std::shared_ptr<T>, platform::Error> Client::Dispense(std::string_view name) {
  auto raw = Dispense(name);
  if (!raw) return std::unexpected(raw.error());
  if (auto* typed = std::any_cast<std::shared_ptr<T>>(&*raw)) return std::move(*typed);
  return std::unexpected(platform::Error::New(
      platform::GoSprintf("plugin %q: the dispensed object is not of the requested type", name)));
}

}  // namespace qxsdk_client::plugin
