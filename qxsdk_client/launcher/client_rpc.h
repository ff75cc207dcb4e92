// The main program's side of the SDK plugin: starting qxsdk.bin through the
// plugin framework, the SDK interface dispensed from it, and the watcher that
// switches every PWM output off and kills the plugin when the process is
// told to terminate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/chan.h"
#include "platform/error.h"
#include "platform/signal_hub.h"
#include "qxsdk_client/plugin/client.h"
#include "qxsdk_client/proto/vexo_sdk_api.h"

namespace qxsdk_client::launcher {

// A command for a client's signal watcher.
using controlSignal = int64_t;
// Switch the outputs off, kill the plugin and end the watcher (the process
// goes on). Any other value ends the watcher without doing anything.
inline constexpr controlSignal Stop = 0;

// The plugin executable, looked for in the directory the client is made for.
inline constexpr std::string_view kPluginFileName = "qxsdk.bin";
// How long each rpc of the switch-off may take: a hung plugin must not keep a
// terminating process alive.
inline constexpr std::chrono::seconds kResetCallTimeout{2};

// One running plugin. Shared: a reset of the program's client must not free
// it while another thread is still calling through it. Not copyable or
// movable (its watcher refers to it).
class ClientRPC {
 public:
  ClientRPC(std::unique_ptr<plugin::Client> client, std::shared_ptr<proto::VexoSdkApi> api);
  // Ends the watcher (without acting) and kills the plugin if it still runs.
  ~ClientRPC();
  ClientRPC(const ClientRPC&) = delete;
  ClientRPC& operator=(const ClientRPC&) = delete;

  // Stops whatever the plugin is running (StopPluginActions), switches every
  // PWM output off through it (ResetPWMOutputs; each rpc bounded by
  // kResetCallTimeout), and only then kills the plugin process and reaps it.
  // Every failure is ignored.
  void Kill();

  // Kills the plugin process without touching the outputs.
  void KillPlugin();

  // Whether the plugin process has ended without Kill or KillPlugin (killed
  // from outside, crashed).
  bool PluginEndedByItself() const;

  // Ends the signal watcher without letting it act and leaves the signal hub;
  // waits for a watcher that is acting already. Idempotent; not from the
  // watcher itself.
  void EndWatcher();

  // The framework's client of the plugin process: owns the process and the
  // connection to it.
  const std::unique_ptr<plugin::Client> Client;
  // The SDK interface of this plugin; every SDK call goes through it. The
  // descriptors it hands out carry this client's generation.
  const std::shared_ptr<proto::VexoSdkApi> VexoSdkApi;
  // Commands for the watcher (unbuffered; only the watcher reads it). Closed
  // once the watcher has ended, so a late send fails instead of waiting.
  const platform::Chan<launcher::controlSignal> controlSignal;

 private:
  friend void killAfterCloseSignal(ClientRPC& client, platform::SignalHub* hub);

  std::atomic<bool> killed_{false};  // Kill or KillPlugin has run
  std::thread watcher_;
  std::mutex watcher_mu_;  // EndWatcher from a reset and from the destructor
  platform::SignalHub* hub_ = nullptr;
  platform::SignalHub::SubscriptionId subscription_ = 0;
};

// Starts "qxsdk.bin" from `path`, dispenses its SDK interface and arms the
// client's signal watcher on the process signal hub. Never fails: a plugin
// that cannot be started, handshaken or dispensed ends the process with
// status 1 (the reason goes to the default plain-text log, which is off by
// then). Also switches that log off for the rest of the process.
std::shared_ptr<ClientRPC> GenerateClientRPC(std::string_view path);

// The steps of GenerateClientRPC: the framework client and the SDK interface
// for `file` in `path` ...
struct PluginConnection {
  std::unique_ptr<plugin::Client> client;
  std::shared_ptr<proto::VexoSdkApi> api;
};
std::expected<PluginConnection, platform::Error> getClient(std::string_view path, std::string_view file);
// ... and the client made from them (ending the process when there is none).
std::shared_ptr<ClientRPC> initClientWithPath(std::string_view path);

// Arms the client's watcher: on SIGINT, SIGQUIT or SIGTERM (through `hub`) it
// runs Kill, flushes the standard streams and ends the process with status 0
// (at once: no static destructors run under other threads); on Stop on the
// client's control queue it runs Kill and ends. A null hub (or one that
// refuses the subscription) leaves only the control queue watched.
void killAfterCloseSignal(ClientRPC& client, platform::SignalHub* hub);

// The first step of Kill: QX_SDK_DestroySDK (force), which stops and joins
// every motion and flashing the plugin runs, so that none of them drives an
// output after the switch-off; then QX_SDK_InitSDK (1) for the switch-off's
// own components. Results are ignored.
void StopPluginActions(proto::VexoSdkApi& api);

// The switch-off of Kill on any SDK interface: CreateModelComponent
// ("connector", "i2c", "ch341") -> a, ("connector", "pwm", "pca9685") -> p,
// LinkPWMToController (p, a, 0x40) and, when that reports an SDK failure,
// ("connector", "i2c", "cp2112") -> b and LinkPWMToController (p, b, 0x40);
// then Sigmod_PWM_ResetAll (p). Results are ignored.
void ResetPWMOutputs(proto::VexoSdkApi& api);

}  // namespace qxsdk_client::launcher
