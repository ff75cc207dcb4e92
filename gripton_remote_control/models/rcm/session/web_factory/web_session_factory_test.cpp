/*
 * Checks the factory against a small device layer: Device owns the queues that the config points
 * to and runs a thread that empties them, counting STOP commands and fan-out registrations. The
 * first test goes through a real session manager, made by Store, to follow a session from building
 * to teardown. The others call the factory directly and look at the workers, the thread count or
 * the error text. In each test Device is declared first, so it is destroyed last and still takes
 * what the workers send while they go away.
 */
#include "gripton_remote_control/models/rcm/session/web_factory/web_session_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gripton_remote_control/models/rcm/session/contract/worker_tasks.h"
#include "gripton_remote_control/models/rcm/session/testing/fake_ws_connection.h"
#include "platform/context.h"
#include "platform/testing/threads.h"

namespace gripton_remote_control::models::rcm::session::web_factory {
namespace {

using platform::Chan;
using platform::ChanStatus;
using types::ServiceMessage;

// An upper bound and not a delay: waits return as soon as their event comes, and a hang becomes a
// failed test.
constexpr auto kWait = std::chrono::seconds(10);

// The device layer's side of the wiring: queues, and a task that takes
// whatever the session's workers send on them.
struct Device {
  config::GriptonConfig config;
  Chan<types::ServodriveCommand> commands;  // every servo's dispatcher, shared here
  Chan<ServiceMessage> fanouts;             // every fan-out's control queue
  platform::Context stop = platform::WithCancel(platform::Context());
  std::thread drain;
  // Buffered and filled with TrySend, so the draining thread does not block on the test; beyond 16
  // values not yet taken, further ones would be dropped.
  Chan<int> stopped{16};  // one value per "STOP" taken
  // Atomic because the draining thread counts while the test's thread reads.
  std::atomic<int> registrations{0};

  // Configures the first servos entries of the array, in its order. With 4, ClawRotate and
  // ClawUpDown keep their defaults; with 6 they become "servo-4" and "servo-5". The count must not
  // exceed the array's six entries.
  explicit Device(int servos) {
    config::ServoDriveConfig* all[] = {&config.BaseSD, &config.ArrowA, &config.ArrowB,
                                       &config.Claw,   &config.ClawRotate, &config.ClawUpDown};
    for (int i = 0; i < servos; ++i) {
      auto& s = *all[i];
      s.Token = "servo-" + std::to_string(i);
      s.Name = "n" + std::to_string(i);
      s.DispatcherChan = commands;
      s.ServiceMessage = fanouts;
      s.Feedback = Chan<types::Feedback>();
      s.WSDeadline = std::chrono::seconds(1);
    }
    config.SystemFeedback.ServiceMessage = fanouts;
    config.SystemFeedback.WSDeadline = std::chrono::seconds(1);
    config.CurrentSensor.Token = "sensor";
    config.CurrentSensor.ServiceMessage = fanouts;
    config.LED.Token = "led";
    config.LED.ServiceMessage = fanouts;
    // Started in the constructor's body, when all members exist, since the thread uses stopped and
    // registrations, which are declared after drain.
    drain = std::thread([this] {
      for (;;) {
        std::optional<types::ServodriveCommand> c;
        std::optional<ServiceMessage> m;
        // The index follows the order of the cases: 0 is a command, 1 a fan-out message, 2 the
        // stop. Only the optional of the chosen case is filled, so the index is checked before
        // either is dereferenced.
        auto s = platform::Select(platform::RecvCase(commands, &c), platform::RecvCase(fanouts, &m),
                                  platform::RecvCase(stop.Done()));
        if (s.index == 2) return;
        if (s.index == 0 && c->CommandType == "STOP") (void)stopped.TrySend(1);
        // A fan-out message without a signal is counted as a registration.
        if (s.index == 1 && m->Body.Signal.empty()) registrations++;
      }
    });
  }
  ~Device() {
    // Must come before the join, because the thread leaves its loop only when stop is cancelled.
    stop.Cancel();
    drain.join();
  }
};

// Makes a manager whose callback knows the WEB type only and returns null for others. The count
// should match the Device's, or the factory would build servos that were not configured.
std::unique_ptr<manager::ISessionManager> Store(int servos) {
  return manager::NewSessionManager([servos](std::string_view type) -> std::shared_ptr<manager::ISessionFactory> {
    if (type == manager::WEB) return std::make_shared<webSessionFactory>(servos);
    return nullptr;
  });
}

using platform::test_support::Threads;

// Polls every 5 ms, since the session is removed some time after the failure message is accepted.
// False means it was still there after kWait.
bool GoneWithin(manager::ISessionManager& store, const std::string& token) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (!store.GetSession(token)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Fifteen is four servos with three workers each, plus one writer each for system feedback, sensor
// and LED. The test then gives one writer a socket, reports a failure and follows the teardown.
TEST(WebSessionFactory, FourServosBuildFifteenWorkersThatAllAnswerDestroy) {
  Device device(4);
  auto store = Store(4);
  store->WatchSession();
  auto session = store->NewSession(device.config, std::string(manager::WEB));
  ASSERT_TRUE(session) << session.error().Message();
  const auto& w = *(*session)->GriptonSessionWorkers;
  for (const auto& c : {w.BaseSD, w.ArrowA, w.ArrowB, w.Claw}) {
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->EventListener && c->Interpreter && c->FeedbackClient);
    EXPECT_FALSE(c->WSListenersChan.IsNil() || c->WSFeedbackChan.IsNil() || c->InterpreterChan.IsNil());
    EXPECT_EQ(c->ChanDispatcher, device.fanouts);
  }
  EXPECT_EQ(w.BaseSD->ServodriveToken, "servo-0");
  // Unused servos have a component too, only an empty one.
  for (const auto& c : {w.ClawRotate, w.ClawUpDown}) {
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->ServodriveToken.empty() && c->WSListenersChan.IsNil() && !c->EventListener);
  }
  EXPECT_EQ(w.Sensor->ServodriveToken, "sensor");
  EXPECT_TRUE(w.Sensor->WSListenersChan.IsNil() && !w.Sensor->WSFeedbackChan.IsNil());
  EXPECT_EQ(w.Led->ServodriveToken, "led");
  EXPECT_FALSE(w.SystemFeedback->WSFeedbackChan.IsNil());
  // Idle until a socket arrives: nothing registered with any fan-out.
  EXPECT_EQ(device.registrations.load(), 0);

  // A socket handed to the claw's writer registers it (the endpoint wakes
  // the writer first: the session's workers start with their sockets).
  ASSERT_FALSE(w.Claw->FeedbackClient->Wake());
  ServiceMessage hand;
  hand.Body.WS = std::make_shared<testing::FakeWSConnection>();
  hand.Body.SessionToken = (*session)->Token;
  ASSERT_EQ(w.Claw->WSFeedbackChan.SendFor(hand, kWait), ChanStatus::kOk);

  // The session token in the message tells the manager which session failed.
  ServiceMessage failed;
  failed.Body.Signal = "ERR_WS_UNAVAILABLE";
  failed.Body.SessionToken = (*session)->Token;
  ASSERT_EQ(store->SessionManagerChan().SendFor(failed, kWait), ChanStatus::kOk);
  EXPECT_TRUE(GoneWithin(*store, (*session)->Token));
  // Every interpreter stopped its servo, the idle ones (never woken, no
  // thread) as well as a running one.
  for (const auto& c : {w.BaseSD, w.ArrowA, w.ArrowB, w.Claw}) {
    EXPECT_EQ(c->Interpreter->Done().RecvFor(kWait).status, ChanStatus::kClosed);
  }
  // One STOP per servo, and the TryRecv after the loop shows that there was no fifth.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(device.stopped.RecvFor(kWait)) << i;
  EXPECT_EQ(device.stopped.TryRecv().status, ChanStatus::kWouldBlock);
  // Only the claw's writer had a socket; the others were torn down without ever registering.
  EXPECT_EQ(device.registrations.load(), 1);
}

// A session whose browser has not connected costs no thread: its workers
// start with their sockets.
TEST(WebSessionFactory, ASessionWithoutSocketsCostsNoThread) {
  Device device(4);
  webSessionFactory f(4);
  // Taken after Device has started its thread, so that thread is in the baseline.
  const int before = Threads();
  std::vector<std::shared_ptr<manager::GriptonRCSession>> sessions;
  for (int i = 0; i < 10; ++i) {
    auto s = f.BuildSession(device.config, Chan<ServiceMessage>(), "t" + std::to_string(i));
    ASSERT_TRUE(s);
    // Keeps all ten sessions, 150 workers, alive while the threads are counted.
    sessions.push_back(*s);
  }
  EXPECT_EQ(Threads(), before);
  // Control sockets wake the servos' listeners and interpreters: they run on
  // the pool every session shares, which starts a thread at most once.
  for (const auto& s : sessions) {
    for (const auto& c : {s->BaseSD, s->ArrowA, s->ArrowB, s->Claw}) {
      ASSERT_FALSE(c->Interpreter->Wake());
      ASSERT_FALSE(c->EventListener->Wake());
    }
  }
  // Eighty workers were woken, two for each of 40 servos, yet the growth is bounded by the pool's
  // size. An upper bound is used because some pool threads may already have been running at the
  // baseline.
  EXPECT_LE(Threads(), before + static_cast<int>(contract::kSessionPoolThreads));
}

// The tokens show that each config reached its own slot, although the factory builds the lift
// before the rotation.
TEST(WebSessionFactory, SixServosBuildTheClawRotationAndLift) {
  Device device(6);
  webSessionFactory f(6);
  auto s = f.BuildSession(device.config, Chan<ServiceMessage>(), "t");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->ClawRotate->ServodriveToken, "servo-4");
  EXPECT_EQ((*s)->ClawUpDown->ServodriveToken, "servo-5");
  EXPECT_TRUE((*s)->ClawUpDown->EventListener);
}

// Comparing two Chan values tells whether they are the same queue: the fan-out is, the listener's
// and interpreter's queues are not.
TEST(WebSessionFactory, TwoSessionsShareTheDeviceQueuesOnly) {
  Device device(4);
  webSessionFactory f(4);
  auto a = f.BuildSession(device.config, Chan<ServiceMessage>(), "a");
  auto b = f.BuildSession(device.config, Chan<ServiceMessage>(), "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Claw->ChanDispatcher, (*b)->Claw->ChanDispatcher);
  EXPECT_FALSE((*a)->Claw->WSListenersChan == (*b)->Claw->WSListenersChan);
  EXPECT_FALSE((*a)->Claw->InterpreterChan == (*b)->Claw->InterpreterChan);
}

TEST(WebSessionFactory, AServoWithoutDeviceWorkersFailsTheSession) {
  Device device(4);
  // BaseSD is the first servo built, so its error is the one returned. The expected text is three
  // prefixes from the factory followed by the interpreter's own message.
  device.config.BaseSD.DispatcherChan = Chan<types::ServodriveCommand>::Nil();
  webSessionFactory f(4);
  auto s = f.BuildSession(device.config, Chan<ServiceMessage>(), "t");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "инициализация сессии гриптона: не удалось проинициализировать воркеры нижнего сервопривода: "
            "инициализация компонента сессии: не удалось запустить интерпретатора: не удалось запустить воркер "
            "интерпретатора событий сессии: слушатель события управления РТУ: канал для отправки команды "
            "диспетчеру команд не инициализирован");
}

TEST(WebSessionFactory, ASensorWithoutFanOutFailsTheSession) {
  Device device(4);
  // The four servos and the system feedback are built before this, so the error shows that a later
  // step also fails the whole session.
  device.config.CurrentSensor.ServiceMessage = Chan<ServiceMessage>::Nil();
  webSessionFactory f(4);
  auto s = f.BuildSession(device.config, Chan<ServiceMessage>(), "t");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "инициализация сессии гриптона: не удалось проинициализировать воркеры сенсора: инициализация "
            "компонента сенсора: не удалось запустить обратную связь с клиентом: не удалось запустить воркер "
            "обработчика обратной связи: канал диспетчера не инициализирован");
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::session::web_factory
