/*
 * Runs one thread that takes records from PwmEvents and passes a connect or disconnect on to the
 * servos first, then to the LED and the current sensor if their queues are set. Records with other
 * events are dropped. The thread reads the public queue fields without a lock, so they must be
 * filled in before ListenFeedback starts it and left alone while it runs.
 */
#include "gripton_remote_control/models/rcm/device/feedback/pwm_watcher.h"

#include "gripton_remote_control/logger/logger.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::models::rcm::device::feedback {

namespace log = gripton_remote_control::logger;

// Cancelling comes before the join because the task may be waiting in a receive or a send, which
// only the context ends.
PwmWatcher::~PwmWatcher() {
  if (task_.joinable()) {
    ctx_.Cancel();
    task_.join();
  }
}

platform::Error PwmWatcher::ListenFeedback() {
  if (task_.joinable()) {
    ctx_.Cancel();
    task_.join();
  }
  // A restart needs a fresh context, as the cancelled one would end the new task at once.
  ctx_ = platform::WithCancel(platform::Context::Background());
  task_ = std::thread([this, ctx = ctx_] { run(ctx); });
  return {};
}

void PwmWatcher::sendMessageToServo(std::string_view type, const platform::Context& ctx) {
  for (const auto& [token, queue] : ServoDrives) {
    if (queue.IsNil()) {
      log::Error()
          .Str("servodrive_name", token)
          .Msg(platform::GoSprintf("канал для связи с диспетчером сервопривода %s не инициализирован", token));
      // One servo without a queue must not keep the command from the rest.
      continue;
    }
    types::ServodriveCommand c;
    c.CommandType = std::string(type);
    queue.Send(std::move(c), ctx);
  }
}

void PwmWatcher::run(const platform::Context& ctx) {
  for (;;) {
    auto got = PwmEvents.Recv(ctx);
    if (!got) return;
    if (got->Event == types::event::DEVICE_CONNECT) {
      sendMessageToServo(types::servodrive_command::DIVICE_CONNECTED, ctx);
      if (!LedChan.IsNil()) LedChan.Send(types::LEDCommand{std::string(types::led_command::DEVICE_CONNECTED), {}, ""}, ctx);
      if (!SensorChan.IsNil()) SensorChan.Send(types::SensorCommand{std::string(types::sensor_command::DEVICE_CONNECTED)}, ctx);
    } else if (got->Event == types::event::DEVICE_DISCONNECT) {
      sendMessageToServo(types::servodrive_command::DEVICE_DISCONNECTED, ctx);
      if (!LedChan.IsNil()) LedChan.Send(types::LEDCommand{std::string(types::led_command::DEVICE_DISCONNECTED), {}, ""}, ctx);
      if (!SensorChan.IsNil()) SensorChan.Send(types::SensorCommand{std::string(types::sensor_command::DEVICE_DISCONNECTED)}, ctx);
    }
  }
}

}  // namespace gripton_remote_control::models::rcm::device::feedback
