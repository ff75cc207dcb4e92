#include "gripton_remote_control/drivers/sdk/client.h"

#include <functional>
#include <mutex>
#include <utility>

#include "gripton_remote_control/logger/logger.h"

#include "lmf_lib/helpers/executable_path.h"
#include "platform/gofmt.h"
#include "qx_sdk_blockly/app/wrapper/client.h"

namespace gripton_remote_control::drivers {
namespace {

struct State {
  std::mutex mu;                       // guards everything below
  std::string path;                    // guarded by mu
  std::shared_ptr<ClientRPC> client;   // guarded by mu
  bool shutDown = false;               // guarded by mu: the program is ending
  std::function<void()> onRestart;     // guarded by mu
};

State& state() {
  // Made at start-up (below) and never destroyed: threads may still be
  // calling Client while the process exits.
  static State* s = [] {
    auto* made = new State;
    made->path = lmf_lib::helpers::ExecutablePath("").first;
    return made;
  }();
  return *s;
}

// The executable's directory is noted before main runs.
[[maybe_unused]] const bool path_noted = (state(), true);

}  // namespace

std::string Path() {
  std::lock_guard lk(state().mu);
  return state().path;
}

void SetPath(std::string path) {
  std::lock_guard lk(state().mu);
  state().path = std::move(path);
}

std::shared_ptr<ClientRPC> Client() {
  State& s = state();
  std::shared_ptr<ClientRPC> ended;
  std::shared_ptr<ClientRPC> live;
  std::function<void()> onRestart;
  {
    // Held while a plugin starts: concurrent first uses make one client.
    std::lock_guard lk(s.mu);
    if (s.client && !s.shutDown && s.client->PluginEndedByItself()) {
      // The plugin ended by itself (killed, crashed): every call through it
      // would fail from now on. It is started again, as after a reset; the
      // drivers re-make their components when their calls meet the new
      // plugin (the connection checker sees the adapter go and come back).
      ended = std::move(s.client);
      s.client.reset();
      ended->EndWatcher();
      qx_sdk_blockly::app::wrapper::SetClient(nullptr);
      onRestart = s.onRestart;
    }
    if (!s.client) s.client = qxsdk_client::launcher::GenerateClientRPC(s.path);
    if (!qx_sdk_blockly::app::wrapper::Client()) qx_sdk_blockly::app::wrapper::SetClient(s.client);
    live = s.client;
  }
  if (ended) {
    logger::Error().Msg("Плагин SDK завершил работу, запущен заново");
    if (onRestart) onRestart();
  }
  return live;
}

void SetPluginRestartNotice(std::function<void()> notice) {
  std::lock_guard lk(state().mu);
  state().onRestart = std::move(notice);
}

void ShutdownClient() {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.shutDown = true;
  if (!s.client) return;
  // A watcher that has taken a signal finishes its switch-off and ends the
  // process while this waits; one that has not is ended without acting, and
  // the switch-off is done here, once. The client stays: later calls through
  // it fail as calls, and no new plugin is started.
  s.client->EndWatcher();
  s.client->Kill();
}

void ResetClient() {
  State& s = state();
  std::shared_ptr<ClientRPC> old;
  {
    std::lock_guard lk(s.mu);
    if (!s.client) return;
    old = std::move(s.client);
    s.client.reset();
    // Its watcher must not act on a later signal; then the plugin goes.
    old->EndWatcher();
    old->KillPlugin();
    qx_sdk_blockly::app::wrapper::SetClient(nullptr);
  }
  // `old` is freed here unless another thread still calls through it.
}

platform::Error SDKResultError(int64_t errorCode, std::string_view errorText, const platform::Error& callError) {
  if (errorCode != 0) {
    return platform::Error::New(platform::GoSprintf("errorCode:%d - errorText:%s", errorCode, errorText));
  }
  return callError;
}

}  // namespace gripton_remote_control::drivers
