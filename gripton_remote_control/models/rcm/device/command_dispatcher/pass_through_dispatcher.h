// A dispatcher that hands every command from its incoming queue to its
// executor unchanged: the current sensor's and the connection checker's.
#pragma once

#include <array>
#include <string>
#include <thread>

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/device/command_dispatcher/contract.h"
#include "platform/chan.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::device::command_dispatcher {

// `Queues` picks the dispatcher's pair of queues out of the config record;
// `Texts` holds the three start-up refusals (incoming, outgoing, feedback).
template <class Command, class Queues, class Texts>
class PassThroughDispatcher : public ControlCommandDispatcher {
 public:
  PassThroughDispatcher() = default;
  // Needed because destroying a std::thread that is still joinable ends the process.
  ~PassThroughDispatcher() override { stop(); }
  PassThroughDispatcher(const PassThroughDispatcher&) = delete;
  PassThroughDispatcher& operator=(const PassThroughDispatcher&) = delete;

  platform::Error DispatchCommand(const ControlCommandDispatcherConfig& cfg) override {
    // Both are copies taken from the record, so the task does not depend on cfg once this call
    // returns.
    const auto [in, out] = Queues::Get(cfg);
    // The first missing queue in the order incoming, outgoing, feedback decides the text.
    const char* missing = in.IsNil()             ? Texts::kIn
                          : out.IsNil()          ? Texts::kOut
                          : cfg.Feedback.IsNil() ? Texts::kFeedback
                                                 : nullptr;
    if (missing != nullptr) {
      auto err = platform::Error::New(missing);
      logger::Error().Err(err).Send();
      return err;
    }
    // Runs only once the config is accepted, so a refusal leaves the current task working. Without
    // it, assigning to a joinable task_ would terminate the process.
    stop();
    ctx_ = platform::WithCancel(platform::Context::Background());
    // Everything is captured by value and this is not, so the task shares no member with the
    // caller and needs no lock.
    task_ = std::thread([in, out, ctx = ctx_] {
      for (;;) {
        auto got = in.Recv(ctx);
        if (!got) return;  // stopped, or the queue was closed
        // Only CommandType is carried into the new command. Sending with ctx lets stop() end a
        // wait on a full queue.
        if (out.Send(Command{got->CommandType}, ctx) != platform::ChanStatus::kOk) return;
      }
    });
    return {};
  }

 private:
  // Cancel has to come before join, since the loop otherwise ends only when a queue fails. Before
  // the first start there is nothing to join and the call does nothing.
  void stop() {
    if (task_.joinable()) {
      ctx_.Cancel();
      task_.join();
    }
  }

  platform::Context ctx_;
  std::thread task_;
};

// Get must return the incoming queue first, because DispatchCommand unpacks the pair by position.
struct SensorQueues {
  static auto Get(const ControlCommandDispatcherConfig& c) {
    return std::pair{c.InCommandsSensor, c.OutCommandsSensor};
  }
};
// The texts must not be null: a null pointer is how DispatchCommand recognises that no queue is
// missing.
struct SensorTexts {
  static constexpr const char* kIn =
      "входящий канал диспетчера не инициализирован, запуск диспетчера команд для сенсора невозможен";
  static constexpr const char* kOut =
      "исходящий канал диспетчера не инициализирован, запуск диспетчера команд для сенсора невозможен";
  static constexpr const char* kFeedback =
      "канал обратной связи не инициализирован, запуск диспетчера команд для сенсора невозможен";
};

// Reads other fields of the same record than SensorQueues, so one config can start both
// dispatchers.
struct CheckerQueues {
  static auto Get(const ControlCommandDispatcherConfig& c) {
    return std::pair{c.InCommandsChecker, c.OutCommandsChecker};
  }
};
struct CheckerTexts {
  static constexpr const char* kIn =
      "входящий канал диспетчера не инициализирован, запуск работы диспетчера команд, проверяющему соединения, "
      "невозможен";
  static constexpr const char* kOut =
      "исходящий канал диспетчера не инициализирован, запуск работы диспетчера команд, проверяющему соединения, "
      "невозможен";
  static constexpr const char* kFeedback =
      "канал обратной связи не инициализирован, запуск работы диспетчера команд, проверяющему соединения, "
      "невозможен";
};

// The current sensor's dispatcher.
using SensorCommandDispatcher = PassThroughDispatcher<types::SensorCommand, SensorQueues, SensorTexts>;
// The connection checker's dispatcher.
using CheckerConnectionCommandDispatcher =
    PassThroughDispatcher<types::CheckerCommand, CheckerQueues, CheckerTexts>;

}  // namespace gripton_remote_control::models::rcm::device::command_dispatcher
