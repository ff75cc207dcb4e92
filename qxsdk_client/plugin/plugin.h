// The plugin framework's shared vocabulary: the handshake configuration, the
// plugin definitions both sides use, and the announcement line through which a
// started plugin tells its host where to connect.
//
// How a plugin meets its host:
//  1. The host starts the plugin executable in a process group of its own, with
//     the handshake cookie in the environment (besides the host's own
//     environment), standard input a pipe the host keeps open, and standard
//     output and error pipes the host drains for the plugin's whole life.
//  2. The plugin checks the cookie, serves gRPC on a Unix socket inside a fresh
//     directory only its user can enter, and writes one line to standard output:
//        <core protocol version>|<app protocol version>|unix|<socket path>|grpc
//  3. The host checks the line and connects to "unix:<socket path>".
//  4. The plugin serves until its standard input reaches end of file (the host
//     closed it, or the host is gone), then stops and removes its socket.
#pragma once

#include <any>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/impl/service_type.h>

#include "platform/error.h"

namespace qxsdk_client::plugin {

// The version of the framework's own protocol (the announcement and the
// environment handshake); independent of the application's version.
inline constexpr int CoreProtocolVersion = 1;

// What host and plugin must agree on before they talk.
struct HandshakeConfig {
  // The application protocol's version; a plugin announcing another is refused.
  int protocol_version = 0;
  // The environment variable through which the host hands the cookie over.
  std::string cookie_key;
  // Its value. It only keeps the executable from being started by hand by
  // mistake; it is no secret.
  std::string cookie_value;
};

// Collects the services a plugin serves and keeps them alive while it serves.
class ServiceRegistrar {
 public:
  void RegisterService(std::unique_ptr<grpc::Service> service) { services_.push_back(std::move(service)); }
  const std::vector<std::unique_ptr<grpc::Service>>& services() const { return services_; }

 private:
  std::vector<std::unique_ptr<grpc::Service>> services_;
};

// One plugin that travels over gRPC, as seen by both sides.
class GRPCPlugin {
 public:
  virtual ~GRPCPlugin() = default;

  // Plugin side, once before serving: registers this plugin's services.
  virtual platform::Error GRPCServer(ServiceRegistrar& server) = 0;

  // Host side, on every Dispense of this plugin's name: the object the host
  // works with, bound to the plugin's connection. Hand it out as a
  // std::shared_ptr<Interface> inside the std::any, so the host can take it
  // with Client::Dispense<Interface>.
  virtual std::expected<std::any, platform::Error> GRPCClient(std::shared_ptr<grpc::Channel> conn) = 0;
};

// Plugins by name. On the plugin side every entry registers its services; on
// the host side Dispense looks names up in the host's own set, so the two sets
// need not use the same names.
using PluginSet = std::map<std::string, std::shared_ptr<GRPCPlugin>, std::less<>>;

// The plugin's socket lives as SocketFileName in a fresh directory
// "<temporary directory>/<SocketDirPrefix>XXXXXX" of mode 0700.
inline constexpr std::string_view SocketDirPrefix = "plugin-";
inline constexpr std::string_view SocketFileName = "plugin.sock";

// The announcement line, without its line break.
struct Announcement {
  int core_protocol_version = 0;
  int app_protocol_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
};

std::string FormatAnnouncement(const Announcement& a);

// Reads an announcement and checks it against what the host speaks: core
// protocol CoreProtocolVersion, the handshake's application version, network
// "unix" with an absolute socket path, protocol "grpc".
std::expected<Announcement, platform::Error> ParseAnnouncement(std::string_view line, const HandshakeConfig& handshake);

}  // namespace qxsdk_client::plugin
