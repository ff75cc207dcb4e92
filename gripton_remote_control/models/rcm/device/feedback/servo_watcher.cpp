/*
 * Turns the motion events of each servo into LED commands and remembers which servos have gone out
 * of range. Every servo has its own thread, which blocks on that servo's queue, maps the event to
 * a colour and mode, and sends the result to the one LED channel they share. The flag map gets its
 * keys in the constructor and none later, so lookups need no lock and only the atomics inside
 * change.
 */
#include "gripton_remote_control/models/rcm/device/feedback/servo_watcher.h"

#include "gripton_remote_control/drivers/led/light_measurement/light_measurement.h"
#include "gripton_remote_control/logger/logger.h"

namespace gripton_remote_control::models::rcm::device::feedback {

namespace lm = drivers::led::light_measurement;
namespace ev = types::event;

ServoWatcher::ServoWatcher(platform::Chan<types::LEDCommand> ledChan,
                           std::map<std::string, platform::RecvChan<types::Feedback>> sdFeedback)
    : LedChan(std::move(ledChan)), SDFeedback(std::move(sdFeedback)) {
  for (const auto& [token, _] : SDFeedback) isSDOverRange_.emplace(token, std::make_unique<std::atomic<bool>>(false));
}

// Cancelling first is what wakes threads blocked in Recv or Send; without it the joins could wait
// forever.
ServoWatcher::~ServoWatcher() {
  ctx_.Cancel();
  for (auto& t : listeners_) t.join();
}

void ServoWatcher::ListenFeedback() {
  if (!listeners_.empty()) return;
  for (const auto& [token, in] : SDFeedback) {
    // Token and channel are captured by value because the loop variables end before the thread
    // does; the flag pointer stays valid because the map owns it through a unique_ptr.
    listeners_.emplace_back([this, ctx = ctx_, token, in, flag = isSDOverRange_.at(token).get()] {
      listen(ctx, token, in, *flag);
    });
  }
}

bool ServoWatcher::IsSDOverRange(const std::string& token) const {
  auto it = isSDOverRange_.find(token);
  return it != isSDOverRange_.end() && it->second->load();
}

void ServoWatcher::listen(const platform::Context& ctx, const std::string& token,
                          platform::RecvChan<types::Feedback> in, std::atomic<bool>& overRange) {
  for (;;) {
    auto got = in.Recv(ctx);
    if (got.status == platform::ChanStatus::kCanceled) return;
    if (!got.ok()) {
      logger::Error()
          .Err(platform::Error::New(
              "канал получения сообщений об открытии новых подключений по вебсокету закрыт. Чтение из канала невозможно"))
          .Send();
      return;
    }
    types::LEDCommand c;
    c.Token = token;
    const std::string& e = got->Event;
    if (e == ev::STOP) {
      c.CommandType = types::led_command::SET_COLOR;
      c.Color = lm::Green;
    } else if (e == ev::BLOCK) {
      c.CommandType = types::led_command::SET_COLOR;
      c.Color = lm::Blue;
    } else if (e == ev::ROTATE) {
      // Only a rotation clears the flag: after ANGLE_OUT_OF_RANGE and then STOP it still reads
      // true.
      overRange.store(false);
      c.CommandType = types::led_command::FLASHING;
      c.Color = lm::Blue;
    } else if (e == ev::ANGLE_OUT_OF_RANGE) {
      overRange.store(true);
      c.CommandType = types::led_command::FLASHING;
      c.Color = lm::Red;
    } else {
      continue;
    }
    if (LedChan.Send(std::move(c), ctx) == platform::ChanStatus::kCanceled) return;
  }
}

}  // namespace gripton_remote_control::models::rcm::device::feedback
