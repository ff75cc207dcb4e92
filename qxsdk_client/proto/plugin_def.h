// How the SDK travels through the plugin framework, on both sides: the plugin
// definition VexoSdkGRPCPlugin, the handshake both deliverables share, and the
// host's plugin set.
#pragma once

#include <any>
#include <expected>
#include <memory>

#include <grpcpp/channel.h>

#include "platform/error.h"
#include "qxsdk_client/plugin/handshake.h"
#include "qxsdk_client/plugin/plugin.h"
#include "qxsdk_client/proto/vexo_sdk_api.h"

namespace qxsdk_client::proto {

// The SDK as a plugin of the framework. In the plugin process `Impl` is what
// is served; in the host it stays empty and only GRPCClient is used. (The
// framework speaks gRPC only, so there is no base plugin for another
// transport to embed.)
class VexoSdkGRPCPlugin final : public plugin::GRPCPlugin {
 public:
  VexoSdkGRPCPlugin() = default;
  explicit VexoSdkGRPCPlugin(std::shared_ptr<VexoSdkApi> impl) : Impl(std::move(impl)) {}

  // Plugin side: registers the service VexoSdk around a GRPCServer on Impl.
  // The broker of other frameworks has no counterpart here. Fails only when
  // there is no Impl to serve.
  platform::Error GRPCServer(plugin::ServiceRegistrar& server) override;

  // Host side: a new GRPCClient bound to the plugin's connection, handed out
  // as std::shared_ptr<VexoSdkApi> (take it with Dispense<VexoSdkApi>).
  std::expected<std::any, platform::Error> GRPCClient(std::shared_ptr<grpc::Channel> conn) override;

  std::shared_ptr<VexoSdkApi> Impl;
};

// Protocol version 1, cookie key "BASIC_PLUGIN" (plugin/handshake.h).
inline const plugin::HandshakeConfig& Handshake = plugin::Handshake;

// The name under which the host dispenses the SDK.
inline constexpr std::string_view kVexoSdkPluginName = "vexosdk_grpc";

// The host's plugin set: "vexosdk_grpc" to a VexoSdkGRPCPlugin without Impl.
// Made once, when the program starts.
extern const plugin::PluginSet PluginMap;

}  // namespace qxsdk_client::proto
