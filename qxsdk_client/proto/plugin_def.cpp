/*
 * Wraps the implementation in a gRPC service on the plugin side, and the connection in a client on
 * the host side.
 */
#include "qxsdk_client/proto/plugin_def.h"

#include "qxsdk_client/proto/grpc_client.h"
#include "qxsdk_client/proto/grpc_server.h"

namespace qxsdk_client::proto {

platform::Error VexoSdkGRPCPlugin::GRPCServer(plugin::ServiceRegistrar& server) {
  if (!Impl) return platform::Error::New("vexosdk: no implementation to serve");
  server.RegisterService(std::make_unique<proto::GRPCServer>(Impl));
  return nullptr;
}

std::expected<std::any, platform::Error> VexoSdkGRPCPlugin::GRPCClient(std::shared_ptr<grpc::Channel> conn) {
  // std::any gives back only the exact type stored, so the pointer becomes one to the interface
  // before it is wrapped.
  std::shared_ptr<VexoSdkApi> api = std::make_shared<proto::GRPCClient>(std::move(conn));
  return std::any(std::move(api));
}

const plugin::PluginSet PluginMap{
    {std::string(kVexoSdkPluginName), std::make_shared<VexoSdkGRPCPlugin>()},
};

}  // namespace qxsdk_client::proto
