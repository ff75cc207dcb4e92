/*
 * Checks the routing table and name lookups alone, then whole sessions over a simulated joystick.
 * A session test moves a button or axis, the watcher notices, and the test reads the outcome in
 * place of the device layer: commands from the servo's DispatcherChan, notices from the system
 * feedback queue. The pad must exist at rest before the session is built, and PlugAndBuild
 * consumes the connection notice, so that what follows comes from the test's own input. Waits are
 * bounded by 10 s, so a lost event fails the test instead of hanging it.
 */
#include "gripton_remote_control/models/rcm/session/gamepad/gamepad_session_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gripton_remote_control/app_context/test_support.h"
#include "tests/support/sim_joystick/sim_joystick.h"

namespace gripton_remote_control::models::rcm::session::gamepad {
namespace {

using namespace std::chrono_literals;
using types::ServiceMessage;
using types::ServodriveCommand;

TEST(GamepadRoutes, TableFollowsTheServoCount) {
  for (int64_t count : {4, 5, 6}) {
    const auto c = NewGamepadChannelsConfig(count);
    // Expected routes are built from the queues of the same object, because queues compare by
    // identity: a second configuration would hold equal routes to different queues.
    const std::map<std::string, ChangeChan> want = [&] {
      std::map<std::string, ChangeChan> w{{"analog_arrow_horizontal", c.BaseSD}, {"stick_1_horizontal", c.BaseSD},
                                          {"analog_arrow_vertical", c.ArrowA},   {"stick_1_vertical", c.ArrowA},
                                          {"stick_2_vertical", c.ArrowB},        {"Y", c.ArrowB},
                                          {"A", c.ArrowB},                       {"stick_2_horizontal", c.Claw},
                                          {"X", c.Claw},                         {"B", c.Claw},
                                          {"lb", c.SystemComponent},             {"rb", c.SystemComponent}};
      if (count >= 5) w.insert({{"lt", c.ClawRotate}, {"rt", c.ClawRotate}});
      if (count == 6) w.insert({{"start", c.ClawUpDown}, {"setting", c.ClawUpDown}});
      return w;
    }();
    // Comparing whole maps catches a route too many as well as a missing one, such as "lt" on a
    // four-servo arm.
    EXPECT_EQ(c.ListerPool, want) << count;
    // Seven queues of their own.
    const std::vector<ChangeChan> queues{c.BaseSD, c.ArrowA, c.ArrowB, c.Claw, c.ClawRotate, c.ClawUpDown,
                                         c.SystemComponent};
    // Each queue is compared with those before it, 21 pairs for seven queues. Two components
    // sharing a queue would steal each other's changes.
    for (size_t i = 0; i < queues.size(); ++i) {
      EXPECT_FALSE(queues[i].IsNil());
      for (size_t j = 0; j < i; ++j) EXPECT_FALSE(queues[i] == queues[j]);
    }
  }
}

// The lookups take no servo count, so one configuration is enough for all seven names.
TEST(GamepadRoutes, ListenerChoiceByName) {
  const auto c = NewGamepadChannelsConfig(6);
  const struct {
    const char* name;
    ChangeChan queue;
    const char* increase;
    const char* decrease;
  } cases[] = {{"body", c.BaseSD, "stick_1_horizontal", "stick_1_horizontal"},
               {"arrow", c.ArrowA, "stick_1_vertical", "stick_1_vertical"},
               {"handle", c.ArrowB, "A", "Y"},
               {"claw", c.Claw, "B", "X"},
               {"claw_rotate", c.ClawRotate, "rt", "lt"},
               {"claw_up_down", c.ClawUpDown, "setting", "start"},
               {"system_component", c.SystemComponent, "rb", "lb"}};
  for (const auto& k : cases) {
    EXPECT_TRUE(*ChannelByName(c, k.name) == k.queue) << k.name;
    EXPECT_EQ(*IncreaseButtonByName(k.name), k.increase);
    EXPECT_EQ(*DecreaseButtonByName(k.name), k.decrease);
  }
  // "base" resembles the field name but is no component name, and "Body" shows that case matters.
  for (const char* name : {"base", "", "Body"}) {
    EXPECT_EQ(ChannelByName(c, name).error().Message(), "неизвестное имя сервопривода");
    EXPECT_EQ(IncreaseButtonByName(name).error().Message(), "неизвестное имя сервопривода");
    EXPECT_EQ(DecreaseButtonByName(name).error().Message(), "неизвестное имя сервопривода");
  }
}

// The wiring of a configured arm: every servo with its name, token and
// device-layer queues.
config::GriptonConfig Wiring(int count) {
  config::GriptonConfig g;
  // Order matters: the first `count` entries are wired, so 4 gives body, arrow, handle and claw.
  // The count must not exceed 6, the length of this array.
  const std::pair<config::ServoDriveConfig config::GriptonConfig::*, const char*> servos[] = {
      {&config::GriptonConfig::BaseSD, "body"},       {&config::GriptonConfig::ArrowA, "arrow"},
      {&config::GriptonConfig::ArrowB, "handle"},     {&config::GriptonConfig::Claw, "claw"},
      {&config::GriptonConfig::ClawRotate, "claw_rotate"}, {&config::GriptonConfig::ClawUpDown, "claw_up_down"}};
  for (int i = 0; i < count; ++i) {
    auto& s = g.*(servos[i].first);
    s.Name = servos[i].second;
    s.Token = std::string("T-") + servos[i].second;
    // A token derived from the name and separate queues per servo make a command sent to the wrong
    // servo visible.
    s.DispatcherChan = platform::Chan<ServodriveCommand>();
    s.Feedback = platform::Chan<types::Feedback>();
    s.ServiceMessage = platform::Chan<ServiceMessage>();
  }
  // The system component needs just its name, which selects the speed buttons and their queue; its
  // output goes to SystemFeedback.
  g.SystemComponent.Name = "system_component";
  g.SystemFeedback.Feedback = platform::Chan<types::Feedback>();
  g.SystemFeedback.ServiceMessage = platform::Chan<ServiceMessage>();
  return g;
}

class GamepadSessionTest : public app_context::testing::ConfDirs {
 protected:
  void SetUp() override {
    ConfDirs::SetUp();
    // Checked before the testbed is created, as the pads of these tests live in this process.
    ASSERT_TRUE(tests::sim::Testbed::InProcessEmulation());
    auto tb = tests::sim::Testbed::Create();
    ASSERT_TRUE(tb) << tb.error();
    testbed_ = std::move(*tb);
    // The searched text includes the column padding of the sample configuration, so realigning
    // that sample means changing it here too.
    WriteConf(app_context::testing::Replace(app_context::testing::kValidConf, "Autodetect         = false",
                                            "Autodetect         = true"));
    // The repository's own alias file is used, so the raw numbers below depend on it: button 1 has
    // to come out as "B" and button 2 as "X".
    WriteAliases(app_context::testing::ReadFile(std::filesystem::path(GR_REPO_DIR) / "conf" / "gamepad_aliases.json"));
    context_ = std::make_unique<app_context::AppContext>(Env());
    ASSERT_FALSE(context_->Init());  // ServoDriveSpeed = 40
  }
  void TearDown() override {
    // Released in reverse order of creation: the session that watches the pad, the pad, then the
    // testbed it was made on.
    session_.reset();
    pad_.reset();
    testbed_.reset();
    ConfDirs::TearDown();
  }

  std::expected<std::shared_ptr<manager::GriptonRCSession>, platform::Error> Build(int count) {
    // Kept in a member because the tests read the other ends of these queues after the build.
    wiring_ = Wiring(count);
    GamepadSessionEnv env;
    env.Context = context_.get();
    // Listeners and watcher each have their own context setting; both must point at the test's
    // context so that both use its files.
    env.Watcher.Context = context_.get();
    // The factory is local and gone when Build returns, so these tests also cover sessions that
    // outlive it.
    gamepadSessionFactory factory(count, env);
    // "GP" is the session token that the expected commands carry.
    auto s = factory.BuildSession(wiring_, reaper_, "GP");
    if (s) session_ = *s;
    return s;
  }

  // A pad at rest, then the session, its connection and its first reading.
  void PlugAndBuild(int count) {
    auto pad = tests::sim::SimJoystick::Create(*testbed_, {.name = "Microsoft X-Box One S pad"});
    ASSERT_TRUE(pad) << pad.error();
    pad_ = std::move(*pad);
    // Axes 2 and 5 are the triggers, which rest at the low end, -32767, and not at 0. They are set
    // before the build so that the first reading already finds them released.
    ASSERT_TRUE(pad_->SetAxis(2, -32767) && pad_->SetAxis(5, -32767));  // triggers at rest
    auto s = Build(count);
    ASSERT_TRUE(s) << s.error().Message();
    // Taking the connection notice here leaves the queue empty for the tests, which read system
    // events strictly in order.
    EXPECT_EQ(NextSystemEvent().Event, "GAMEPAD_CONNECT");
    Settled();
  }

  // Returns once the watcher is between cycles: it takes a control message
  // (ignoring it) only there.
  void Settled() {
    ASSERT_EQ(session_->GamepadWatcher->ServiceMessage.SendFor(ServiceMessage{}, 10s), platform::ChanStatus::kOk);
  }
  types::Feedback NextSystemEvent() {
    auto r = wiring_.SystemFeedback.Feedback.RecvFor(10s);
    // A fatal assertion can't be used in a function that returns a value. On a timeout this
    // records the failure and returns a blank event, so the caller's comparison fails too and
    // nothing invalid is dereferenced.
    EXPECT_TRUE(r.ok()) << "no system event";
    return r.ok() ? *r : types::Feedback{};
  }
  ServodriveCommand NextCommand(config::ServoDriveConfig config::GriptonConfig::*servo) {
    // Takes the oldest command of this servo. A test has to read each command it causes, or the
    // next comparison sees the earlier one.
    auto r = (wiring_.*servo).DispatcherChan.RecvFor(10s);
    EXPECT_TRUE(r.ok()) << "no command for " << (wiring_.*servo).Name;
    return r.ok() ? *r : ServodriveCommand{};
  }

  std::unique_ptr<tests::sim::Testbed> testbed_;
  std::unique_ptr<tests::sim::SimJoystick> pad_;
  // Declared before the session, so it is destroyed after it: the workers were given a bare
  // pointer to this context.
  std::unique_ptr<app_context::AppContext> context_;
  config::GriptonConfig wiring_;
  platform::Chan<ServiceMessage> reaper_;
  std::shared_ptr<manager::GriptonRCSession> session_;
};

// Expected commands share the session token and a false last field; servo token, type, direction
// and speed vary.
ServodriveCommand Command(std::string servo, std::string type, uint8_t direction, uint8_t speed) {
  return {std::move(servo), "GP", std::move(type), direction, speed, false};
}

TEST_F(GamepadSessionTest, RecordHoldsListenersInterpretersAndTheWatcher) {
  // Five is the telling count: ClawRotate must be complete, while ClawUpDown exists but stays
  // empty.
  auto s = Build(5);
  ASSERT_TRUE(s) << s.error().Message();
  const auto& r = **s;
  for (auto [slot, servo] :
       {std::pair{&manager::GriptonRCSession::BaseSD, &config::GriptonConfig::BaseSD},
        {&manager::GriptonRCSession::ArrowA, &config::GriptonConfig::ArrowA},
        {&manager::GriptonRCSession::ArrowB, &config::GriptonConfig::ArrowB},
        {&manager::GriptonRCSession::Claw, &config::GriptonConfig::Claw},
        {&manager::GriptonRCSession::ClawRotate, &config::GriptonConfig::ClawRotate}}) {
    const auto& c = *(r.*slot);
    EXPECT_EQ(c.ServodriveToken, (wiring_.*servo).Token);
    EXPECT_TRUE(c.EventListener && c.Interpreter);
    EXPECT_FALSE(c.InterpreterChan.IsNil());
    // The record's ChanDispatcher is the servo's ServiceMessage queue, despite the name, and not
    // its DispatcherChan.
    EXPECT_TRUE(c.ChanDispatcher == (wiring_.*servo).ServiceMessage);
    // Socket and feedback-writer fields must stay unset, since no browser is attached to this
    // session.
    EXPECT_TRUE(c.WSListenersChan.IsNil() && c.WSFeedbackChan.IsNil() && !c.FeedbackClient);
  }
  ASSERT_TRUE(r.ClawUpDown);
  EXPECT_FALSE(r.ClawUpDown->EventListener || r.ClawUpDown->Interpreter);
  EXPECT_TRUE(r.ClawUpDown->InterpreterChan.IsNil());
  ASSERT_TRUE(r.GamepadSystemEventListener);
  EXPECT_TRUE(r.GamepadSystemEventListener->EventListener);
  // The speed buttons yield feedback and no commands, so there is nothing for an interpreter to
  // do.
  EXPECT_FALSE(r.GamepadSystemEventListener->Interpreter);
  ASSERT_TRUE(r.GamepadWatcher);
  EXPECT_TRUE(r.GamepadWatcher->GamepadWatcher);
  EXPECT_FALSE(r.GamepadWatcher->ServiceMessage.IsNil());
  EXPECT_FALSE(r.SystemFeedback || r.Sensor || r.Led);
  // No pad: the watcher reports it.
  EXPECT_EQ(NextSystemEvent().Event, "GAMEPAD_DISCONNECT");
}

TEST_F(GamepadSessionTest, UnknownServoNameStopsTheBuild) {
  wiring_ = Wiring(4);
  // The base is built first, so its error comes back. The message shows the full chain: the build
  // step, the listener start, the event handler, the missing queue and the lookup's cause.
  wiring_.BaseSD.Name = "base";
  gamepadSessionFactory factory(4, {.Watcher = {.Context = context_.get()}, .Context = context_.get()});
  auto s = factory.BuildSession(wiring_, reaper_, "GP");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "создание сессии: не удалось проинициализировать воркеры нижнего сервопривода: не удалось запустить "
            "слушателя событий: обработчик событий устройства ввода: не удалось получить канал слушателя событий "
            "геймпада: неизвестное имя сервопривода");

  wiring_ = Wiring(6);
  // The lift is built last, so this failure arises after the other five servos and the system
  // listener have been started. Only the two ends of the message are compared, as the middle
  // repeats the chain above.
  wiring_.ClawUpDown.Name = "lift";
  s = gamepadSessionFactory(6, {.Watcher = {.Context = context_.get()}, .Context = context_.get()})
          .BuildSession(wiring_, reaper_, "GP");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), ::testing::StartsWith("создание сессии: не удалось проинициализировать воркеры "
                                                         "подъема клешни гриптона: "));
  EXPECT_THAT(s.error().Message(), ::testing::EndsWith("неизвестное имя сервопривода"));
}

TEST_F(GamepadSessionTest, SixServosEveryControlMovesItsServo) {
  PlugAndBuild(6);
  using G = config::GriptonConfig;
  // B and X: the claw, positive then negative; the event's empty servo token
  // becomes the servo's own.
  ASSERT_TRUE(pad_->SetButton(1, true));
  // "B" is the claw's increase button, hence direction 0 at the configured speed of 40.
  EXPECT_EQ(NextCommand(&G::Claw), Command("T-claw", "ROTATE", 0, 40));
  ASSERT_TRUE(pad_->SetButton(1, false));
  EXPECT_EQ(NextCommand(&G::Claw), Command("T-claw", "STOP", 0, 40));
  ASSERT_TRUE(pad_->SetButton(2, true));
  EXPECT_EQ(NextCommand(&G::Claw), Command("T-claw", "ROTATE", 1, 40));
  ASSERT_TRUE(pad_->SetButton(2, false));
  EXPECT_EQ(NextCommand(&G::Claw), Command("T-claw", "STOP", 1, 40));
  // A and Y: the right boom.
  ASSERT_TRUE(pad_->SetButton(0, true));
  EXPECT_EQ(NextCommand(&G::ArrowB), Command("T-handle", "ROTATE", 0, 40));
  ASSERT_TRUE(pad_->SetButton(3, true));  // both held: holds the servo
  // The interpreter turns a second press while "A" is still down into BLOCK. The direction is 1
  // because the newest press, "Y", is the decrease button.
  EXPECT_EQ(NextCommand(&G::ArrowB), Command("T-handle", "BLOCK", 1, 40));
  // The left stick: the base and the left boom.
  ASSERT_TRUE(pad_->SetAxis(0, -32767));
  // Full deflection to the low end reads as -1, the decreasing direction 1, at the configured
  // speed and not one scaled by the deflection.
  EXPECT_EQ(NextCommand(&G::BaseSD), Command("T-body", "ROTATE", 1, 40));
  ASSERT_TRUE(pad_->SetAxis(0, 0));
  // A centred stick stops with speed 0 and the remembered direction, still 0 because no button has
  // touched this servo. Buttons and triggers stop with 40.
  EXPECT_EQ(NextCommand(&G::BaseSD), Command("T-body", "STOP", 0, 0));
  ASSERT_TRUE(pad_->SetAxis(7, 32767));  // the pad's arrows
  EXPECT_EQ(NextCommand(&G::ArrowA), Command("T-arrow", "ROTATE", 0, 40));
  // Triggers: the claw's rotation; at rest they stop it, never turn it.
  ASSERT_TRUE(pad_->SetAxis(5, 32767));
  EXPECT_EQ(NextCommand(&G::ClawRotate), Command("T-claw_rotate", "ROTATE", 0, 40));
  ASSERT_TRUE(pad_->SetAxis(5, -32767));
  // Back at the low end the trigger reads -1. For a stick that would mean turning the other way;
  // for a trigger it means released.
  EXPECT_EQ(NextCommand(&G::ClawRotate), Command("T-claw_rotate", "STOP", 0, 40));
  ASSERT_TRUE(pad_->SetAxis(2, 32767));
  EXPECT_EQ(NextCommand(&G::ClawRotate), Command("T-claw_rotate", "ROTATE", 1, 40));
  // start and setting: the claw's lift.
  ASSERT_TRUE(pad_->SetButton(7, true));
  // "start" is the decrease button, so 1; "setting", pressed while it is held, then blocks with
  // its own direction 0.
  EXPECT_EQ(NextCommand(&G::ClawUpDown), Command("T-claw_up_down", "ROTATE", 1, 40));
  ASSERT_TRUE(pad_->SetButton(6, true));
  EXPECT_EQ(NextCommand(&G::ClawUpDown), Command("T-claw_up_down", "BLOCK", 0, 40));
  // The speed buttons: feedback for the browsers.
  ASSERT_TRUE(pad_->SetButton(4, true));
  EXPECT_EQ(NextSystemEvent().SpeedOptions.Direction, types::SpeedDirection::NegativeDirection);
  ASSERT_TRUE(pad_->SetButton(4, false));
  EXPECT_EQ(NextSystemEvent().SpeedOptions.Direction, types::SpeedDirection::NeutralDirection);
  ASSERT_TRUE(pad_->SetButton(5, true));
  // Event name and type are checked on this one notice; the others differ in direction.
  const auto faster = NextSystemEvent();
  EXPECT_EQ(faster.Event, "SPEED_CHANGE");
  EXPECT_EQ(faster.TypeMessage, "Device");
  EXPECT_EQ(faster.SpeedOptions.Direction, types::SpeedDirection::PositiveDirection);
  ASSERT_TRUE(pad_->SetButton(5, false));
  EXPECT_EQ(NextSystemEvent().SpeedOptions.Direction, types::SpeedDirection::NeutralDirection);
}

TEST_F(GamepadSessionTest, FourServosTriggersAndStartMoveNothing) {
  PlugAndBuild(4);
  using G = config::GriptonConfig;
  // The wiring of the two servos the arm lacks is not used; give them
  // queues to see that nothing arrives.
  wiring_.ClawRotate.DispatcherChan = platform::Chan<ServodriveCommand>();
  ASSERT_TRUE(pad_->SetAxis(5, 32767));
  ASSERT_TRUE(pad_->SetButton(7, true));
  // All three controls belong to servos that a four-servo arm lacks: "rt" needs five, "start" and
  // "setting" need six.
  ASSERT_TRUE(pad_->SetButton(6, true));
  // A later change arrives: the cycles before it handed nothing anywhere.
  ASSERT_TRUE(pad_->SetButton(1, true));
  // This command proves that the watcher has passed the earlier input, so the check below need not
  // wait and can use TryRecv.
  EXPECT_EQ(NextCommand(&G::Claw), Command("T-claw", "ROTATE", 0, 40));
  EXPECT_FALSE(wiring_.ClawRotate.DispatcherChan.TryRecv().ok());
  EXPECT_FALSE(session_->ClawRotate->Interpreter || session_->ClawUpDown->Interpreter);
}

TEST_F(GamepadSessionTest, UnplugStopsAHeldServoThenReportsTheLoss) {
  PlugAndBuild(5);
  using G = config::GriptonConfig;
  ASSERT_TRUE(pad_->SetAxis(4, 32767));  // the right stick, vertical: the right boom
  // The stick's alias is not one of this listener's buttons "A" and "Y"; it moves the right boom
  // because the table routes it to the same queue.
  EXPECT_EQ(NextCommand(&G::ArrowB), Command("T-handle", "ROTATE", 0, 40));
  pad_->Unplug();
  // Losing the pad acts like letting the stick go: speed 0 and direction 0, as from a centred
  // stick. Without it the boom would keep its last ROTATE.
  EXPECT_EQ(NextCommand(&G::ArrowB), Command("T-handle", "STOP", 0, 0));
  EXPECT_EQ(NextSystemEvent().Event, "GAMEPAD_DISCONNECT");
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::session::gamepad
