/*
 * Drives an LED from a command queue with two threads: a receiving task that sorts incoming
 * commands, and a worker that carries them out one at a time. Light commands pass through
 * commandQueue_, while connection commands are handled by the receiving task itself, which closes
 * the worker's gate, writeNextCommand_, before it connects or disconnects the driver.
 * executableCommand_ holds the colour or flashing command in force, or the wish received while the
 * LED or its power was off, and is shown again afterwards. Both threads report through feedback_,
 * and mutex_ guards the queue, the gate and executableCommand_.
 */
#include "gripton_remote_control/models/rcm/device/executor/led/led_executor.h"

#include <chrono>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::models::rcm::device::executor::led {
namespace {

using namespace std::chrono_literals;
namespace lm = drivers::led::light_measurement;
namespace lc = types::led_command;
using lmf_lib::log::Errorf;
using platform::ChanStatus;
using platform::Error;
using types::LEDCommand;

// The flashing the LED shows for "FLASHING": 5 times a second until the next
// command; and the flicker of a power unit switched off: 1 s, repeated.
constexpr lm::Frequency kFlashingFrequency = 5;
constexpr auto kFlashingPause = 200ms;
constexpr auto kFlickerDuration = 1s;

}  // namespace

LEDCommandExecutor::~LEDCommandExecutor() {
  ctx_.Cancel();
  {
    // The lock matters: a worker that has just found the context alive holds mutex_ until it is
    // waiting, so this wake-up cannot fall in between and leave the join below hanging.
    std::lock_guard lk(mutex_);
    changed_.notify_all();
  }
  if (receiver_.joinable()) receiver_.join();
  if (worker_.joinable()) worker_.join();
}

Error LEDCommandExecutor::ExecuteCommands(const ControlCommandExecutorConfig& cfg) {
  const char* missing = nullptr;
  if (cfg.InCommandsLED.IsNil()) {
    missing = "входящий канал исполнителя не инициализирован, невозможно запустить работу исполнителя команд";
  } else if (cfg.Feedback.IsNil()) {
    missing = "канал обратной связи LED-светодиода не инициализирован, невозможно запустить работу исполнителя команд";
  }
  if (missing != nullptr) {
    auto err = Error::New(missing);
    logger::Error().Err(err).Send();
    return err;
  }
  // worker_ stays joinable until the destructor, so one object starts only once. The check
  // precedes the assignments below because running threads read those fields without a lock.
  if (worker_.joinable()) return Error::New("исполнитель команд LED-светодиода уже запущен");
  in_ = cfg.InCommandsLED;
  feedback_ = cfg.Feedback;
  driver_ = cfg.LEDContext.Driver;
  deviceType_ = app_context::GetContext().GetSettings().DeviceType;
  context_ = LedContext{cfg.LEDContext.Name, cfg.LEDContext.RedPin, cfg.LEDContext.GreenPin, cfg.LEDContext.BluePin,
                        LEDState::SINGLE_PULSE};
  {
    std::lock_guard lk(mutex_);
    commandQueue_.clear();
    writeNextCommand_ = true;
  }
  ctx_ = platform::WithCancel(platform::Context::Background());
  worker_ = std::thread([this, ctx = ctx_] { checkQueue(ctx); });
  receiver_ = std::thread([this, ctx = ctx_] { receive(ctx); });
  return nullptr;
}

// Returns a copy without the token. A flicker does not change the answer, so during a power cut a
// client still gets the colour that will come back.
types::LedCommand LEDCommandExecutor::GetExucutableCommand() const {
  std::lock_guard lk(mutex_);
  return {executableCommand_.CommandType, executableCommand_.Color};
}

// ---- the receiving task ----

void LEDCommandExecutor::receive(const platform::Context& ctx) {
  // Enters an empty queue as its head. addCommandQueue replaces only the second entry, so a quick
  // first command from outside waits behind it.
  addCommandQueue(LEDCommand{std::string(lc::SET_COLOR), lm::Green, ""});
  for (;;) {
    auto got = in_.Recv(ctx);
    if (got.status == ChanStatus::kCanceled) return;
    if (!got.ok()) {
      logger::Error().Err(Error::New("входящий канал исполнителя команд LED-светодиода закрыт")).Send();
      return;
    }
    const LEDCommand& c = *got;
    Error err;
    if (c.CommandType == lc::DEVICE_CONNECTED) {
      {
        std::lock_guard lk(mutex_);
        // Drops what was queued before the connection; on hardware, Connect takes the command to
        // show from executableCommand_. A step under way is not stopped here, which is why the
        // worker compares seq before it pops.
        commandQueue_.clear();
      }
      err = Connect(c);
    } else if (c.CommandType == lc::DEVICE_DISCONNECTED) {
      err = Disconnect(c);
    } else if (c.CommandType == lc::POWER_UNIT_CONNECTED) {
      err = PowerUnitConnected(c);
    } else if (c.CommandType == lc::POWER_UNIT_DISCONNECTED) {
      err = PowerUnitDisconnected(c);
    } else if (isDisconnected_ || powerIsOff_) {
      // Remembered, shown once the LED or the power is back.
      setExecutable(c);
    } else {
      addCommandQueue(c);
    }
    if (err) sendError(err);
  }
}

Error LEDCommandExecutor::Connect(const LEDCommand& c) {
  Error err;
  if (deviceType_ == drivers::led::LEDTypeHardware && driver_ && driver_->GetDescriptor() == -1) {
    haltWorker();
    if (auto e = driver_->Connect()) {
      logger::Error().Err(e).Str("command_type", c.CommandType).Msg("LED-светодиод : Ошибка выполнения [Connect]");
      err = Errorf("LED-светодиод : Ошибка выполнения [Connect]: %v", e);
    } else {
      LEDCommand taken;
      {
        std::lock_guard lk(mutex_);
        taken = std::exchange(executableCommand_, LEDCommand{});
      }
      // The gate is still closed here, so the command starts only at setWriteNextCommand(true)
      // below.
      if (taken != LEDCommand{}) addCommandQueue(taken);
      isDisconnected_ = false;
      powerIsOff_ = false;
    }
  }
  // Reached on every path, because Disconnect closes the gate for a virtual LED as well.
  setWriteNextCommand(true);
  return err;
}

Error LEDCommandExecutor::Disconnect(const LEDCommand&) {
  Error err;
  if (hardwareWithComponent()) {
    haltWorker();
    if (auto e = driver_->Disconnect()) {
      logger::Error().Err(e).Msg("LED-светодиод: Ошибка выполнения [Disconnect]");
      err = Errorf("LED-светодиод: Ошибка выполнения [Disconnect]: %v", e);
    } else {
      isDisconnected_ = true;
    }
  }
  setWriteNextCommand(false);
  return err;
}

Error LEDCommandExecutor::PowerUnitConnected(const LEDCommand&) {
  LEDCommand remembered;
  {
    std::lock_guard lk(mutex_);
    remembered = executableCommand_;
  }
  // The remembered command is copied, not taken, so it stays in force. With blue remembered during
  // a flicker, blue is queued and nextStep calls Stop before showing it.
  if (remembered != LEDCommand{}) addCommandQueue(remembered);
  powerIsOff_ = false;
  return nullptr;
}

Error LEDCommandExecutor::PowerUnitDisconnected(const LEDCommand& c) {
  // Reported here at once and again by Flicker when the worker runs the queued step, so one power
  // cut can give two FLICKER records.
  sendFeedback(LEDCommand{std::string(lc::FLICKER), c.Color, c.Token});
  addCommandQueue(LEDCommand{std::string(lc::FLICKER), c.Color, c.Token});
  powerIsOff_ = true;
  return nullptr;
}

// ---- the queue ----

void LEDCommandExecutor::addCommandQueue(LEDCommand c) {
  // The running command keeps index 0 until its step ends, so index 1 is the only waiting place.
  // With A running, B and then C leave [A, C], and B is neither shown nor reported. seq tells two
  // equal commands apart.
  std::lock_guard lk(mutex_);
  Queued q{nextSeq_++, std::move(c)};
  if (commandQueue_.size() < 2) commandQueue_.push_back(std::move(q));
  else commandQueue_[1] = std::move(q);
  changed_.notify_all();
}

void LEDCommandExecutor::removeCommandQueue(uint64_t seq) {
  std::lock_guard lk(mutex_);
  if (!commandQueue_.empty() && commandQueue_.front().seq == seq) commandQueue_.pop_front();
}

std::optional<LEDCommandExecutor::Queued> LEDCommandExecutor::getFirstElementQueue() {
  std::lock_guard lk(mutex_);
  if (commandQueue_.empty()) return std::nullopt;
  return commandQueue_.front();
}

void LEDCommandExecutor::setWriteNextCommand(bool v) {
  std::lock_guard lk(mutex_);
  writeNextCommand_ = v;
  changed_.notify_all();
}

void LEDCommandExecutor::haltWorker() {
  std::unique_lock lk(mutex_);
  writeNextCommand_ = false;
  // The worker tests the gate and sets stepRunning_ under one lock, so once the step has ended no
  // other can start until the gate opens. The ctx_ condition lets a stop through even while a step
  // is still running.
  changed_.wait(lk, [&] { return !stepRunning_ || ctx_.Err(); });
}

void LEDCommandExecutor::setExecutable(const LEDCommand& c) {
  std::lock_guard lk(mutex_);
  executableCommand_ = c;
}

// Waits on the queue instead of polling it: woken by a new command, by the
// gate opening and by the stop.
void LEDCommandExecutor::checkQueue(const platform::Context& ctx) {
  for (;;) {
    Queued head;
    {
      std::unique_lock lk(mutex_);
      changed_.wait(lk, [&] { return ctx.Err() || (writeNextCommand_ && !commandQueue_.empty()); });
      if (ctx.Err()) return;
      head = commandQueue_.front();
      nextCommand_ = head.command;
      stepRunning_ = true;
    }
    // Runs on a copy and without mutex_, so the receiving task can go on queueing while a send or
    // a driver call takes its time.
    nextStep(head.command);
    {
      std::lock_guard lk(mutex_);
      stepRunning_ = false;
      // If step 4 is running when the queue is cleared and command 5 is added, the front is 5, not
      // 4, and stays to be run.
      if (!commandQueue_.empty() && commandQueue_.front().seq == head.seq) commandQueue_.pop_front();
      changed_.notify_all();
    }
  }
}

void LEDCommandExecutor::nextStep(const LEDCommand& c) {
  // Done before every command, even an unknown one, so the previous light is stopped first. A
  // failure is reported but does not keep the new command from being tried.
  if (auto err = Stop()) sendError(err);
  Error err;
  if (c.CommandType == lc::SET_COLOR) {
    err = SetColor(c);
  } else if (c.CommandType == lc::FLASHING) {
    err = Flashing(c);
  } else if (c.CommandType == lc::FLICKER) {
    err = Flicker(c);
  } else if (c.CommandType == lc::LED_STOP) {
    err = Stop();
  } else {
    logger::Error().Str("command_type", platform::GoSprintf("%+v", c.CommandType)).Send();
    err = Errorf("LED-светодиод: Неизвестный тип команды: %v", c.CommandType);
  }
  if (err) sendError(err);
}

// False for a virtual LED, a missing driver or a descriptor of -1; the light operations then send
// their record and leave the driver alone.
bool LEDCommandExecutor::hardwareWithComponent() const {
  return deviceType_ == drivers::led::LEDTypeHardware && driver_ && driver_->GetDescriptor() != -1;
}

Error LEDCommandExecutor::SetColor(const LEDCommand& c) {
  // The command in force is known whatever the device type, so a new
  // control client sees it on a virtual arm too; set before it is reported.
  setExecutable(c);
  sendFeedback(c);
  if (!hardwareWithComponent()) return nullptr;
  if (auto e = driver_->SinglePulse(c.Color, std::chrono::nanoseconds{0})) {
    logger::Error().Err(e).Str("command_type", c.CommandType).Msg("LED-светодиод, ошибка выполнения [SinglePulse]");
    return Errorf("LED-светодиод, ошибка выполнения [SinglePulse]: %v", e);
  }
  return nullptr;
}

Error LEDCommandExecutor::Flashing(const LEDCommand& c) {
  setExecutable(c);
  sendFeedback(c);
  if (!hardwareWithComponent()) return nullptr;
  if (auto e = driver_->FlashingWithFrequency({c.Color, std::chrono::nanoseconds{0}, kFlashingPause, kFlashingFrequency})) {
    logger::Error().Err(e).Msg("Ошибка выполнения [FlashingWithFrequency]");
    return Errorf("ошибка выполнения [FlashingWithFrequency]: %v", e);
  }
  return nullptr;
}

// Does not call setExecutable: the colour in force has to outlive the flicker, since
// PowerUnitConnected queues it again.
Error LEDCommandExecutor::Flicker(const LEDCommand& c) {
  sendFeedback(c);
  if (!hardwareWithComponent()) return nullptr;
  if (auto e = driver_->Flicker({c.Color, kFlickerDuration}, 0)) {
    logger::Error().Err(e).Str("command_type", c.CommandType).Msg("LED-светодиод, ошибка выполнения [Flicker]");
    return Errorf("LED-светодиод, ошибка выполнения [Flicker]: %w", e);
  }
  return nullptr;
}

Error LEDCommandExecutor::Stop() {
  if (!hardwareWithComponent()) return nullptr;
  return driver_->Stop();
}

// Called from both threads. The token is left out of the record, and ctx_ is passed so that a stop
// can end a waiting send.
void LEDCommandExecutor::sendFeedback(const LEDCommand& c) {
  types::Feedback f;
  f.LedCommand = {c.CommandType, c.Color};
  f.TypeMessage = types::type_message::Device;
  (void)feedback_.Send(std::move(f), ctx_);
}

void LEDCommandExecutor::sendError(const Error& err) {
  types::Feedback f;
  f.Error.Text = err.Message();
  f.TypeMessage = types::type_message::Device;
  (void)feedback_.Send(std::move(f), ctx_);
}

}  // namespace gripton_remote_control::models::rcm::device::executor::led
