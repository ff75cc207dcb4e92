#include "gripton_remote_control/models/rcm/session/gamepad/gamepad_watcher.h"

#include <cctype>

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/session/gamepad/device_dir_watch.h"

namespace gripton_remote_control::models::rcm::session::gamepad {

namespace ct = app_context::context_types;
namespace log = gripton_remote_control::logger;

std::string ComparableGamepadName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u < 0x80 && std::isalnum(u))) c = '_';
  }
  return out;
}

float AxisValue(int raw) {
  if (raw == -256) return 0;
  if (raw < 0 || raw == 32767) return static_cast<float>(raw) / 32767;
  return static_cast<float>(raw) / 32768;
}

float RoundAxis(float value) {
  if (value >= 0.2f) return 1;
  if (value <= -0.2f) return -1;
  return 0;
}

namespace {

std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

GamepadButtonAlias aliasOf(const std::map<int64_t, GamepadButtonAlias>& set, size_t number) {
  auto it = set.find(static_cast<int64_t>(number));
  return it == set.end() ? GamepadButtonAlias() : it->second;
}

std::map<int64_t, GamepadButtonAlias> Inverse(const std::map<GamepadButtonAlias, int64_t>& aliases) {
  std::map<int64_t, GamepadButtonAlias> out;
  for (const auto& [alias, number] : aliases) out[number] = alias;
  return out;
}

types::Feedback DeviceEvent(std::string_view event) {
  types::Feedback f;
  f.Event = event;
  f.TypeMessage = types::type_message::Device;
  return f;
}

}  // namespace

gamepadWatcher::gamepadWatcher(ListenerPool listenerPool, platform::Chan<types::Feedback> systemEvents,
                               GamepadWatcherEnv env)
    : env_(std::move(env)), listenerPool_(std::move(listenerPool)), systemEvents_(std::move(systemEvents)) {}

gamepadWatcher::~gamepadWatcher() {
  ctx_.Cancel();
  if (task_.joinable()) task_.join();
}

app_context::AppContext& gamepadWatcher::context() const {
  return env_.Context != nullptr ? *env_.Context : app_context::GetContext();
}

platform::Error gamepadWatcher::Pooling(platform::RecvChan<types::ServiceMessage> control,
                                        platform::Chan<types::Feedback> systemEvents) {
  // One poll task per watcher.
  if (task_.joinable()) return {};
  systemEvents_ = std::move(systemEvents);
  task_ = std::thread([this, control = std::move(control)] { poll(control); });
  return {};
}

void gamepadWatcher::poll(platform::RecvChan<types::ServiceMessage> control) {
  // While no gamepad is there, changes in its directory wake the task instead
  // of a look every cycle. Without the watch it looks every cycle.
  std::unique_ptr<DeviceDirWatch> watch;
  if (!env_.DeviceDir.empty()) {
    auto started = DeviceDirWatch::Start(env_.DeviceDir);
    if (started) {
      watch = std::move(*started);
    } else {
      log::Warn().Err(started.error()).Msg("Каталог геймпада не отслеживается: геймпад ищется каждый цикл");
    }
  }
  while (ctx_.Err().ok()) {
    if (auto msg = control.TryRecv(); msg.ok()) {
      this->control(*msg);
      continue;
    }
    if (!gamepad_ && errLogged_ && watch) {
      // The absence is reported: wait for the directory to change, a control
      // message or the end; look again after a while in any case.
      std::optional<types::ServiceMessage> msg;
      const auto r = platform::SelectFor(env_.AbsentRecheck, platform::RecvCase(ctx_.Done()),
                                         platform::RecvCase(control, &msg), platform::RecvCase(watch->Changes()));
      if (r.index == 0) break;
      if (r.index == 1 && r.status == platform::ChanStatus::kOk) {
        this->control(*msg);
        continue;
      }
      // A closed control queue is ready at once: the pause below keeps the
      // loop from spinning on it.
      if (r.index != 1) {
        cycle();
        continue;
      }
    }
    // The pause; only the watcher's end cuts it short.
    if (ctx_.Done().RecvFor(poolingTimeout).status != platform::ChanStatus::kTimedOut) break;
    cycle();
  }
  if (gamepad_) gamepad_->Close();
}

void gamepadWatcher::control(const types::ServiceMessage& msg) {
  if (msg.Body.Signal != types::signal::REBOOT_GAMEPAD) return;
  // The new layout may name the controls otherwise: whatever is held is
  // released under the names it was pressed with.
  releaseAll();
  if (gamepad_) gamepad_->Close();
  gamepad_.reset();
  detectGamepad();
}

void gamepadWatcher::cycle() {
  if (!gamepad_) {
    detectGamepad();
    if (!gamepad_) return;
  }
  Values now = readValues();
  relativeToRest(now.Axes);

  // The state at the open is the baseline (detectGamepad); a reading of
  // another shape than the previous one is only recorded.
  if (now.Buttons.size() != prevStateButtons_.size() || now.Axes.size() != prevStateAxis_.size()) {
    prevStateButtons_ = std::move(now.Buttons);
    prevStateAxis_ = std::move(now.Axes);
    return;
  }

  std::vector<GamepadButtonChangeStateEvent> changes;
  for (size_t i = 0; i < now.Buttons.size(); ++i) {
    if (now.Buttons[i] == prevStateButtons_[i]) continue;
    changes.push_back({aliasOf(buttonsSet_, i), now.Buttons[i], 0, std::string(ButtonType)});
  }
  for (size_t i = 0; i < now.Axes.size(); ++i) {
    if (now.Axes[i] == prevStateAxis_[i]) continue;
    changes.push_back({aliasOf(axisSet_, i), 0, now.Axes[i], std::string(AxisType)});
  }
  handOff(changes);
  prevStateButtons_ = std::move(now.Buttons);
  prevStateAxis_ = std::move(now.Axes);
}

void gamepadWatcher::relativeToRest(std::vector<float>& axes) const {
  for (size_t i = 0; i < axes.size(); ++i) {
    axes[i] = RoundAxis(axes[i]);
    if (i < restAxis_.size() && axes[i] == restAxis_[i]) axes[i] = 0;
  }
}

void gamepadWatcher::releaseAll() {
  std::vector<GamepadButtonChangeStateEvent> changes;
  for (size_t i = 0; i < prevStateButtons_.size(); ++i) {
    if (prevStateButtons_[i] == 0) continue;
    changes.push_back({aliasOf(buttonsSet_, i), 0, 0, std::string(ButtonType)});
    prevStateButtons_[i] = 0;
  }
  for (size_t i = 0; i < prevStateAxis_.size(); ++i) {
    if (prevStateAxis_[i] == 0) continue;
    changes.push_back({aliasOf(axisSet_, i), 0, 0, std::string(AxisType)});
    prevStateAxis_[i] = 0;
  }
  handOff(changes);
}

void gamepadWatcher::handOff(const std::vector<GamepadButtonChangeStateEvent>& changes) {
  // Every hand-off of a cycle is offered at once and the cycle waits for all
  // of them: one slow listener holds the whole gamepad, none is skipped.
  std::vector<platform::SendCase<GamepadButtonChangeStateEvent>> sends;
  for (const auto& change : changes) {
    auto it = listenerPool_.find(change.Button);
    if (it == listenerPool_.end() || it->second.IsNil()) continue;
    sends.emplace_back(it->second, change);
  }
  std::vector<bool> done(sends.size(), false);
  for (size_t left = sends.size(); left > 0;) {
    std::vector<platform::SelectCase> cases;
    std::vector<size_t> index;
    platform::RecvCase stop(ctx_.Done());
    cases.push_back(stop);
    for (size_t i = 0; i < sends.size(); ++i) {
      if (done[i]) continue;
      cases.push_back(sends[i]);
      index.push_back(i);
    }
    const auto r = platform::Select(cases);
    if (r.index <= 0) return;  // the watcher ends
    // A closed queue takes nothing ever again; it counts as done.
    done[index[static_cast<size_t>(r.index) - 1]] = true;
    --left;
  }
}

void gamepadWatcher::report(types::Feedback f) { systemEvents_.Send(std::move(f), ctx_); }

void gamepadWatcher::detectGamepad() {
  auto opened = env_.Open(kGamepadDevice);
  if (opened) {
    log::Info().Str("gamepad_name", (*opened)->Name()).Msg("Найден геймпад");
    errLogged_ = false;
    gamepad_ = std::move(*opened);
    // What the pad reports when opened is its rest (triggers rest fully
    // out, at -32767, on most pads): only a change from it moves anything.
    // Taken before the connection is announced, so that whatever is done
    // with the pad after the announcement counts as a change.
    // An axis fully out at the negative end then is a trigger at rest: back
    // there it is released, so the next pull moves again instead of reading
    // as the opposite direction. Any other axis rests in the middle (a stick
    // held aside at the open is released when let go).
    Values rest = readValues();
    if (!gamepad_) return;
    restAxis_.clear();
    for (float a : rest.Axes) restAxis_.push_back(a <= -1.0f ? -1.0f : 0.0f);
    relativeToRest(rest.Axes);
    prevStateButtons_ = std::move(rest.Buttons);
    prevStateAxis_ = std::move(rest.Axes);
    report(DeviceEvent(types::event::GAMEPAD_CONNECT));
  } else {
    if (!errLogged_) {
      log::Error().Err(opened.error()).Msg("Геймпад не найден");
      context().SetGamepadIsConnected(false);
      errLogged_ = true;
      report(DeviceEvent(types::event::GAMEPAD_DISCONNECT));
    }
    gamepad_.reset();
    return;
  }
  context().SetGamepadIsConnected(true);
  const ct::GamepadButtonAliases aliases = chooseAliases(gamepad_->Name());
  buttonsSet_ = Inverse(aliases.Buttons);
  axisSet_ = Inverse(aliases.Axes);
}

ct::GamepadButtonAliases gamepadWatcher::chooseAliases(const std::string& joystickName) {
  auto& ctx = context();
  const ct::GamePadConfig cfg = ctx.GetGamePadConfig();
  if (!cfg.Autodetect) return cfg.SelectedAlias;

  const std::string name = ComparableGamepadName(Trim(joystickName));
  for (std::string_view known : {kXboxOneSPad, kSonyWirelessController}) {
    if (name != ComparableGamepadName(known)) continue;
    ct::GamePadConfig update;
    update.Autodetect = true;
    update.SelectedDeviceName = known;  // the alias file's name, not the kernel's
    update.Default = cfg.Default;
    ctx.SetGamePadConfig(update);  // on failure the configuration stays as it was
    return ctx.GetGamePadConfig().SelectedAlias;
  }
  ct::GamePadConfig update;
  update.Autodetect = true;
  update.SelectedDeviceName = cfg.Default;
  update.Default = cfg.Default;
  ctx.SetGamePadConfig(update);
  const ct::GamePadConfig now = ctx.GetGamePadConfig();
  types::Feedback f = DeviceEvent(types::event::GAMEPAD_CHANGE_ALIAS);
  f.GamepadConfig = now;
  report(std::move(f));
  return now.SelectedAlias;
}

gamepadWatcher::Values gamepadWatcher::readValues() {
  Values v;
  if (!gamepad_) return v;
  auto [state, err] = gamepad_->Read();
  if (err) {
    // Unplugged: every pressed button and deflected axis returns to rest.
    gamepad_->Close();
    gamepad_.reset();
    v.Buttons.assign(prevStateButtons_.size(), 0);
    v.Axes.assign(prevStateAxis_.size(), 0);
    return v;
  }
  const int buttons = gamepad_->ButtonCount();
  v.Buttons.reserve(static_cast<size_t>(buttons));
  for (int i = 0; i < buttons; ++i) v.Buttons.push_back(i < 32 && (state.Buttons >> i & 1U) ? 1 : 0);
  v.Axes.reserve(state.AxisData.size());
  for (int raw : state.AxisData) v.Axes.push_back(AxisValue(raw));
  return v;
}

}  // namespace gripton_remote_control::models::rcm::session::gamepad
