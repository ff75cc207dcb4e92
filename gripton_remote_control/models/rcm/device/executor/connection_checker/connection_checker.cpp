/*
 * Decides whether an I2C adapter is usable and turns changes in that answer into feedback
 * messages. A task thread takes commands from the input queue; a check command goes through the
 * executor's CheckState to the driver's, which first tries the watch's cheap answer and otherwise
 * asks the two adapter ports, CH341 before CP2112. The driver remembers which adapter it opened,
 * and the executor remembers the last reported state, so a message goes out just on a transition.
 * Each class guards its remembered value with its own mutex, because other threads may read it
 * while the task works.
 */
#include "gripton_remote_control/models/rcm/device/executor/connection_checker/connection_checker.h"

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/logger/logger.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::models::rcm::device::executor::connection_checker {

namespace log = gripton_remote_control::logger;

namespace {
constexpr const char* kCH341 = "ch341";
constexpr const char* kCP2112 = "cp2112";
constexpr int kOpenAttempts = 10;
constexpr auto kOpenPause = std::chrono::milliseconds(100);
}  // namespace

Driver::Driver(std::unique_ptr<AdapterPort> ch341, std::unique_ptr<AdapterPort> cp2112,
               std::unique_ptr<ChangeWatch> watch)
    : i2cCH341_(std::move(ch341)), i2cCP2112_(std::move(cp2112)), watch_(std::move(watch)) {}

I2C_Model Driver::GetI2CModel() {
  std::lock_guard lk(mu_);
  return model_;
}

bool Driver::WaitForCheck(const platform::Context& stop, platform::Clock::duration period) {
  if (watch_) return watch_->WaitForCheck(stop, period);
  return stop.Done().RecvFor(period).status == platform::ChanStatus::kTimedOut;
}

// Remakes the adapter, then tries to open it up to ten times. Each failure is followed by a 100 ms
// pause, so an adapter that never opens costs about one second of pauses before the last error is
// returned. Cancelling the context ends a pause early and returns the context's error.
platform::Error Driver::waitConnection(AdapterPort& adapter, const platform::Context& ctx) {
  if (auto err = adapter.Reboot()) return err;
  platform::Error last;
  for (int i = 0; i < kOpenAttempts; ++i) {
    last = adapter.Open(rwaddress);
    if (!last) return {};
    // The adapter may need a moment after being made anew.
    if (ctx.Done().RecvFor(kOpenPause).status != platform::ChanStatus::kTimedOut) return ctx.Err();
  }
  return last;
}

bool Driver::CheckState(const platform::Context& ctx) {
  const I2C_Model m = GetI2CModel();
  // The adapter in use, with nothing changed since it was last found, is
  // still there: no round trip to the plugin ten times a second.
  if (watch_ && !m.empty() && watch_->Unchanged()) return true;
  // The watch is told before mu_ is taken, so its own locking never nests inside this mutex.
  auto setModel = [&](I2C_Model v) {
    if (watch_) {
      if (v.empty()) {
        watch_->Forget();
      } else {
        watch_->Checked();
      }
    }
    std::lock_guard lk(mu_);
    model_ = std::move(v);
  };
  // Finds (or keeps) `adapter` as the one in use.
  auto adopt = [&](AdapterPort& adapter, const char* model, const char* other) {
    // With "cp2112" in use and a CH341 found, this check clears the model and returns false; the
    // next one starts from an empty model, opens the CH341 and returns true.
    if (m == other) {
      // A change of adapter passes through one "disconnected" check.
      setModel("");
      return false;
    }
    if (m == model) {
      if (watch_) watch_->Checked();
      return true;
    }
    // The model is empty here and stays so on failure, so the next check asks the ports again and
    // retries the opening.
    if (auto err = waitConnection(adapter, ctx)) {
      log::Error().Err(err).Str("model", model).Msg("Не удалось установить соединение с I2C-адаптером");
      return false;
    }
    setModel(model);
    return true;
  };

  const auto [ch341, ch341Code] = i2cCH341_->CheckConnection();
  if (ch341) return adopt(*i2cCH341_, kCH341, kCP2112);
  if (m == kCH341) {
    if (auto err = i2cCH341_->Close(rwaddress)) log::Error().Err(err).Msg("Не удалось закрыть соединение I2C-адаптера");
  }
  // A non-zero code has the port remade even if this adapter was not in use. Failures to close or
  // remake are just logged, so the CP2112 still gets its turn.
  if (ch341Code != 0) {
    if (auto err = i2cCH341_->Reboot()) log::Error().Err(err).Msg("Не удалось пересоздать I2C-адаптер");
  }
  const auto [cp2112, cp2112Code] = i2cCP2112_->CheckConnection();
  if (cp2112) return adopt(*i2cCP2112_, kCP2112, kCH341);
  if (m == kCP2112) {
    if (auto err = i2cCP2112_->Close(rwaddress)) log::Error().Err(err).Msg("Не удалось закрыть соединение I2C-адаптера");
  }
  if (cp2112Code != 0) {
    if (auto err = i2cCP2112_->Reboot()) log::Error().Err(err).Msg("Не удалось пересоздать I2C-адаптер");
  }
  setModel("");
  return false;
}

ConnectionCheckerCommandExecutor::ConnectionCheckerCommandExecutor(std::unique_ptr<Driver> driver,
                                                                   std::optional<std::string> deviceType)
    : driver_(std::move(driver)), deviceType_(std::move(deviceType)) {}

ConnectionCheckerCommandExecutor::~ConnectionCheckerCommandExecutor() {
  // Cancel must precede join, since the task may be blocked on a queue or in an opening pause.
  if (task_.joinable()) {
    ctx_.Cancel();
    task_.join();
  }
}

platform::Error ConnectionCheckerCommandExecutor::ExecuteCommands(const ControlCommandExecutorConfig& cfg) {
  // A repeated call stops the earlier task first, because run uses the queues without a lock.
  if (task_.joinable()) {
    ctx_.Cancel();
    task_.join();
  }
  in_ = cfg.InCommandsPWM;
  feedback_ = cfg.Feedback;
  {
    std::lock_guard lk(mu_);
    // Starting as connected means a first check that finds an adapter sends nothing, while one
    // that finds none reports a disconnect.
    state_ = std::string(Connected);
  }
  if (!deviceType_) deviceType_ = app_context::GetContext().GetSettings().DeviceType;
  // The atomic lets WaitForCheck choose its path from another thread without reading deviceType_;
  // when true, driver_ is also non-null.
  checksHardware_.store(driver_ && deviceType_ == app_context::context_types::DeviceTypeHardware);
  ctx_ = platform::WithCancel(platform::Context::Background());
  task_ = std::thread([this, ctx = ctx_] { run(ctx); });
  return {};
}

ConnectionState ConnectionCheckerCommandExecutor::GetState() {
  std::lock_guard lk(mu_);
  return state_;
}

bool ConnectionCheckerCommandExecutor::WaitForCheck(const platform::Context& stop, platform::Clock::duration period) {
  // Checks of a virtual arm do nothing and keep the plain period.
  if (checksHardware_.load()) return driver_->WaitForCheck(stop, period);
  return stop.Done().RecvFor(period).status == platform::ChanStatus::kTimedOut;
}

I2C_Model ConnectionCheckerCommandExecutor::GetI2CModel() { return driver_ ? driver_->GetI2CModel() : I2C_Model{}; }

platform::Error ConnectionCheckerCommandExecutor::CheckState(const platform::Context& ctx) {
  if (deviceType_ != app_context::context_types::DeviceTypeHardware || !driver_) return {};
  const bool connected = driver_->CheckState(ctx);
  std::string_view event;
  {
    std::lock_guard lk(mu_);
    if (!connected && state_ != Disconnected) {
      state_ = std::string(Disconnected);
      event = types::event::DEVICE_DISCONNECT;
    } else if (connected && state_ != Connected) {
      state_ = std::string(Connected);
      event = types::event::DEVICE_CONNECT;
    }
  }
  // Sent after mu_ is released, so a full queue cannot block GetState.
  if (!event.empty()) {
    types::Feedback f;
    f.Event = std::string(event);
    f.TypeMessage = types::type_message::Device;
    feedback_.Send(std::move(f), ctx);
  }
  return {};
}

void ConnectionCheckerCommandExecutor::run(const platform::Context& ctx) {
  for (;;) {
    auto got = in_.Recv(ctx);
    if (!got) return;
    if (got->CommandType == types::checker_command::CHECK_STATE) {
      CheckState(ctx);
      continue;
    }
    const std::string text =
        platform::GoSprintf("коннектор pwm [%v]: Неизвестный тип команды при прослушивание входящих команд",
                            got->CommandType);
    log::Error().Msg(text);
    types::Feedback f;
    f.Error.Text = text;
    f.TypeMessage = types::type_message::Device;
    feedback_.Send(std::move(f), ctx);
  }
}

}  // namespace gripton_remote_control::models::rcm::device::executor::connection_checker
