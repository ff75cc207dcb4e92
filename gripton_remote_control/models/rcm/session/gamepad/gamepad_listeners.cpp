/*
 * Runs two kinds of listener, each with its own thread and its own queue of gamepad changes. Run
 * stores the configuration, refuses to start if a needed channel is nil, and then starts the
 * thread; the thread takes one change at a time, passes it through Convert and sends the result
 * on. One kind sends rotate and stop events to an interpreter, the other sends speed-direction
 * records to the feedback queue. Cancelling `stop_` ends a thread's waits, and `ended_` is
 * cancelled when its loop is left.
 */
#include "gripton_remote_control/models/rcm/session/gamepad/gamepad_listeners.h"

#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::models::rcm::session::gamepad {
namespace {

using drivers::servodrive::measuring::AngleDirection;
using drivers::servodrive::measuring::NegativeDirection;
using drivers::servodrive::measuring::PositiveDirection;
using lmf_lib::log::Errorf;
namespace log = gripton_remote_control::logger;

// Logs the error as well as returning it, so a failed start shows in the log even if the caller
// drops the result.
platform::Error Missing(const char* text) {
  auto err = platform::Error::New(text);
  log::Error().Err(err).Send();
  return err;
}

ControlDeviceEvent Event(std::string_view type, AngleDirection direction, int64_t speed, const std::string& session) {
  ControlDeviceEvent e;
  e.EventType = type;
  e.Direction = direction;
  e.SpeedPercent = speed;
  e.SessionToken = session;
  return e;
}

}  // namespace

// ---- GamepadEventListener ----

GamepadEventListener::GamepadEventListener(platform::RecvChan<GamepadButtonChangeStateEvent> watcher,
                                           GamepadButtonAlias increaseButton, GamepadButtonAlias decreaseButton,
                                           app_context::AppContext* context)
    : watcher_(std::move(watcher)),
      increaseButton_(std::move(increaseButton)),
      decreaseButton_(std::move(decreaseButton)),
      context_(context) {}

// The join must come before the members go, because the thread uses them through `this`. Without
// the cancel it could wait for a change forever.
GamepadEventListener::~GamepadEventListener() {
  stop_.Cancel();
  if (task_.joinable()) task_.join();
}

platform::Error GamepadEventListener::Run(const ControlDeviceEventListenerConfig& cfg) {
  // A thread that has finished but was not joined is still joinable, so a listener whose loop has
  // ended cannot be started again. A Run that failed on a nil channel can be repeated, since no
  // thread was made.
  if (task_.joinable()) return platform::Error::New("прослушиватель устройства ввода уже запущен");
  basic_.ServiceMessages = cfg.ServiceMessage;
  basic_.DeviceEvents = cfg.DeviceEvents;
  basic_.SessionManager = cfg.SessionManager;
  sessionToken_ = cfg.SessionToken;
  if (basic_.ServiceMessages.IsNil()) {
    return Missing("прослушиватель устройства ввода: канал получения сервисных сообщений не инициализирован");
  }
  if (basic_.DeviceEvents.IsNil()) {
    return Missing("прослушиватель устройства ввода: канал для передачи событий не инициализирован");
  }
  if (basic_.SessionManager.IsNil()) {
    return Missing("прослушиватель устройства ввода: канал для отправления данных об ошибке websocket не иницилизирован");
  }
  if (watcher_.IsNil()) {
    return Missing("прослушиватель устройства ввода: канал для получения событий геймпада не инициализирован");
  }
  // Started last, so the thread sees the stored configuration complete and needs no lock for it.
  task_ = std::thread([this] { run(); });
  return {};
}

// Asked for with each event that carries a speed rather than kept here, so a new setting needs no
// restart of the listener.
int64_t GamepadEventListener::speed() const {
  auto& ctx = context_ != nullptr ? *context_ : app_context::GetContext();
  return ctx.GetSystemSettings().ServoDriveSpeed;
}

// Trigger, stick and button changes take separate paths. `prevDirection_` is changed here without
// a lock, so calls must not overlap with the running thread.
std::expected<ControlDeviceEvent, platform::Error> GamepadEventListener::Convert(
    const GamepadButtonChangeStateEvent& change) {
  const std::string_view rotate = types::servodrive_command::ROTATE;
  const std::string_view stop = types::servodrive_command::STOP;
  // The direction buttons of the listener: the decrease one is compared
  // first, so a stick alias that is both counts as decrease.
  auto direction = [&]() -> std::expected<AngleDirection, platform::Error> {
    if (change.Button == decreaseButton_) return NegativeDirection;
    if (change.Button == increaseButton_) return PositiveDirection;
    return std::unexpected(Errorf("неизвестный индекс кнопки: %v", change.Button));
  };

  if (change.Type == AxisType) {
    // An analogue trigger routed as one of two different direction buttons
    // ("lt"/"rt") rests at full negative travel: it is a button pressed at
    // full travel and released anywhere else, never a rotation at rest.
    const bool trigger = increaseButton_ != decreaseButton_ &&
                         (change.Button == increaseButton_ || change.Button == decreaseButton_);
    if (trigger) {
      // `direction()` surely holds a value here, as `trigger` already means that one of the two
      // aliases matched.
      prevDirection_ = *direction();
      // For the decrease trigger, a value of 1 gives ROTATE with the negative direction; 0 or -1
      // gives STOP with that same direction.
      return Event(change.ValueAxis == 1 ? rotate : stop, prevDirection_, speed(), sessionToken_);
    }
    // For a stick the sign alone picks the direction, and the size of the deflection does not
    // scale the speed: each nonzero value sends the configured one. `prevDirection_` is left as it
    // was.
    if (change.ValueAxis != 0) {
      return Event(rotate, change.ValueAxis > 0 ? PositiveDirection : NegativeDirection, speed(), sessionToken_);
    }
    // A centred stick has no sign to take a direction from, so the stop carries the last one set
    // by a button or trigger, and a speed of 0.
    return Event(stop, prevDirection_, 0, sessionToken_);
  }
  if (change.Type == ButtonType) {
    // Unlike an axis, a button that matches neither alias is an error, since its value says
    // nothing about direction.
    auto d = direction();
    if (!d) {
      log::Error().Err(d.error()).Msg("Конвертация состояния в события: не удалось получить события для кнопки геймпада");
      return std::unexpected(
          Errorf("конвертация состояния в события: не удалось получить события для кнопки геймпада: %v", d.error()));
    }
    prevDirection_ = *d;
    // Press and release share the direction: the increase button gives ROTATE positive at 1 and
    // STOP positive at 0.
    return Event(change.ValueButton != 0 ? rotate : stop, prevDirection_, speed(), sessionToken_);
  }
  return std::unexpected(platform::Error::New("конвертация состояния в события: неизвестный тип кнопки геймпада"));
}

void GamepadEventListener::run() {
  for (;;) {
    // Waits until a change arrives, the queue is closed or `stop_` is cancelled; the two checks
    // below tell the last two apart, and only a closed queue is logged.
    auto change = watcher_.Recv(stop_);
    if (change.status == platform::ChanStatus::kClosed) {
      log::Error().Msg("прослушиватель устройства ввода: канал закрыт. Чтение из канала невозможно");
      break;
    }
    if (!change.ok()) break;  // destroyed
    auto event = Convert(*change);
    if (!event) {
      // The watcher waits for every listener of a cycle: keep taking changes.
      log::Error().Err(event.error()).Msg("Не удалось конвертировать состояние кнопки геймпада в событие устройства ввода");
      continue;
    }
    // A failed send loses that event but not the listener: the loop ends only if the stop caused
    // the failure.
    if (auto err = basic_.SendEventToInterpreter(*event, stop_)) {
      if (stop_.Err()) break;
      log::Error().Err(err).Msg("Не удалось передать событие в интерпретатор");
    }
  }
  // Each way out of the loop is a break, so Done() also reports an end caused by a closed queue.
  ended_.Cancel();
}

// ---- GamepadSystemEventListener ----

GamepadSystemEventListener::GamepadSystemEventListener(platform::RecvChan<GamepadButtonChangeStateEvent> watcher,
                                                       GamepadButtonAlias increaseButton,
                                                       GamepadButtonAlias decreaseButton)
    : watcher_(std::move(watcher)),
      increaseButton_(std::move(increaseButton)),
      decreaseButton_(std::move(decreaseButton)) {}

// Same order as in the other listener: cancel to wake the thread, then join while its members
// still exist.
GamepadSystemEventListener::~GamepadSystemEventListener() {
  stop_.Cancel();
  if (task_.joinable()) task_.join();
}

// Checks the feedback queue where the other listener checks DeviceEvents, because the results go
// there.
platform::Error GamepadSystemEventListener::Run(const ControlDeviceEventListenerConfig& cfg) {
  if (task_.joinable()) return platform::Error::New("прослушиватель системных событий устройств ввода уже запущен");
  basic_.ServiceMessages = cfg.ServiceMessage;
  basic_.SessionManager = cfg.SessionManager;
  basic_.Feedback = cfg.Feedback;
  sessionToken_ = cfg.SessionToken;
  if (basic_.ServiceMessages.IsNil()) {
    return Missing("прослушиватель системных событий устройств ввода: канал получения сервисных сообщений не инициализирован");
  }
  if (basic_.SessionManager.IsNil()) {
    return Missing(
        "прослушиватель системных событий устройств ввода: канал для отправления данных об ошибке websocket не инициализирован");
  }
  if (watcher_.IsNil()) {
    return Missing("прослушиватель системных событий устройств ввода: канал для получения событий геймпада не инициализирован");
  }
  if (basic_.Feedback.IsNil()) {
    return Missing("прослушиватель системных событий устройств ввода: канал обратной связи не инициализирован");
  }
  task_ = std::thread([this] { run(); });
  return {};
}

// Keeps no state between changes: the direction follows from this change alone. Axis changes are
// refused, so only real buttons can act as speed buttons.
std::expected<types::Feedback, platform::Error> GamepadSystemEventListener::Convert(
    const GamepadButtonChangeStateEvent& change) const {
  if (change.Type != ButtonType) return std::unexpected(platform::Error::New("неизвестный тип кнопки геймпада"));
  types::SpeedDirection direction;
  // Only exactly 1 is a press. The increase button gives positive at 1 and neutral at 0; the
  // decrease button gives negative at 1 and the same neutral at 0, so a release does not tell
  // which button it was.
  const bool pressed = change.ValueButton == 1;
  // Decrease is compared first here too, so an alias given for both buttons acts as decrease.
  if (change.Button == decreaseButton_) {
    direction = pressed ? types::SpeedDirection::NegativeDirection : types::SpeedDirection::NeutralDirection;
  } else if (change.Button == increaseButton_) {
    direction = pressed ? types::SpeedDirection::PositiveDirection : types::SpeedDirection::NeutralDirection;
  } else {
    return std::unexpected(Errorf("неизвестный индекс кнопки: %v", change.Button));
  }
  types::Feedback f;
  f.Event = types::event::SPEED_CHANGE;
  f.TypeMessage = types::type_message::Device;
  f.SpeedOptions.Direction = direction;
  return f;
}

void GamepadSystemEventListener::run() {
  for (;;) {
    auto change = watcher_.Recv(stop_);
    if (change.status == platform::ChanStatus::kClosed) {
      log::Error().Msg("прослушиватель системных событий устройств ввода: канал закрыт. Чтение из канала невозможно");
      break;
    }
    if (!change.ok()) break;  // destroyed
    auto f = Convert(*change);
    if (!f) {
      log::Error().Err(f.error()).Msg("получение события для кнопки геймпада");
      const auto err = Errorf("получение события для кнопки геймпада: %v", f.error());
      // The watcher waits for every listener of a cycle: keep taking changes.
      log::Error().Err(err).Msg(
          "Прослушиватель системных событий устройств ввода: Ошибка конвертации состояния кнопки геймпада в событие устройства ввода");
      continue;
    }
    // `stop_` also ends a wait on a full queue, so the destructor's join is not held up. If the
    // send fails without a stop, the record is dropped and the loop goes on.
    if (basic_.Feedback.Send(std::move(*f), stop_) != platform::ChanStatus::kOk && stop_.Err()) break;
  }
  // Reached after a closed queue as well as after a stop, so whoever waits on Done() is released
  // in both cases.
  ended_.Cancel();
}

}  // namespace gripton_remote_control::models::rcm::session::gamepad
