/*
 * Runs the sensor watcher, the PWM watcher and the system event notifier against real channels and
 * checks what each sends and in what order. A fixture wires the queues and starts the object under
 * test; the test then plays both the sender of events and the reader of every output. Countdown
 * and block times in the sensor tests come from a clock moved by hand, while the notifier tests
 * use a real two-second client timeout. Each receive has a generous real-time bound, so a missing
 * message fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gripton_remote_control/models/rcm/device/feedback/manual_clock_testing.h"
#include "gripton_remote_control/models/rcm/device/feedback/pwm_watcher.h"
#include "gripton_remote_control/models/rcm/device/feedback/sensor_watcher.h"
#include "gripton_remote_control/models/rcm/device/feedback/system_event_notifier.h"

namespace gripton_remote_control::models::rcm::device::feedback {
namespace {

namespace ev = types::event;
using namespace std::chrono_literals;
using app_context::context_types::BlockAction;
using app_context::context_types::BlockActionType;

// Only bounds the failure of a test.
constexpr auto kFail = std::chrono::seconds(30);

using ManualClock = testing::ManualClock;

// Makes a Device record, which the notifier broadcasts; a test that needs a User record changes
// the type and adds a session token.
types::Feedback Event(std::string_view e) {
  types::Feedback f;
  f.Event = std::string(e);
  f.TypeMessage = types::type_message::Device;
  return f;
}

// Wires a sensor watcher to four servos, an LED queue and a system queue. The watcher is declared
// last so that it is destroyed first, while the block state and the clock it points to still
// exist. A failed ASSERT inside the helpers leaves only the helper; the calling test goes on.
struct WatcherFixture {
  explicit WatcherFixture(int64_t countdown = 3, int64_t normalize = 5) : watcher(&blocks, &clock) {
    watcher.Client.Feedback = events;
    for (int i = 0; i < 4; ++i) {
      servos.emplace_back();
      // The map receives a copy of the channel handle, so growth of the vector does not cut the
      // link between the two ends.
      watcher.ServoDrives["sd" + std::to_string(i)] = servos.back();
    }
    watcher.LedChan = led;
    watcher.SystemEvents = system;
    watcher.ExsessCurrentTimeout = std::chrono::seconds(countdown);
    watcher.TimerNormalizeServodrive = std::chrono::seconds(normalize);
    // A returned error converts to true, so false means the watcher started. A fatal ASSERT cannot
    // be used in a constructor.
    EXPECT_FALSE(watcher.ListenFeedback());
  }
  void Send(std::string_view e) { ASSERT_EQ(events.SendFor(Event(e), kFail), platform::ChanStatus::kOk); }
  // The timer defaults to 0, so events other than a start or a tick are also checked to carry no
  // remaining time.
  void ExpectSystem(std::string_view e, int64_t timer = 0) {
    auto got = system.RecvFor(kFail);
    ASSERT_TRUE(got.ok()) << "waiting for " << e;
    EXPECT_EQ(got->Event, e);
    EXPECT_EQ(got->CurrentTimer.count(), timer) << e;
    EXPECT_EQ(got->TypeMessage, "");
  }
  void ExpectLed(std::string_view type, drivers::led::light_measurement::Color color) {
    auto got = led.RecvFor(kFail);
    ASSERT_TRUE(got.ok()) << "waiting for " << type;
    EXPECT_EQ(got->CommandType, type);
    EXPECT_EQ(got->Color, color);
  }
  // Takes exactly one command from each servo, so a servo that was left out shows up as a timeout
  // here.
  void ExpectServos(std::string_view type, bool emergency) {
    for (auto& s : servos) {
      auto got = s.RecvFor(kFail);
      ASSERT_TRUE(got.ok()) << "waiting for " << type;
      EXPECT_EQ(got->CommandType, type);
      EXPECT_EQ(got->IsEmergencyShutdown, emergency);
    }
  }
  // One second of the countdown.
  void Tick() {
    // The countdown has to be waiting on the clock before time moves, or the second would not
    // count for it.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(1s);
  }
  // Plays a countdown to its end and checks the stop that follows. RunOut(3) expects ticks with 2,
  // 1 and 0 left, then the switch-off on all servos, the shutdown event, the timer's end and its
  // reset. It leaves the release of the block waiting on the clock.
  void RunOut(int64_t countdown) {
    for (int64_t left = countdown - 1; left >= 0; --left) {
      Tick();
      ExpectSystem(ev::CURRENT_TIMER_TICK, left);
    }
    ExpectServos(types::servodrive_command::SWITCH_OFF, true);
    ExpectSystem(ev::SERVODRIVE_EMERGENCY_SHUTDOWN);
    ExpectSystem(ev::CURRENT_TIMER_END);
    // Checked before the reset is taken: the block must already hold when the end of the timer has
    // been announced.
    EXPECT_TRUE(blocks.IsBlocked());
    ExpectSystem(ev::CURRENT_TIMER_RESET);
  }
  // Lets the release of block 1 run and waits for its effect.
  bool Released(std::chrono::seconds normalize) {
    if (!clock.AwaitWaiters(1)) return false;
    clock.Advance(normalize);
    // The block is lifted on another thread after the clock moves, so the result is polled in real
    // time up to the failure bound.
    const auto deadline = platform::Clock::now() + kFail;
    while (blocks.IsBlocked() && platform::Clock::now() < deadline) std::this_thread::yield();
    return !blocks.IsBlocked();
  }

  BlockAction blocks;
  ManualClock clock;
  platform::Chan<types::Feedback> events;
  std::vector<platform::Chan<types::ServodriveCommand>> servos;
  platform::Chan<types::LEDCommand> led;
  platform::Chan<types::Feedback> system;
  SensorWatcher watcher;
};

namespace lm = drivers::led::light_measurement;

// Counted from the first stop: the second reading comes at 4 s and restarts the five-second block,
// so at 5 s the servos are still blocked and at 9 s they are free.
TEST(SensorWatcher, CountdownRunsOutStopsEveryServoAndBlocksForAWhile) {
  WatcherFixture f(3, 5);
  f.Send(ev::CRITICAL_CURRENT_EXCESS);
  f.ExpectSystem(ev::CURRENT_TIMER_START, 3);
  f.ExpectLed(types::led_command::SET_COLOR, lm::Red);
  f.RunOut(3);
  ASSERT_TRUE(f.clock.AwaitWaiters(1));  // the release of the block
  f.clock.Advance(4s);
  // Still in excess after the stop: no second countdown, but the stop holds:
  // every servo is switched off again, the sessions hear of it, and the block
  // is counted from this reading.
  f.Send(ev::CRITICAL_CURRENT_EXCESS);
  f.ExpectServos(types::servodrive_command::SWITCH_OFF, true);
  f.ExpectSystem(ev::SERVODRIVE_EMERGENCY_SHUTDOWN);
  f.Send("FENCE");  // taken once the reading has been handled
  ASSERT_TRUE(f.clock.AwaitWaiters(1));
  f.clock.Advance(1s);  // the first stop's five seconds are up
  EXPECT_TRUE(f.blocks.IsBlocked());
  EXPECT_TRUE(f.Released(4s));
  // An empty queue shows that the repeated reading began no second countdown.
  EXPECT_FALSE(f.system.TryRecv().ok());
  f.Send(ev::NO_EXCESS);
  f.ExpectSystem(ev::CURRENT_TIMER_RESET);
  f.ExpectLed(types::led_command::SET_COLOR, lm::Green);
  // After NO_EXCESS the watcher treats an excess as new again and counts from the full three
  // seconds.
  f.Send(ev::CRITICAL_CURRENT_EXCESS);
  f.ExpectSystem(ev::CURRENT_TIMER_START, 3);
}

TEST(SensorWatcher, NoExcessResetsTheCountdownWithoutAStop) {
  WatcherFixture f(3, 5);
  f.Send(ev::CRITICAL_CURRENT_EXCESS);
  f.ExpectSystem(ev::CURRENT_TIMER_START, 3);
  f.ExpectLed(types::led_command::SET_COLOR, lm::Red);
  f.Tick();
  f.ExpectSystem(ev::CURRENT_TIMER_TICK, 2);
  // Arrives with two seconds left, so the countdown is cut short before any servo is switched off.
  f.Send(ev::NO_EXCESS);
  f.ExpectSystem(ev::CURRENT_TIMER_RESET);
  f.ExpectLed(types::led_command::SET_COLOR, lm::Green);
  // The next excess counts from the full length again.
  f.Send(ev::CRITICAL_CURRENT_EXCESS);
  f.ExpectSystem(ev::CURRENT_TIMER_START, 3);
  f.ExpectLed(types::led_command::SET_COLOR, lm::Red);
  f.RunOut(3);
  // RunOut has taken the whole sequence of one stop; anything left would come from the countdown
  // that was reset.
  EXPECT_FALSE(f.system.TryRecv().ok());
}

// A drop from over-current straight to 0 A reports the power unit off, not
// "NO_EXCESS": the countdown still ends in the stop, and then the watcher is
// ready for the next excess instead of staying in its excess state.
TEST(SensorWatcher, DropToZeroStillStopsAndDoesNotLatch) {
  WatcherFixture f(2, 5);
  f.Send(ev::CRITICAL_CURRENT_EXCESS);
  f.ExpectSystem(ev::CURRENT_TIMER_START, 2);
  f.ExpectLed(types::led_command::SET_COLOR, lm::Red);
  f.Send(ev::POWER_UNIT_DISABLED);
  // Losing power sends an ordinary DISABLE without the emergency mark, unlike the SWITCH_OFF at
  // the end of the countdown.
  f.ExpectServos(types::servodrive_command::DISABLE, false);
  f.ExpectSystem(ev::POWER_UNIT_DISABLED);
  f.ExpectLed(types::led_command::POWER_UNIT_DISCONNECTED, lm::Red);
  f.RunOut(2);
  // RunOut already took the reset that belongs to the countdown. This second one comes with the
  // green LED, the same pair that NO_EXCESS brings, and shows that the excess state was left.
  f.ExpectSystem(ev::CURRENT_TIMER_RESET);
  f.ExpectLed(types::led_command::SET_COLOR, lm::Green);
  f.Send(ev::POWER_UNIT_ENABLED);
  f.ExpectServos(types::servodrive_command::ENABLE, false);
  f.ExpectSystem(ev::POWER_UNIT_ENABLED);
  f.ExpectLed(types::led_command::POWER_UNIT_CONNECTED, lm::Green);
  // A new start with the full two seconds proves that the watcher is not stuck in the earlier
  // excess.
  f.Send(ev::CRITICAL_CURRENT_EXCESS);
  f.ExpectSystem(ev::CURRENT_TIMER_START, 2);
}

// The second emergency stop's block is lifted by its own release only.
TEST(SensorWatcher, OldReleaseDoesNotLiftANewerBlock) {
  WatcherFixture f(1, 5);
  f.Send(ev::CRITICAL_CURRENT_EXCESS);
  f.ExpectSystem(ev::CURRENT_TIMER_START, 1);
  f.ExpectLed(types::led_command::SET_COLOR, lm::Red);
  f.RunOut(1);
  ASSERT_TRUE(f.clock.AwaitWaiters(1));  // the first release waits
  f.Send(ev::NO_EXCESS);
  f.ExpectSystem(ev::CURRENT_TIMER_RESET);
  f.ExpectLed(types::led_command::SET_COLOR, lm::Green);
  // Three of the first block's five seconds pass, so its release is still pending when the next
  // excess begins.
  f.clock.Advance(3s);
  f.Send(ev::CRITICAL_CURRENT_EXCESS);
  f.ExpectSystem(ev::CURRENT_TIMER_START, 1);
  f.ExpectLed(types::led_command::SET_COLOR, lm::Red);
  // Wait for the countdown only (the first release waits too).
  ASSERT_TRUE(f.clock.AwaitWaiters(2));
  // The steps of RunOut are written out here because Tick waits for a single waiter, and the
  // pending release would satisfy that before the countdown is ready. This second puts the new
  // stop 4 s after the first one.
  f.clock.Advance(1s);
  f.ExpectSystem(ev::CURRENT_TIMER_TICK, 0);
  f.ExpectServos(types::servodrive_command::SWITCH_OFF, true);
  f.ExpectSystem(ev::SERVODRIVE_EMERGENCY_SHUTDOWN);
  f.ExpectSystem(ev::CURRENT_TIMER_END);
  f.ExpectSystem(ev::CURRENT_TIMER_RESET);
  // The first release's time passes now (1 s + 3 s + 1 s = 5 s) but it was
  // replaced: the block stays until the second one's five seconds are up.
  ASSERT_TRUE(f.clock.AwaitWaiters(1));
  // Now 8 s after the first stop, well past its five, but only 4 s after the second; one more
  // second completes the newer block.
  f.clock.Advance(4s);
  EXPECT_TRUE(f.blocks.IsBlocked());
  EXPECT_TRUE(f.Released(1s));
}

// Reads the outputs in the order servos, LED, sensor, for a disconnection and then a connection.
// The words are compared exactly, and the one expected by servos on connection, DIVICE_CONNECTED,
// differs from the DEVICE_CONNECTED that the LED and the sensor get.
TEST(PwmWatcher, TellsEveryServoThenTheLedThenTheSensor) {
  PwmWatcher w;
  std::vector<platform::Chan<types::ServodriveCommand>> servos(5);
  for (int i = 0; i < 5; ++i) w.ServoDrives["sd" + std::to_string(i)] = servos[i];
  // A nil channel among the servos must neither make the start fail nor stop the round for the
  // others.
  w.ServoDrives["missing"] = platform::Chan<types::ServodriveCommand>::Nil();
  platform::Chan<types::LEDCommand> led;
  platform::Chan<types::SensorCommand> sensor;
  platform::Chan<types::Feedback> events;
  w.LedChan = led;
  w.SensorChan = sensor;
  w.PwmEvents = events;
  ASSERT_FALSE(w.ListenFeedback());
  for (auto [event, servoWord, word] :
       {std::tuple{ev::DEVICE_DISCONNECT, "DEVICE_DISCONNECTED", "DEVICE_DISCONNECTED"},
        std::tuple{ev::DEVICE_CONNECT, "DIVICE_CONNECTED", "DEVICE_CONNECTED"}}) {
    ASSERT_EQ(events.SendFor(Event(event), kFail), platform::ChanStatus::kOk);
    for (auto& s : servos) {
      auto got = s.RecvFor(kFail);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->CommandType, servoWord);
    }
    auto l = led.RecvFor(kFail);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->CommandType, word);
    auto s = sensor.RecvFor(kFail);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->CommandType, word);
  }
}

// Starts a notifier with a two-second client timeout. The notifier is the last member, so its
// destructor joins the task before the channels go.
struct NotifierFixture {
  NotifierFixture() : notifier(2s) {
    FeedbackDispatcherConfig cfg;
    cfg.Feedback = events;
    cfg.ServiceMessages = messages;
    cfg.PwmEvents = pwm;
    EXPECT_FALSE(notifier.Run(cfg));
  }
  // Leaves the signal at its default, which the notifier takes as a registration because it is not
  // DESTROY.
  void Register(const std::string& token, platform::Chan<types::SharedFeedback> client) {
    types::ServiceMessage m;
    m.Body.Client = client;
    m.Body.SessionToken = token;
    ASSERT_EQ(messages.SendFor(m, kFail), platform::ChanStatus::kOk);
  }
  void Unregister(const std::string& token) {
    types::ServiceMessage m;
    m.Body.Signal = types::signal::DESTROY;
    m.Body.SessionToken = token;
    ASSERT_EQ(messages.SendFor(m, kFail), platform::ChanStatus::kOk);
  }
  platform::Chan<types::Feedback> events;
  platform::Chan<types::ServiceMessage> messages;
  platform::Chan<types::Feedback> pwm{2};  // as the wiring makes it
  SystemEventNotifier notifier;
};

// Each round fills in one more queue and expects the complaint to move on to the next. A
// default-made channel is not nil, so it passes the check; no task is ever started.
TEST(SystemEventNotifier, RefusesMissingQueuesInOrder) {
  SystemEventNotifier n;
  FeedbackDispatcherConfig cfg;
  EXPECT_EQ(n.Run(cfg).Message(), "входящий канал для получения сообщения системной обратной связи не инициализирован");
  cfg.Feedback = platform::Chan<types::Feedback>();
  EXPECT_EQ(n.Run(cfg).Message(),
            "входящий канал для получения канала клиента системной обраной связи не инициализирован");
  cfg.ServiceMessages = platform::Chan<types::ServiceMessage>();
  EXPECT_EQ(n.Run(cfg).Message(), "исходящий канал для отправки состояния устройства в PWMWatcher не инициализирован");
}

TEST(SystemEventNotifier, RoutesUserDeviceAndConnectionEvents) {
  NotifierFixture f;
  platform::Chan<types::SharedFeedback> a, b;
  f.Register("A", a);
  f.Register("B", b);
  auto user = Event("SERVICE_RC_ERROR");
  user.TypeMessage = types::type_message::User;
  user.SessionToken = "B";
  ASSERT_EQ(f.events.SendFor(user, kFail), platform::ChanStatus::kOk);
  auto gotB = b.RecvFor(kFail);
  ASSERT_TRUE(gotB.ok());
  EXPECT_EQ((*gotB)->SessionToken, "B");

  // A connection event reaches the PWM watcher before any client.
  ASSERT_EQ(f.events.SendFor(Event(ev::DEVICE_DISCONNECT), kFail), platform::ChanStatus::kOk);
  auto gotA = a.RecvFor(kFail);
  ASSERT_TRUE(gotA.ok());
  // The client already holds the event, so a length of 1 here shows that the PWM queue was filled
  // first.
  EXPECT_EQ(f.pwm.Len(), 1u);
  ASSERT_TRUE(b.RecvFor(kFail).ok());
  // The watcher takes nothing meanwhile: the notifier never waits for it. The
  // disconnection stays before the connection that follows it; a third
  // change makes room by dropping the oldest.
  for (auto e : {ev::DEVICE_CONNECT, ev::DEVICE_DISCONNECT, ev::DEVICE_CONNECT}) {
    ASSERT_EQ(f.events.SendFor(Event(e), kFail), platform::ChanStatus::kOk);
    ASSERT_TRUE(a.RecvFor(kFail).ok());
    ASSERT_TRUE(b.RecvFor(kFail).ok());
  }
  // With room for two, the queue goes from disconnect to disconnect, connect, then connect,
  // disconnect, and finally disconnect, connect: the last two of four changes remain.
  for (auto e : {ev::DEVICE_DISCONNECT, ev::DEVICE_CONNECT}) {
    auto taken = f.pwm.TryRecv();
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken->Event, e);
  }
  EXPECT_FALSE(f.pwm.TryRecv().ok());

  f.Unregister("A");
  // A Device record that is no connection event, so it goes to the clients alone; once B has it, A
  // would have been served already.
  ASSERT_EQ(f.events.SendFor(Event("VIDEO_STREAM_STATE"), kFail), platform::ChanStatus::kOk);
  ASSERT_TRUE(b.RecvFor(kFail).ok());
  EXPECT_FALSE(a.TryRecv().ok());
}

// The token "gone" sorts before "live", so the first event is held for the two-second timeout
// before the live client gets it.
TEST(SystemEventNotifier, ClientThatStoppedReadingIsDropped) {
  NotifierFixture f;
  platform::Chan<types::SharedFeedback> gone, live;
  f.Register("gone", gone);
  f.Register("live", live);
  ASSERT_EQ(f.events.SendFor(Event(ev::SETTING_UPDATE), kFail), platform::ChanStatus::kOk);
  ASSERT_TRUE(live.RecvFor(kFail).ok());  // after "gone" timed out
  // The silent client was erased in the first round, so this event goes to the live one alone.
  ASSERT_EQ(f.events.SendFor(Event(ev::SETTING_UPDATE), kFail), platform::ChanStatus::kOk);
  ASSERT_TRUE(live.RecvFor(kFail).ok());
  EXPECT_FALSE(gone.TryRecv().ok());
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::feedback
