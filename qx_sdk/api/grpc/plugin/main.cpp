// qxsdk: the SDK as a plugin of the main program. Serves the VexoSdk service
// through the plugin framework, each call forwarded to the SDK's API. Takes
// no arguments and reads no settings; started without the handshake cookie it
// prints the framework's notice and ends with status 1.
#include <any>
#include <expected>
#include <memory>

#include "qx_sdk/api/grpc/plugin/forwarder.h"
#include "qxsdk_client/plugin/handshake.h"
#include "qxsdk_client/plugin/server.h"
#include "qxsdk_client/proto/grpc_server.h"

namespace {

// The plugin side of "vexosdk": registers the VexoSdk service around the
// forwarder. The host side never runs in this process.
class VexoSdkPlugin final : public qxsdk_client::plugin::GRPCPlugin {
 public:
  explicit VexoSdkPlugin(std::shared_ptr<qxsdk_client::proto::VexoSdkApi> impl) : Impl(std::move(impl)) {}

  platform::Error GRPCServer(qxsdk_client::plugin::ServiceRegistrar& server) override {
    server.RegisterService(std::make_unique<qxsdk_client::proto::GRPCServer>(Impl));
    return nullptr;
  }

  std::expected<std::any, platform::Error> GRPCClient(std::shared_ptr<grpc::Channel>) override {
    return std::unexpected(platform::Error::New("vexosdk: no client side in the plugin"));
  }

 private:
  std::shared_ptr<qxsdk_client::proto::VexoSdkApi> Impl;
};

}  // namespace

int main() {
  qxsdk_client::plugin::ServeConfig cfg;
  cfg.handshake = qxsdk_client::plugin::Handshake;
  cfg.plugins.emplace("vexosdk",
                      std::make_shared<VexoSdkPlugin>(std::make_shared<qx_sdk::api::grpc::plugin::VexoSdkApi>()));
  // Serving ends when the host closes our standard input (its way of asking
  // the plugin to shut down); the background context never ends it earlier.
  cfg.ctx = platform::Context::Background();
  return qxsdk_client::plugin::Serve(cfg);
}
