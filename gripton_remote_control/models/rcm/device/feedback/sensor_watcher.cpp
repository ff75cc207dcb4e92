#include "gripton_remote_control/models/rcm/device/feedback/sensor_watcher.h"

#include <utility>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/logger/logger.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::models::rcm::device::feedback {

namespace log = gripton_remote_control::logger;
namespace ev = types::event;
namespace lm = drivers::led::light_measurement;
using app_context::context_types::BlockActionType;

namespace {

class SystemClock final : public WatcherClock {
 public:
  bool Wait(const platform::Context& ctx, std::chrono::nanoseconds d) override {
    return ctx.Done().RecvFor(d).status == platform::ChanStatus::kTimedOut;
  }
};

}  // namespace

WatcherClock& SystemWatcherClock() {
  static SystemClock clock;
  return clock;
}

SensorWatcher::SensorWatcher(app_context::context_types::BlockAction* blocks, WatcherClock* clock)
    : blocks_(blocks != nullptr ? *blocks : app_context::GetContext().GetBlockAction()),
      clock_(clock != nullptr ? *clock : SystemWatcherClock()) {}

SensorWatcher::~SensorWatcher() {
  ctx_.Cancel();
  if (task_.joinable()) task_.join();
  if (countdown_.joinable()) countdown_.join();
  std::thread release;
  {
    std::lock_guard lk(mu_);
    releaseCtx_.Cancel();
    release = std::move(release_);
  }
  if (release.joinable()) release.join();
}

platform::Error SensorWatcher::ListenFeedback() {
  {
    std::lock_guard lk(mu_);
    timerCounter_ = ExsessCurrentTimeout.count();
  }
  ctx_ = platform::WithCancel(platform::Context::Background());
  task_ = std::thread([this, ctx = ctx_] { run(ctx); });
  return {};
}

void SensorWatcher::sendToServos(std::string_view type, bool emergency, const platform::Context& ctx) {
  for (const auto& [token, queue] : ServoDrives) {
    if (queue.IsNil()) {
      log::Error()
          .Str("servodrive_name", token)
          .Msg(platform::GoSprintf("канал для связи с диспетчером сервопривода %s не инициализирован", token));
      continue;
    }
    types::ServodriveCommand c;
    c.CommandType = std::string(type);
    c.IsEmergencyShutdown = emergency;
    queue.Send(std::move(c), ctx);
  }
}

void SensorWatcher::sendSystemEvent(std::string_view event, std::chrono::seconds timer,
                                    const platform::Context& ctx) {
  types::Feedback f;
  f.Event = std::string(event);
  f.CurrentTimer = timer;
  SystemEvents.Send(std::move(f), ctx);
}

void SensorWatcher::sendLedCommand(std::string_view type, const lm::Color& color, const std::string& token,
                                   const platform::Context& ctx) {
  LedChan.Send(types::LEDCommand{std::string(type), color, token}, ctx);
}

void SensorWatcher::resetTimerLocked() {
  ++countdownGeneration_;
  countdownCtx_.Cancel();
  timerCounter_ = ExsessCurrentTimeout.count();
}

void SensorWatcher::run(const platform::Context& ctx) {
  for (;;) {
    auto got = Client.Feedback.Recv(ctx);
    if (!got) return;
    const types::Feedback& f = *got;
    if (f.Event == ev::CRITICAL_CURRENT_EXCESS) {
      bool start = false;
      bool stillAfterStop = false;
      {
        std::lock_guard lk(mu_);
        if (isExsessCurrent_) {
          excessLeftSilently_ = false;  // still (or again) above the allowed level
          stillAfterStop = runOutDone_;
        } else {
          start = true;
        }
      }
      if (stillAfterStop) {
        // The over-current goes on after the emergency stop: the servos stay
        // off and the block stays in force until the current has fallen
        // (it lifts TimerNormalizeServodrive after the last such reading),
        // and the sessions hear that the stop still holds.
        stopAllServodrives(ctx);
        continue;
      }
      if (!start) continue;
      startTimer(ctx);
      sendLedCommand(types::led_command::SET_COLOR, lm::Red, f.ServoDriveToken, ctx);
    } else if (f.Event == ev::NO_EXCESS) {
      noExcess(ctx);
    } else if (f.Event == ev::POWER_UNIT_ENABLED || f.Event == ev::SENSOR_DISCONNECTED ||
               f.Event == ev::POWER_UNIT_DISABLED) {
      const bool on = f.Event != ev::POWER_UNIT_DISABLED;
      if (f.Event != ev::POWER_UNIT_ENABLED) {
        // A drop straight to 0 A or a lost sensor leaves the excess without a
        // "NO_EXCESS": once the countdown has ended, the watcher goes back to
        // idle so the next excess starts a countdown again.
        bool now = false;
        {
          std::lock_guard lk(mu_);
          if (isExsessCurrent_) {
            excessLeftSilently_ = true;
            now = runOutDone_;
          }
        }
        if (now) noExcess(ctx);
      }
      sendToServos(on ? types::servodrive_command::ENABLE : types::servodrive_command::DISABLE, false, ctx);
      sendSystemEvent(on ? ev::POWER_UNIT_ENABLED : ev::POWER_UNIT_DISABLED, std::chrono::seconds(0), ctx);
      if (on) {
        sendLedCommand(types::led_command::POWER_UNIT_CONNECTED, lm::Green, f.ServoDriveToken, ctx);
      } else {
        sendLedCommand(types::led_command::POWER_UNIT_DISCONNECTED, lm::Red, f.ServoDriveToken, ctx);
      }
    }
  }
}

void SensorWatcher::noExcess(const platform::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (!isExsessCurrent_) return;
    isExsessCurrent_ = false;
    excessLeftSilently_ = false;
    resetTimerLocked();
  }
  sendSystemEvent(ev::CURRENT_TIMER_RESET, std::chrono::seconds(0), ctx);
  sendLedCommand(types::led_command::SET_COLOR, lm::Green, "", ctx);
}

void SensorWatcher::startTimer(const platform::Context& ctx) {
  // The previous countdown has been reset or has run out; it ends on its own.
  if (countdown_.joinable()) countdown_.join();
  uint64_t generation = 0;
  platform::Context countdownCtx;
  {
    std::lock_guard lk(mu_);
    isExsessCurrent_ = true;
    excessLeftSilently_ = false;
    runOutDone_ = false;
    timerCounter_ = ExsessCurrentTimeout.count();
    generation = ++countdownGeneration_;
    countdownCtx_ = platform::WithCancel(ctx);
    countdownCtx = countdownCtx_;
  }
  sendSystemEvent(ev::CURRENT_TIMER_START, ExsessCurrentTimeout, ctx);
  countdown_ = std::thread([this, generation, countdownCtx, ctx] { countdown(generation, countdownCtx, ctx); });
}

void SensorWatcher::countdown(uint64_t generation, platform::Context countdownCtx, platform::Context ctx) {
  for (;;) {
    if (!clock_.Wait(countdownCtx, std::chrono::seconds(1))) return;  // reset
    int64_t left = 0;
    {
      std::lock_guard lk(mu_);
      if (countdownGeneration_ != generation) return;
      left = --timerCounter_;
    }
    // Sent under the countdown's own context: after a reset no tick follows
    // the reset's report.
    sendSystemEvent(ev::CURRENT_TIMER_TICK, std::chrono::seconds(left), countdownCtx);
    if (left <= 0) break;
  }
  {
    std::lock_guard lk(mu_);
    if (countdownGeneration_ != generation) return;
  }
  // Run out: the stop is carried out whatever comes in meanwhile.
  stopAllServodrives(ctx);
  sendSystemEvent(ev::CURRENT_TIMER_END, std::chrono::seconds(0), ctx);
  bool leftSilently = false;
  {
    std::lock_guard lk(mu_);
    timerCounter_ = ExsessCurrentTimeout.count();
    runOutDone_ = true;
    leftSilently = excessLeftSilently_;
  }
  sendSystemEvent(ev::CURRENT_TIMER_RESET, std::chrono::seconds(0), ctx);
  if (leftSilently) noExcess(ctx);
}

platform::Error SensorWatcher::stopAllServodrives(const platform::Context& ctx) {
  sendToServos(types::servodrive_command::SWITCH_OFF, true, ctx);
  sendSystemEvent(ev::SERVODRIVE_EMERGENCY_SHUTDOWN, std::chrono::seconds(0), ctx);
  blockAction(ctx);
  // After the block: a program that starts from now on is refused.
  if (EndUserPrograms) EndUserPrograms();
  return {};
}

void SensorWatcher::blockAction(const platform::Context& ctx) {
  uint64_t generation = 0;
  std::thread previous;
  platform::Context releaseCtx;
  {
    std::lock_guard lk(mu_);
    generation = ++blockGeneration_;
    // Set under the lock after the new generation: an earlier release that
    // fires now finds itself replaced and cannot lift this block.
    blocks_.EnableBlockAction(BlockActionType::HIGH_VOLTAGE);
    releaseCtx_.Cancel();
    previous = std::move(release_);
    releaseCtx_ = platform::WithCancel(ctx);
    releaseCtx = releaseCtx_;
  }
  if (previous.joinable()) previous.join();
  std::thread next([this, generation, releaseCtx] {
    if (!clock_.Wait(releaseCtx, TimerNormalizeServodrive)) return;
    std::lock_guard lk(mu_);
    // Only the latest emergency stop lifts the block.
    if (blockGeneration_ == generation) blocks_.DisableBlockAction(BlockActionType::HIGH_VOLTAGE);
  });
  std::lock_guard lk(mu_);
  release_ = std::move(next);
}

}  // namespace gripton_remote_control::models::rcm::device::feedback
