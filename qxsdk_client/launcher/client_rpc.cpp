#include "qxsdk_client/launcher/client_rpc.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/process_signals.h"
#include "platform/std_log.h"
#include "qxsdk_client/launcher/generation_tagged_api.h"
#include "qxsdk_client/proto/grpc_client.h"
#include "qxsdk_client/proto/plugin_def.h"

namespace qxsdk_client::launcher {
namespace {

// Ends the process at once: what is buffered for standard output and error
// is written first, static destructors do not run under the threads still
// working (the structured log writes every line as it comes, so nothing of
// it is pending). A stream another thread holds (a read of standard input, a
// write stuck on a full pipe) is left as it is rather than waited for.
[[noreturn]] void ExitNow(int status) {
  for (FILE* stream : {stdout, stderr}) {
    if (::ftrylockfile(stream) == 0) {
      ::fflush_unlocked(stream);
      ::funlockfile(stream);
    }
  }
  ::_exit(status);
}

Generation NextGeneration() {
  static std::atomic<Generation> last{0};
  Generation prev = last.load();
  Generation next;
  do {
    next = prev >= kMaxGeneration ? 1 : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

std::string JoinPath(std::string_view dir, std::string_view file) {
  // A bare name would be looked up in PATH; the plugin is only ever taken
  // from the given directory (the working directory when none is given).
  if (dir.empty()) return "./" + std::string(file);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(file);
  return out;
}

void Watch(ClientRPC* client, platform::RecvChan<int> signals) {
  std::optional<int> signo;
  std::optional<controlSignal> command;
  const platform::SelectResult r =
      platform::Select(platform::RecvCase(signals, &signo), platform::RecvCase(client->controlSignal, &command));
  if (r.fired(0)) {
    client->Kill();
    ExitNow(0);
  }
  if (r.fired(1) && command && *command == Stop) client->Kill();
  // Acts once: later sends fail instead of waiting for a reader.
  client->controlSignal.Close();
}

}  // namespace

ClientRPC::ClientRPC(std::unique_ptr<plugin::Client> client, std::shared_ptr<proto::VexoSdkApi> api)
    : Client(std::move(client)), VexoSdkApi(std::move(api)), controlSignal() {}

ClientRPC::~ClientRPC() {
  EndWatcher();
  // Client's destructor kills the plugin if it still runs.
}

void ClientRPC::Kill() {
  if (Client) {
    // A client of its own on the same connection, with a deadline per call.
    proto::GRPCClient api(Client->Channel(), kResetCallTimeout);
    StopPluginActions(api);
    ResetPWMOutputs(api);
  }
  // Only now: a plugin killed part-way through the reset leaves outputs on.
  KillPlugin();
}

void ClientRPC::KillPlugin() {
  killed_.store(true);
  if (Client) Client->Kill();
}

bool ClientRPC::PluginEndedByItself() const { return Client && !killed_.load() && Client->Exited(); }

void ClientRPC::EndWatcher() {
  std::lock_guard lk(watcher_mu_);
  if (hub_ != nullptr) {
    hub_->Unsubscribe(subscription_);
    hub_ = nullptr;
  }
  controlSignal.Close();
  if (watcher_.joinable()) watcher_.join();
}

void StopPluginActions(proto::VexoSdkApi& api) {
  // Destroying every component stops and joins the plugin's running motions
  // and flashing; the registry is then made anew for the switch-off's own
  // components.
  api.QX_SDK_DestroySDK(true);
  api.QX_SDK_InitSDK(1);
}

void ResetPWMOutputs(proto::VexoSdkApi& api) {
  constexpr uint64_t kPCA9685Address = 0x40;
  const int64_t adapter = api.QX_SDK_CreateModelComponent("connector", "i2c", "ch341").descriptor;
  const int64_t pwm = api.QX_SDK_CreateModelComponent("connector", "pwm", "pca9685").descriptor;
  const auto link = api.QX_SDK_LinkPWMToController(pwm, adapter, kPCA9685Address);
  // An unreachable plugin (a call error, code 0, no text) is no failed link.
  if (!link.errorText.empty() || link.errorCode != 0) {
    const int64_t fallback = api.QX_SDK_CreateModelComponent("connector", "i2c", "cp2112").descriptor;
    api.QX_SDK_LinkPWMToController(pwm, fallback, kPCA9685Address);
  }
  api.QX_SDK_Sigmod_PWM_ResetAll(pwm);
}

void killAfterCloseSignal(ClientRPC& client, platform::SignalHub* hub) {
  std::lock_guard lk(client.watcher_mu_);
  if (client.watcher_.joinable()) return;  // armed once
  platform::RecvChan<int> signals;         // nil: never ready
  if (hub != nullptr) {
    // One signal is enough: the watcher acts once.
    platform::Chan<int> ch(1);
    auto id = hub->Subscribe({SIGINT, SIGQUIT, SIGTERM}, ch);
    if (id) {
      client.hub_ = hub;
      client.subscription_ = *id;
      signals = ch;
    } else {
      platform::StdLogPrint("Error: " + id.error().Message());
    }
  }
  client.watcher_ = std::thread(Watch, &client, std::move(signals));
}

std::expected<PluginConnection, platform::Error> getClient(std::string_view path, std::string_view file) {
  plugin::ClientConfig cfg;
  cfg.handshake = proto::Handshake;
  cfg.plugins = proto::PluginMap;
  cfg.cmd = {JoinPath(path, file)};
  // No stdout_line/stderr_line: whatever the plugin prints is read and
  // dropped, and the framework itself reports only through its results.
  auto client = plugin::Client::Start(std::move(cfg));
  if (!client) return std::unexpected(client.error());
  auto api = (*client)->Dispense<proto::VexoSdkApi>(proto::kVexoSdkPluginName);
  if (!api) return std::unexpected(api.error());  // the client kills the plugin
  return PluginConnection{std::move(*client), std::move(*api)};
}

std::shared_ptr<ClientRPC> initClientWithPath(std::string_view path) {
  auto conn = getClient(path, kPluginFileName);
  if (!conn) {
    platform::StdLogPrint("Error: " + conn.error().Message());
    // The plain-text log may be off by now: the terminal hears it anyway.
    if (platform::StdLogDiscarded()) std::fprintf(stderr, "Error: %s\n", conn.error().Message().c_str());
    ExitNow(1);
  }
  auto api = std::make_shared<GenerationTaggedApi>(std::move(conn->api), NextGeneration());
  auto client = std::make_shared<ClientRPC>(std::move(conn->client), std::move(api));
  auto hub = platform::ProcessSignalHub();
  if (!hub) platform::StdLogPrint("Error: " + hub.error().Message());
  killAfterCloseSignal(*client, hub ? *hub : nullptr);
  return client;
}

std::shared_ptr<ClientRPC> GenerateClientRPC(std::string_view path) {
  platform::StdLogDiscard();
  return initClientWithPath(path);
}

}  // namespace qxsdk_client::launcher
