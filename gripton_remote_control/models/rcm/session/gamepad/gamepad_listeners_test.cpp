/*
 * Exercises the two gamepad listeners without a pad: button and axis changes are made by hand and
 * either handed straight to Convert or sent through the queue that a started listener reads. The
 * control listener is tried on sequences, since its answer to one change can depend on earlier
 * ones; the system listener is tried on its two speed buttons. The last test withholds queues in
 * turn to pin which error Run reports first. The fixture supplies an initialised context whose
 * configured speed of 40 shows up in the expected events.
 */
#include "gripton_remote_control/models/rcm/session/gamepad/gamepad_listeners.h"

#include <gtest/gtest.h>

#include "gripton_remote_control/app_context/test_support.h"

namespace gripton_remote_control::models::rcm::session::gamepad {
namespace {

using namespace std::chrono_literals;
using Change = GamepadButtonChangeStateEvent;
using types::ServiceMessage;

// A button change carries its value in the integer field and an axis change in the floating one;
// the other field stays 0. Button("A", 1) is {"A", 1, 0, ButtonType}.
Change Button(std::string alias, int64_t v) { return {std::move(alias), v, 0, std::string(ButtonType)}; }
Change Axis(std::string alias, double v) { return {std::move(alias), 0, v, std::string(AxisType)}; }

class ListenerTest : public app_context::testing::ConfDirs {
 protected:
  void SetUp() override {
    ConfDirs::SetUp();
    WriteValid();  // ServoDriveSpeed = 40
    context_ = std::make_unique<app_context::AppContext>(Env());
    // The returned error converts to true when there is one, so ASSERT_FALSE means that
    // initialisation succeeded.
    ASSERT_FALSE(context_->Init());
  }
  std::unique_ptr<app_context::AppContext> context_;
};

struct Want {
  std::string type;
  // 0 is the direction of the increase button, 1 that of the decrease button.
  uint8_t direction;
  int64_t speed;
};

TEST_F(ListenerTest, ChangesBecomeControlEvents) {
  const struct {
    const char* listener;  // increase / decrease
    std::string increase, decrease;
    // Steps run in order on one listener, so they can't be shuffled. In the buttons case Y leaves
    // direction 1 remembered; the stick then rotates with 0, yet its return to 0 gives STOP with
    // 1, because a stick's stop takes the remembered direction and speed 0. A button or trigger
    // stops with its own direction and speed 40.
    std::vector<std::pair<Change, Want>> steps;
  } cases[] = {
      {"stick: the alias is both buttons", "stick_1_vertical", "stick_1_vertical",
       {{Axis("stick_1_vertical", 1), {"ROTATE", 0, 40}},
        {Axis("stick_1_vertical", 0), {"STOP", 0, 0}},
        {Axis("stick_1_vertical", -1), {"ROTATE", 1, 40}},
        {Axis("stick_1_vertical", 0), {"STOP", 0, 0}},  // axes leave the remembered direction
        {Button("stick_1_vertical", 1), {"ROTATE", 1, 40}},  // decrease is compared first
        {Axis("stick_1_vertical", 0), {"STOP", 1, 0}}}},
      {"buttons", "A", "Y",
       {{Button("A", 1), {"ROTATE", 0, 40}},
        {Button("A", 0), {"STOP", 0, 40}},
        {Button("Y", 1), {"ROTATE", 1, 40}},
        {Button("Y", 0), {"STOP", 1, 40}},
        {Axis("stick_2_vertical", 1), {"ROTATE", 0, 40}},  // the other stick of the same servo
        {Axis("stick_2_vertical", 0), {"STOP", 1, 0}}}},
      {"analogue triggers", "rt", "lt",
       {{Axis("rt", -1), {"STOP", 0, 40}},  // at rest: never a rotation
        {Axis("rt", 1), {"ROTATE", 0, 40}},
        {Axis("rt", 0), {"STOP", 0, 40}},
        {Axis("lt", 1), {"ROTATE", 1, 40}},
        {Axis("lt", -1), {"STOP", 1, 40}},
        {Button("rt", 1), {"ROTATE", 0, 40}}}},  // a pad whose triggers are buttons
  };
  for (const auto& c : cases) {
    // A fresh listener per case keeps a direction remembered in one case out of the next. Its
    // change queue is a temporary that no one sends to, so the direct Convert calls below are the
    // only conversions.
    GamepadEventListener l(platform::Chan<Change>(), c.increase, c.decrease, context_.get());
    // Run comes before Convert because it hands over the session token "S1" that the events must
    // carry. It returns once the listener is started, and a nil feedback queue is accepted here.
    ASSERT_FALSE(l.Run({platform::Chan<ServiceMessage>(), platform::Chan<types::ControlDeviceEvent>(),
                        platform::Chan<types::Feedback>::Nil(), platform::Chan<ServiceMessage>(), "S1"}));
    int i = 0;
    for (const auto& [change, want] : c.steps) {
      auto e = l.Convert(change);
      // Fatal on purpose: the checks after it dereference e.
      ASSERT_TRUE(e) << c.listener << " step " << i;
      EXPECT_EQ(e->EventType, want.type) << c.listener << " step " << i;
      EXPECT_EQ(e->Direction.value, want.direction) << c.listener << " step " << i;
      EXPECT_EQ(e->SpeedPercent, want.speed) << c.listener << " step " << i;
      EXPECT_EQ(e->SessionToken, "S1");
      // The listener doesn't know its servo; the interpreter fills this token in later.
      EXPECT_EQ(e->ServoDriveToken, "");
      ++i;
    }
  }
}

TEST_F(ListenerTest, UnconvertibleChangesFailAndTheListenerKeepsTaking) {
  platform::Chan<Change> changes;
  platform::Chan<types::ControlDeviceEvent> events;
  GamepadEventListener l(changes, "B", "X", context_.get());
  // Convert works before Run too. "A" is neither of this listener's buttons, and the message nests
  // its causes from the outermost step to the innermost.
  auto unknown = l.Convert(Button("A", 1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "конвертация состояния в события: не удалось получить события для кнопки геймпада: неизвестный индекс кнопки: A");
  // The alias is a valid one here, so the unknown type alone causes the failure.
  auto type = l.Convert({"B", 1, 0, "trigger"});
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().Message(), "конвертация состояния в события: неизвестный тип кнопки геймпада");

  ASSERT_FALSE(l.Run({platform::Chan<ServiceMessage>(), events, platform::Chan<types::Feedback>::Nil(),
                      platform::Chan<ServiceMessage>(), "S"}));
  // The bad change goes first. If its failure ended the worker, nothing would be produced for "X"
  // and the receive below would run out its 10 s.
  ASSERT_EQ(changes.SendFor(Button("A", 1), 10s), platform::ChanStatus::kOk);
  ASSERT_EQ(changes.SendFor(Button("X", 1), 10s), platform::ChanStatus::kOk);
  auto e = events.RecvFor(10s);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->EventType, "ROTATE");
  // "X" is the decrease button, hence 1; this also shows that the event came from the second
  // change and not from "A".
  EXPECT_EQ(e->Direction.value, 1);
}

TEST_F(ListenerTest, SpeedButtonsBecomeSpeedChanges) {
  platform::Chan<Change> changes;
  platform::Chan<types::Feedback> system;
  GamepadSystemEventListener l(changes, "rb", "lb");
  // The event queue is nil because this listener reports through feedback alone.
  ASSERT_FALSE(l.Run({platform::Chan<ServiceMessage>(), platform::Chan<types::ControlDeviceEvent>::Nil(), system,
                      platform::Chan<ServiceMessage>(), "S"}));
  // A press gives the sign of its button, while a release gives neutral whichever button it was.
  const std::pair<Change, types::SpeedDirection> steps[] = {
      {Button("lb", 1), types::SpeedDirection::NegativeDirection},
      {Button("lb", 0), types::SpeedDirection::NeutralDirection},
      {Button("rb", 1), types::SpeedDirection::PositiveDirection},
      {Button("rb", 0), types::SpeedDirection::NeutralDirection},
      {Button("rb", 2), types::SpeedDirection::NeutralDirection},  // only exactly 1 counts as pressed
  };
  for (const auto& [change, want] : steps) {
    // Changes it cannot convert are dropped without holding the watcher.
    ASSERT_EQ(changes.SendFor(Button("A", 1), 10s), platform::ChanStatus::kOk);
    // The alias is right but the type is not: a speed button reported as an axis is dropped as
    // well.
    ASSERT_EQ(changes.SendFor(Axis("lb", 1), 10s), platform::ChanStatus::kOk);
    ASSERT_EQ(changes.SendFor(change, 10s), platform::ChanStatus::kOk);
    // Three changes went in and one feedback is expected. Were a dropped change to produce one
    // too, it would be read here in place of the wanted one.
    auto f = system.RecvFor(10s);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->Event, "SPEED_CHANGE");
    EXPECT_EQ(f->TypeMessage, "Device");
    EXPECT_EQ(f->SpeedOptions.Direction, want) << change.Button << " " << change.ValueButton;
  }
  // Errors carry no conversion prefix here, unlike those of the control listener above.
  EXPECT_EQ(l.Convert(Button("A", 1)).error().Message(), "неизвестный индекс кнопки: A");
  EXPECT_EQ(l.Convert(Axis("lb", 1)).error().Message(), "неизвестный тип кнопки геймпада");
}

TEST_F(ListenerTest, RunChecksItsQueuesInOrder) {
  using Events = platform::Chan<types::ControlDeviceEvent>;
  using Feedback = platform::Chan<types::Feedback>;
  using Messages = platform::Chan<ServiceMessage>;
  const auto nilMessages = Messages::Nil();
  const struct {
    // True gives the listener a live queue, false a nil one. Rows with several nil queues fix the
    // order of the checks: with only control present, the gamepad listener complains of events and
    // the system listener of the reaper queue.
    bool control, events, reaper, changes, feedback;
    const char* gamepad;  // nullptr: starts
    const char* system;
  } cases[] = {
      {false, false, false, false, false,
       "прослушиватель устройства ввода: канал получения сервисных сообщений не инициализирован",
       "прослушиватель системных событий устройств ввода: канал получения сервисных сообщений не инициализирован"},
      {true, false, false, false, false,
       "прослушиватель устройства ввода: канал для передачи событий не инициализирован",
       "прослушиватель системных событий устройств ввода: канал для отправления данных об ошибке websocket не "
       "инициализирован"},
      {true, true, false, true, true,
       "прослушиватель устройства ввода: канал для отправления данных об ошибке websocket не иницилизирован",
       "прослушиватель системных событий устройств ввода: канал для отправления данных об ошибке websocket не "
       "инициализирован"},
      {true, true, true, false, false,
       "прослушиватель устройства ввода: канал для получения событий геймпада не инициализирован",
       "прослушиватель системных событий устройств ввода: канал для получения событий геймпада не инициализирован"},
      {true, false, true, true, false, "прослушиватель устройства ввода: канал для передачи событий не инициализирован",
       "прослушиватель системных событий устройств ввода: канал обратной связи не инициализирован"},
      {true, true, true, true, false, nullptr,  // the gamepad listener sends no feedback
       "прослушиватель системных событий устройств ввода: канал обратной связи не инициализирован"},
      {true, false, true, true, true, "прослушиватель устройства ввода: канал для передачи событий не инициализирован",
       nullptr},  // the system listener sends no events
  };
  for (const auto& c : cases) {
    const auto changes = c.changes ? platform::Chan<Change>() : platform::Chan<Change>::Nil();
    const ControlDeviceEventListenerConfig cfg{c.control ? Messages() : nilMessages, c.events ? Events() : Events::Nil(),
                                               c.feedback ? Feedback() : Feedback::Nil(),
                                               c.reaper ? Messages() : nilMessages, "S"};
    // Both listeners get the same change queue and configuration. No row lets both start, so they
    // never compete for changes.
    GamepadEventListener g(changes, "A", "Y", context_.get());
    auto gErr = g.Run(cfg);
    // A start without error and a null expectation both become "", so one comparison covers
    // success and failure.
    EXPECT_EQ(gErr ? gErr.Message() : "", c.gamepad ? c.gamepad : "");
    GamepadSystemEventListener s(changes, "rb", "lb");
    auto sErr = s.Run(cfg);
    EXPECT_EQ(sErr ? sErr.Message() : "", c.system ? c.system : "");
  }
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::session::gamepad
