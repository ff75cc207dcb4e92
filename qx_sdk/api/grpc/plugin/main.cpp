// qxsdk: the SDK as a plugin of the main program. Serves the VexoSdk service
// through the plugin framework, each call forwarded to the SDK's API. Takes
// no arguments and reads no settings; started without the handshake cookie it
// prints the framework's notice and ends with status 1.
#include <sys/prctl.h>

#include <memory>

#include "qx_sdk/api/grpc/plugin/forwarder.h"
#include "qx_sdk/api/main_api/lifecycle.h"
#include "qxsdk_client/plugin/server.h"
#include "qxsdk_client/proto/plugin_def.h"

int main() {
  // A servo's step is timed by its worker's pause: the default 50 µs of timer
  // slack would be added to every step. Set before any thread starts, so
  // that every thread inherits it.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  qxsdk_client::plugin::ServeConfig cfg;
  cfg.handshake = qxsdk_client::proto::Handshake;
  cfg.plugins.emplace("vexosdk", std::make_shared<qxsdk_client::proto::VexoSdkGRPCPlugin>(
                                     std::make_shared<qx_sdk::api::grpc::plugin::VexoSdkApi>()));
  // Serving ends when the host closes our standard input (its way of asking
  // the plugin to shut down); the background context never ends it earlier.
  cfg.ctx = platform::Context::Background();
  // A synchronous command (a pulse held until stopped, a rotation) keeps its
  // call from returning until it is stopped: end them all the way the SDK's
  // destroy does, which also lets go of the devices.
  cfg.stop_calls = [] { (void)qx_sdk::api::main_api::QX_SDK_DestroySDK(true); };
  return qxsdk_client::plugin::Serve(cfg);
}
