/*
 * Switches PWM outputs off over a given SDK interface, or over a plugin process started just for
 * that. The second way opens the connection, initialises the SDK, hands over to the first and
 * kills the process whatever the outcome. SDK errors and failed calls are both turned into one
 * error type, where an empty error means success.
 */
#include "qxsdk_client/launcher/outputs_off.h"

#include <string>

#include "platform/gofmt.h"
#include "qxsdk_client/launcher/client_rpc.h"
#include "qxsdk_client/proto/grpc_client.h"

namespace qxsdk_client::launcher {
namespace {

constexpr uint64_t kPCA9685Address = 0x40;

// The SDK's answer as an error: its code and text, else the call's failure.
template <class Result>
platform::Error Failed(std::string_view what, const Result& r) {
  // The code goes first because a failed call leaves it at 0 and is only seen in callError below.
  if (r.errorCode != 0) {
    return platform::Error::New(platform::GoSprintf("%s: errorCode:%d - errorText:%s", what, r.errorCode, r.errorText));
  }
  if (r.callError) return platform::Error::Wrap(platform::GoSprintf("%s: %v", what, r.callError), r.callError);
  return {};
}

}  // namespace

platform::Error SwitchPWMOutputsOff(proto::VexoSdkApi& api, const std::set<int64_t>& keep, bool adapterRequired) {
  int64_t adapter = -1;
  // An adapter that answers "not connected" leads to the next model, while an error ends the
  // search at once. The second model is not created when the first is connected.
  for (const char* model : {"ch341", "cp2112"}) {
    const auto made = api.QX_SDK_CreateModelComponent("connector", "i2c", model);
    if (auto err = Failed(platform::GoSprintf("adapter %s", model), made)) return err;
    const auto check = api.QX_SDK_Connector_I2C_Check_Connection(made.descriptor);
    if (auto err = Failed(platform::GoSprintf("adapter %s", model), check)) return err;
    if (check.isConnected) {
      adapter = made.descriptor;
      break;
    }
  }
  if (adapter < 0) return adapterRequired ? platform::Error::New(std::string(kNoAdapterText)) : platform::Error{};

  const auto pwm = api.QX_SDK_CreateModelComponent("connector", "pwm", "pca9685");
  if (auto err = Failed("pca9685", pwm)) return err;
  if (auto err = Failed("pca9685 link", api.QX_SDK_LinkPWMToController(pwm.descriptor, adapter, kPCA9685Address))) {
    return err;
  }
  // One call instead of sixteen. With `keep` = {0, 3} the loop below makes 14 calls; numbers
  // outside 0..15 in `keep` match no port.
  if (keep.empty()) return Failed("pca9685 reset", api.QX_SDK_Sigmod_PWM_ResetAll(pwm.descriptor));
  platform::Error first;
  // Every port is tried even after one fails: as many as possible go off.
  for (int64_t port = 0; port < kPWMOutputs; ++port) {
    if (keep.contains(port)) continue;
    auto err = Failed(platform::GoSprintf("pca9685 port %d", port), api.QX_SDK_Sigmod_PWM_ResetPort(pwm.descriptor, port));
    if (err && !first) first = err;
  }
  return first;
}

platform::Error SwitchPWMOutputsOffWithOwnPlugin(std::string_view path, const std::set<int64_t>& keep,
                                                bool adapterRequired) {
  auto conn = getClient(path, kPluginFileName);
  if (!conn) return platform::Error::Wrap("SDK plugin: " + conn.error().Message(), conn.error());
  // A client of its own on the connection, with a deadline per call.
  proto::GRPCClient api(conn->client->Channel(), kResetCallTimeout);
  platform::Error err = Failed("InitSDK", api.QX_SDK_InitSDK(1));
  // Skipped when the initialisation failed, but the kill below still runs. It must come last, as
  // the resets go through this process.
  if (!err) err = SwitchPWMOutputsOff(api, keep, adapterRequired);
  conn->client->Kill();
  return err;
}

}  // namespace qxsdk_client::launcher
