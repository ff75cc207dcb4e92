// The LED's command executor: keeps at most two commands (the one being shown
// and the newest behind it), shows them one after another through the LED
// driver, and reports every colour command on the LED's feedback queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gripton_remote_control/drivers/led/led.h"
#include "gripton_remote_control/models/rcm/device/executor/contract.h"
#include "gripton_remote_control/models/rcm/types/commands.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "platform/chan.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::device::executor::led {

enum class LEDState : int64_t { SINGLE_PULSE = 0, CRITICAL_CURRENT = 1, DISCONNECTED = 2 };

struct LedContext {
  std::string Name;
  int64_t RedPin = 0;
  int64_t GreenPin = 0;
  int64_t BluePin = 0;
  LEDState State = LEDState::SINGLE_PULSE;
};

class LEDCommandExecutor final : public ControlCommandExecutor {
 public:
  LEDCommandExecutor() = default;
  // Stops and joins both tasks.
  ~LEDCommandExecutor() override;
  LEDCommandExecutor(const LEDCommandExecutor&) = delete;
  LEDCommandExecutor& operator=(const LEDCommandExecutor&) = delete;

  // Needs InCommandsLED and Feedback; reads the device type, then starts the
  // queue's worker and the receiving task.
  platform::Error ExecuteCommands(const ControlCommandExecutorConfig& cfg) override;

  // The command in force (type and colour), for a new control client.
  types::LedCommand GetExucutableCommand() const;

 private:
  struct Queued {
    uint64_t seq = 0;
    types::LEDCommand command;
  };

  // The receiving task and what it does per command.
  void receive(const platform::Context& ctx);
  platform::Error Connect(const types::LEDCommand& c);
  platform::Error Disconnect(const types::LEDCommand& c);
  platform::Error PowerUnitConnected(const types::LEDCommand& c);
  platform::Error PowerUnitDisconnected(const types::LEDCommand& c);

  // The queue's worker and the operations it runs.
  void checkQueue(const platform::Context& ctx);
  void nextStep(const types::LEDCommand& c);
  platform::Error SetColor(const types::LEDCommand& c);
  platform::Error Flashing(const types::LEDCommand& c);
  platform::Error Flicker(const types::LEDCommand& c);
  platform::Error Stop();

  void addCommandQueue(types::LEDCommand c);
  // Drops the head only when it is still the entry `seq`: a reconnection may
  // have emptied the queue and queued new commands meanwhile.
  void removeCommandQueue(uint64_t seq);
  std::optional<Queued> getFirstElementQueue();
  void setWriteNextCommand(bool v);
  // Halts the worker and waits until its step under way has ended, so the
  // driver is not connected or disconnected under a running light call.
  void haltWorker();
  void setExecutable(const types::LEDCommand& c);

  bool hardwareWithComponent() const;
  void sendFeedback(const types::LEDCommand& c);
  void sendError(const platform::Error& err);

  platform::RecvChan<types::LEDCommand> in_;
  platform::Chan<types::Feedback> feedback_ = platform::Chan<types::Feedback>::Nil();
  std::shared_ptr<drivers::led::LED> driver_;
  std::string deviceType_;
  LedContext context_;
  // The receiving task's own flags.
  bool isDisconnected_ = false;
  bool powerIsOff_ = false;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<Queued> commandQueue_;
  uint64_t nextSeq_ = 1;
  types::LEDCommand executableCommand_;
  types::LEDCommand nextCommand_;
  bool writeNextCommand_ = true;
  bool stepRunning_ = false;

  platform::Context ctx_;
  platform::Context stepCtx_;  // the worker's sends
  std::thread worker_;
  std::thread receiver_;
};

}  // namespace gripton_remote_control::models::rcm::device::executor::led
