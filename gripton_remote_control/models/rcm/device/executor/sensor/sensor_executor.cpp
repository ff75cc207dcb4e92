/*
 * Takes sensor commands from a queue on one worker thread and turns readings into feedback
 * records. ExecuteCommands checks the queues, ends an earlier worker, resets the context and
 * starts a new one. For a read, run calls ReadCurrent, which first lets IsConnected judge the
 * voltage and then compares the current with the limit and with the remembered power state. The
 * context and that power flag are shared with the getters under mu_, and records are sent after
 * the lock is released, so a full feedback queue does not block the getters.
 */
#include "gripton_remote_control/models/rcm/device/executor/sensor/sensor_executor.h"

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/logger/logger.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::models::rcm::device::executor::sensor {

namespace log = gripton_remote_control::logger;
namespace ev = types::event;

namespace {

// No sensor: nothing is read.
class NoSensor final : public SensorPort {
 public:
  std::pair<Ampere, platform::Error> Current() override { return {Ampere{}, platform::Error::New("нет датчика тока")}; }
  std::pair<Volt, platform::Error> Voltage() override { return {Volt{}, platform::Error::New("нет датчика тока")}; }
  platform::Error Connect() override { return {}; }
  platform::Error Disconnect() override { return {}; }
  int64_t GetDescriptor() const override { return -1; }
};

}  // namespace

SensorCommandExecutor::SensorCommandExecutor(std::unique_ptr<SensorPort> port, std::optional<std::string> deviceType)
    : port_(std::move(port)), deviceType_(std::move(deviceType)) {}

SensorCommandExecutor::~SensorCommandExecutor() {
  if (task_.joinable()) {
    // Cancel has to come before join: it ends the worker's wait in Recv, without which join could
    // wait forever.
    ctx_.Cancel();
    task_.join();
  }
}

platform::Error SensorCommandExecutor::ExecuteCommands(const ControlCommandExecutorConfig& cfg) {
  const char* missing = nullptr;
  if (cfg.InCommandsSensor.IsNil()) {
    missing = "входящий канал исполнителя не инициализирован, невозможно запустить работу исполнителя команд для Sensor";
  } else if (cfg.Feedback.IsNil()) {
    missing =
        "канал обратной связи Датчика тока не инициализирован, невозможно запустить работу исполнителя команд для "
        "Sensor";
  }
  if (missing != nullptr) {
    auto err = platform::Error::New(missing);
    log::Error().Err(err).Send();
    return err;
  }
  // The old worker reads in_, feedback_ and port_ without a lock, so it must be gone before they
  // are replaced. A call refused above for a missing queue leaves a running worker as it was.
  if (task_.joinable()) {
    ctx_.Cancel();
    task_.join();
  }
  in_ = cfg.InCommandsSensor;
  feedback_ = cfg.Feedback;
  if (!port_) port_ = std::make_unique<NoSensor>();
  if (!deviceType_) deviceType_ = app_context::GetContext().GetSettings().DeviceType;
  {
    std::lock_guard lk(mu_);
    context_ = SensorContext{};
    context_.PossibleCurrent = Ampere(cfg.SensorContext.PossibleCurrent);
  }
  ctx_ = platform::WithCancel(platform::Context::Background());
  task_ = std::thread([this, ctx = ctx_] { run(ctx); });
  return {};
}

SensorState SensorCommandExecutor::GetState() {
  std::lock_guard lk(mu_);
  return context_.State;
}

drivers::servodrive::measuring::State SensorCommandExecutor::GetPowerUnitState() {
  std::lock_guard lk(mu_);
  return !(context_.State != SensorState::DISCONNECTED && context_.Current.value < 0.001f);
}

// The caller must hold mu_: the current is read from context_ here, and mu_ cannot be locked twice
// by one thread.
types::Feedback SensorCommandExecutor::record(std::string_view event) {
  types::Feedback f;
  f.Current = context_.Current;
  f.TypeMessage = types::type_message::Device;
  f.Event = std::string(event);
  return f;
}

void SensorCommandExecutor::send(types::Feedback f, const platform::Context& ctx) { feedback_.Send(std::move(f), ctx); }

void SensorCommandExecutor::run(const platform::Context& ctx) {
  for (;;) {
    auto got = in_.Recv(ctx);
    if (!got) return;
    const std::string& type = got->CommandType;
    if (type == types::sensor_command::READ_CURRENT) {
      // Only a failed current reading arrives here. A failed voltage reading counts as a
      // disconnected sensor in IsConnected and is no error.
      if (auto err = ReadCurrent(ctx)) {
        types::Feedback f;
        f.Error.Text = err.Message();
        f.TypeMessage = types::type_message::Device;
        send(std::move(f), ctx);
      }
    } else if (type == types::sensor_command::DEVICE_CONNECTED) {
      port_->Connect();
    } else if (type == types::sensor_command::DEVICE_DISCONNECTED) {
      port_->Disconnect();
    } else {
      const std::string text = platform::GoSprintf("неизвестный тип команды: %v", type);
      log::Error().Msg(text);
      types::Feedback f;
      f.Error.Text = text;
      f.TypeMessage = types::type_message::Device;
      send(std::move(f), ctx);
    }
  }
}

bool SensorCommandExecutor::IsConnected(const platform::Context& ctx) {
  const auto [volt, err] = port_->Voltage();
  // A successful reading of 0 V also means disconnected.
  const bool connected = !err && volt.value != 0;
  std::optional<types::Feedback> out;
  {
    std::lock_guard lk(mu_);
    if (context_.State == SensorState::DISCONNECTED) {
      if (connected) {
        // The current has not been read yet at this point, so this record carries the value stored
        // by an earlier read.
        out = record(ev::SENSOR_CONNECTED);
        context_.State = SensorState::NORMAL;
      } else {
        // Counting the power unit as on while the sensor is away makes the first 0 A after its
        // return report POWER_UNIT_DISABLED.
        prevServoState_ = true;
      }
    } else if (!connected) {
      context_.State = SensorState::DISCONNECTED;
      out = record(ev::SENSOR_DISCONNECTED);
      prevServoState_ = true;
    }
  }
  if (out) send(std::move(*out), ctx);
  return connected;
}

platform::Error SensorCommandExecutor::ReadCurrent(const platform::Context& ctx) {
  if (deviceType_ != app_context::context_types::DeviceTypeHardware || port_->GetDescriptor() == -1) return {};
  if (!IsConnected(ctx)) return {};
  const auto [current, err] = port_->Current();
  types::Feedback f;
  {
    std::lock_guard lk(mu_);
    context_.Current = current;
    if (err) return err;
    f = record("");
    const float c = current.value;
    const float possible = context_.PossibleCurrent.value;
    // The checks run in order and a later one overwrites Event, while State keeps its change. With
    // a limit of 1.5 and the power unit last seen off, 1.6 A sets CRITICAL_EXCESS but is sent as
    // POWER_UNIT_ENABLED; the next 1.7 A is sent as CRITICAL_CURRENT_EXCESS.
    if (c > possible) {
      f.Event = ev::CRITICAL_CURRENT_EXCESS;
      context_.State = SensorState::CRITICAL_EXCESS;
    }
    if (c < possible && context_.State == SensorState::CRITICAL_EXCESS) {
      f.Event = ev::NO_EXCESS;
      context_.State = SensorState::NORMAL;
    }
    // Off needs exactly 0 and on needs more than 0.001, so 0.0005 A leaves the flag as it is.
    if (c == 0 && prevServoState_) {
      f.Event = ev::POWER_UNIT_DISABLED;
      prevServoState_ = false;
    }
    if (c > 0.001f && !prevServoState_) {
      f.Event = ev::POWER_UNIT_ENABLED;
      prevServoState_ = true;
    }
  }
  send(std::move(f), ctx);
  return {};
}

}  // namespace gripton_remote_control::models::rcm::device::executor::sensor
