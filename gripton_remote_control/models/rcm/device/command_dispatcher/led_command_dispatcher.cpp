/*
 * Reduces the LED wishes of several senders to one output stream on a single thread.
 * DispatchCommand checks the queues, resets the state and starts run, which sends connection
 * commands straight through and gives the rest to analysisCommand. The wish table and the last
 * shown look have no lock: they are reset while no task is running and then belong to the task.
 */
#include "gripton_remote_control/models/rcm/device/command_dispatcher/led_command_dispatcher.h"

#include "gripton_remote_control/drivers/led/light_measurement/light_measurement.h"
#include "gripton_remote_control/logger/logger.h"

namespace gripton_remote_control::models::rcm::device::command_dispatcher {
namespace {

namespace lm = drivers::led::light_measurement;
namespace lc = types::led_command;
using platform::ChanStatus;
using types::LEDCommand;

// Works on its own copy, so a wish keeps its sender while looks are compared by type and color
// alone.
LEDCommand withoutToken(LEDCommand c) {
  c.Token.clear();
  return c;
}

}  // namespace

LEDCommandDispatcher::~LEDCommandDispatcher() { stop(); }

void LEDCommandDispatcher::stop() {
  if (task_.joinable()) {
    ctx_.Cancel();
    task_.join();
  }
}

platform::Error LEDCommandDispatcher::DispatchCommand(const ControlCommandDispatcherConfig& cfg) {
  const char* missing = nullptr;
  if (cfg.InCommandsLED.IsNil()) {
    missing = "входящий канал диспетчера не инициализирован, запуск диспетчера команд для LED-светодиоида невозможен";
  } else if (cfg.OutCommandsLED.IsNil()) {
    missing = "исходящий канал диспетчера не инициализирован, запуск диспетчера команд для LED-светодиоида невозможен";
  } else if (cfg.Feedback.IsNil()) {
    missing = "канал обратной связи не инициализирован, запуск диспетчера команд для LED-светодиоида невозможен";
  }
  if (missing != nullptr) {
    auto err = platform::Error::New(missing);
    logger::Error().Err(err).Send();
    return err;
  }
  // Comes after the checks, so a refused config leaves a running task alone, and before the
  // assignments, because the old task reads these fields.
  stop();
  in_ = cfg.InCommandsLED;
  out_ = cfg.OutCommandsLED;
  feedback_ = cfg.Feedback;
  initMapPriority();
  mapPrevCommand_.clear();
  executingCommand_ = LEDCommand{};
  ctx_ = platform::WithCancel(platform::Context::Background());
  task_ = std::thread([this, ctx = ctx_] { run(ctx); });
  return nullptr;
}

// The larger number wins, from steady green at 0 to steady red at 4. Tokens are empty to match the
// key built in priority().
void LEDCommandDispatcher::initMapPriority() {
  const std::string set(lc::SET_COLOR), flashing(lc::FLASHING);
  mapPriority_ = {
      {{set, lm::Green, ""}, 0},      {{flashing, lm::Blue, ""}, 1}, {{set, lm::Blue, ""}, 2},
      {{flashing, lm::Red, ""}, 3},   {{set, lm::Red, ""}, 4},
  };
}

int8_t LEDCommandDispatcher::priority(const LEDCommand& c) const {
  const LEDCommand key = withoutToken(c);
  for (const auto& [k, p] : mapPriority_) {
    if (k == key) return p;
  }
  // A look outside the table ranks level with steady green.
  return 0;
}

std::pair<LEDCommand, bool> LEDCommandDispatcher::analysisCommand(const LEDCommand& in) {
  // With no wishes held, the first is passed on even if it equals what is already shown.
  if (mapPrevCommand_.empty()) {
    mapPrevCommand_[in.Token] = in;
    executingCommand_ = withoutToken(in);
    return {in, true};
  }
  mapPrevCommand_[in.Token] = in;
  // Starting from the newcomer with a strict comparison lets it win ties. If a holds flashing blue
  // (1) and b goes from blue (2) to green (0), a's wish is returned.
  LEDCommand best = in;
  int8_t bestPriority = priority(in);
  for (const auto& [_, c] : mapPrevCommand_) {
    if (const int8_t p = priority(c); p > bestPriority) {
      best = c;
      bestPriority = p;
    }
  }
  if (withoutToken(best) == executingCommand_) return {best, false};
  executingCommand_ = withoutToken(best);
  return {best, true};
}

void LEDCommandDispatcher::run(const platform::Context& ctx) {
  for (;;) {
    auto got = in_.Recv(ctx);
    if (got.status == ChanStatus::kCanceled) return;
    if (!got.ok()) {
      logger::Error().Err(platform::Error::New("входящий канал диспетчера закрыт")).Send();
      return;
    }
    LEDCommand& c = *got;
    // These skip the wish table, so they neither outrank a wish nor change executingCommand_.
    if (c.CommandType == lc::DEVICE_CONNECTED || c.CommandType == lc::DEVICE_DISCONNECTED ||
        c.CommandType == lc::POWER_UNIT_DISCONNECTED) {
      if (out_.Send(std::move(c), ctx) != ChanStatus::kOk) return;
      continue;
    }
    if (c.CommandType == lc::POWER_UNIT_CONNECTED) {
      // Every sender's wish is forgotten; what is shown stays as it was.
      mapPrevCommand_.clear();
      if (out_.Send(std::move(c), ctx) != ChanStatus::kOk) return;
      continue;
    }
    auto [result, pass] = analysisCommand(c);
    if (pass && out_.Send(result, ctx) != ChanStatus::kOk) return;
    // Steady green goes once more: a change to it is shown twice and a green
    // wish that changes nothing once.
    if (result.CommandType == lc::SET_COLOR && result.Color == lm::Green &&
        out_.Send(result, ctx) != ChanStatus::kOk) {
      return;
    }
  }
}

}  // namespace gripton_remote_control::models::rcm::device::command_dispatcher
