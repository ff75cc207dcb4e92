/*
 * Runs real listeners against fake sockets, with the test acting as the session manager, the
 * interpreter and the page. Payloads pushed into a fake socket must come out as events in order,
 * or as feedback when they do not decode. Closing, "DESTROY" and destruction must each end the
 * readers without a hang and with no more than one report of a dead socket. As the queues hand
 * values over directly, not receiving is enough to keep a reader waiting.
 */
#include "gripton_remote_control/models/rcm/session/listener/web_event_listener.h"

#include <gtest/gtest.h>

#include <string>

#include "gripton_remote_control/models/rcm/session/testing/fake_ws_connection.h"
#include "platform/testing/threads.h"

namespace gripton_remote_control::models::rcm::session::listener {
namespace {

using platform::Chan;
using platform::ChanStatus;
using testing::FakeWSConnection;

constexpr auto kWait = std::chrono::seconds(10);

// The listener is declared last, so it is built after the queues it is given and destroyed before
// them.
struct Rig {
  Chan<ServiceMessage> control;
  Chan<ControlDeviceEvent> events;
  Chan<types::Feedback> feedback;
  Chan<ServiceMessage> reaper;
  std::shared_ptr<WebEventListener> listener = NewWebEventListener("session");

  // No report is passed, so the listener makes its own and both its answers and its dead-socket
  // reports arrive on the reaper queue.
  Rig() { EXPECT_FALSE(listener->Run({control, events, feedback, reaper, "session"})); }

  // Returns once the control task has taken the message. The test keeps the same fake that the
  // listener reads, so it can push payloads and see whether the socket was closed.
  std::shared_ptr<FakeWSConnection> Hand() {
    auto ws = std::make_shared<FakeWSConnection>();
    ServiceMessage m;
    m.Body.WS = ws;
    EXPECT_EQ(control.SendFor(m, kWait), ChanStatus::kOk);
    return ws;
  }
  void Destroy() {
    ServiceMessage m;
    m.Body.Signal = "DESTROY";
    m.Body.SessionToken = "session";
    // An ASSERT needs a function returning void and leaves only this helper, so a failure here
    // does not stop the calling test.
    ASSERT_EQ(control.SendFor(m, kWait), ChanStatus::kOk);
  }
};

// All payloads go through one socket in turn, so each good one after a bad one also proves that
// reading went on. An empty object passes with default values and direction 255 still fits. 256,
// 300 and -1 do not, and strings, booleans, fractions and exponents are refused, not converted.
TEST(WebEventListener, PassesEventsUnchangedAndReportsBadOnesOnTheSameServosFeedback) {
  Rig rig;
  auto ws = rig.Hand();
  struct Case {
    std::string payload;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"Event_Type":"ROTATE","DIRECTION":255,"session_token":"other"})", true},
      {"not json", false},
      {R"({"direction":300})", false},
      {R"({"direction":256})", false},
      {R"({"direction":-1})", false},
      {R"({"direction":"1"})", false},
      {R"({"direction":true})", false},
      {R"({"speed_percent":1.5})", false},
      {R"({"speed_percent":1e2})", false},
      {R"({"event_type":"STOP"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ASSERT_EQ(ws->incoming.SendFor(c.payload, kWait), ChanStatus::kOk);
    if (c.ok) {
      auto e = rig.events.RecvFor(kWait);
      ASSERT_TRUE(e);
      // Compared with the decoder's own result: this checks that the listener passes the event on
      // unaltered, not how the fields are decoded.
      EXPECT_EQ(*e, *types::DecodeControlDeviceEvent(c.payload));
      continue;
    }
    // Has to be received before the next payload, because the listener reads the socket again only
    // after its feedback was taken.
    auto f = rig.feedback.RecvFor(kWait);
    ASSERT_TRUE(f);
    types::Feedback want;
    want.Error = {types::TypeError::ERROR_SERVODRIVE, "",
                  "не удалось передать сообщение, пришедшее через websocket в интерпретатор"};
    want.TypeMessage = "User";
    want.SessionToken = "session";
    EXPECT_EQ(*f, want);
  }
  // The socket stayed open throughout.
  EXPECT_FALSE(ws->IsClosed());
}

TEST(WebEventListener, ClosedSocketReportsUnavailableOnce) {
  Rig rig;
  auto ws = rig.Hand();
  // Makes the listener's read fail, as a page that goes away would.
  ws->Close();
  auto m = rig.reaper.RecvFor(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body.Signal, "ERR_WS_UNAVAILABLE");
  EXPECT_EQ(m->Body.SessionToken, "session");
  // A second report would arrive within this short wait if there were one.
  EXPECT_EQ(rig.reaper.RecvFor(std::chrono::milliseconds(50)).status, ChanStatus::kTimedOut);
}

// With no socket there is nothing to close, and the "DESTROY" must be answered all the same.
TEST(WebEventListener, DestroyBeforeAnySocketStillAnswersSuccess) {
  Rig rig;
  rig.Destroy();
  auto m = rig.reaper.RecvFor(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body.Signal, "SUCCESS");
  EXPECT_EQ(rig.listener->Done().RecvFor(kWait).status, ChanStatus::kClosed);
}

TEST(WebEventListener, DestroyClosesEverySocketHandedAndTheSessionIsReportedOnce) {
  Rig rig;
  auto first = rig.Hand();
  auto second = rig.Hand();
  // Both readers feed the same interpreter.
  ASSERT_EQ(first->incoming.SendFor(R"({"event_type":"A"})", kWait), ChanStatus::kOk);
  EXPECT_EQ(rig.events.RecvFor(kWait)->EventType, "A");
  ASSERT_EQ(second->incoming.SendFor(R"({"event_type":"B"})", kWait), ChanStatus::kOk);
  EXPECT_EQ(rig.events.RecvFor(kWait)->EventType, "B");

  rig.Destroy();
  int success = 0, unavailable = 0;
  // The two messages may come in either order: closing the sockets fails the idle readers while
  // the control task is still sending its answer. They are therefore counted, not compared by
  // position.
  for (int i = 0; i < 2; ++i) {
    auto m = rig.reaper.RecvFor(kWait);
    ASSERT_TRUE(m);
    (m->Body.Signal == "SUCCESS" ? success : unavailable)++;
  }
  EXPECT_EQ(success, 1);
  EXPECT_EQ(unavailable, 1);
  // The second reader's failure adds nothing.
  EXPECT_EQ(rig.reaper.RecvFor(std::chrono::milliseconds(200)).status, ChanStatus::kTimedOut);
  EXPECT_TRUE(first->IsClosed());
  EXPECT_TRUE(second->IsClosed());
}

TEST(WebEventListener, ReaderWaitingOnAnEndedInterpreterGivesUp) {
  Rig rig;
  auto ws = rig.Hand();
  // Nobody takes events: the reader waits in the hand-off.
  ASSERT_EQ(ws->incoming.SendFor(R"({"event_type":"ROTATE"})", kWait), ChanStatus::kOk);
  // Here the order is fixed. The reader is stuck in its hand-off, which gives up only when the
  // listener has ended, and that happens after "SUCCESS" was taken. Only then does it try the
  // closed socket and report it.
  rig.Destroy();
  // SUCCESS, then the reader's report after the close; nothing hangs.
  EXPECT_EQ(rig.reaper.RecvFor(kWait)->Body.Signal, "SUCCESS");
  EXPECT_EQ(rig.reaper.RecvFor(kWait)->Body.Signal, "ERR_WS_UNAVAILABLE");
}

TEST(WebEventListener, DestructionEndsBlockedReaders) {
  Rig rig;
  auto ws = rig.Hand();
  ASSERT_EQ(ws->incoming.SendFor(R"({"event_type":"ROTATE"})", kWait), ChanStatus::kOk);
  // Drops the only reference, so the destructor runs here and must get past a reader whose event
  // nobody takes.
  rig.listener.reset();
  EXPECT_TRUE(ws->IsClosed());
}

using platform::test_support::Threads;

TEST(WebEventListener, ManyListenersWithSocketsCostNoThreadEach) {
  // Warm: the shared pools have started their threads.
  { Rig warm; (void)warm.Hand(); }
  const int before = Threads();
  std::vector<std::unique_ptr<Rig>> rigs;
  std::vector<std::shared_ptr<FakeWSConnection>> sockets;
  for (int i = 0; i < 100; ++i) {
    rigs.push_back(std::make_unique<Rig>());
    sockets.push_back(rigs.back()->Hand());
    sockets.push_back(rigs.back()->Hand());
  }
  // A listener each, two reading sockets each: threads only of the bounded
  // pools that serve them all.
  EXPECT_LE(Threads() - before, 8);
  // Every socket is read, and events reach their own listener's queue.
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // The speed marks the message. There are two sockets to a listener, so socket 7 belongs to rig
    // 3 and sends speed 7. Socket 107 sends 7 as well, but to rig 53.
    const std::string payload = R"({"event_type":"ROTATE","speed_percent":)" + std::to_string(i % 100) + "}";
    ASSERT_EQ(sockets[i]->incoming.SendFor(payload, kWait), ChanStatus::kOk);
    auto e = rigs[i / 2]->events.RecvFor(kWait);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->SpeedPercent, static_cast<int64_t>(i % 100));
  }
  // The destructors close the sockets before they return, so the check below needs no wait.
  rigs.clear();
  for (const auto& ws : sockets) EXPECT_TRUE(ws->IsClosed());
}

// Each row takes one queue out of a complete record and expects the exact error text for it.
TEST(WebEventListener, MissingQueuesInOrder) {
  using Cfg = ControlDeviceEventListenerConfig;
  struct Case {
    void (*clear)(Cfg&);
    const char* text;
  };
  const Case cases[] = {
      {[](Cfg& c) { c.ServiceMessage = {}; },
       "прослушивание ввода со страницы: канал для получения новых соединений по вебсокету не инициализирован"},
      {[](Cfg& c) { c.DeviceEvents = Chan<ControlDeviceEvent>::Nil(); },
       "прослушивание ввода со страницы: канал для передачи событий не инициализирован"},
      {[](Cfg& c) { c.SessionManager = Chan<ServiceMessage>::Nil(); },
       "прослушивание ввода со страницы: канал для отправления данных об ошибке websocket не иницилизирован"},
      {[](Cfg& c) { c.Feedback = Chan<types::Feedback>::Nil(); },
       "прослушивание ввода со страницы: канал обратной связи не инициализирован"},
  };
  for (const auto& c : cases) {
    Cfg cfg{Chan<ServiceMessage>(), Chan<ControlDeviceEvent>(), Chan<types::Feedback>(), Chan<ServiceMessage>(), "s"};
    c.clear(cfg);
    // Refused by Run and so never started: its destructor has no sockets to close and no tasks to
    // stop.
    WebEventListener l("s");
    EXPECT_EQ(l.Run(cfg).Message(), c.text);
  }
}

// A default-made record holds nil queues, so the error comes back before any waiting and the
// context plays no part.
TEST(BasicListener, NilInterpreterQueue) {
  BasicListener b;
  EXPECT_EQ(b.SendEventToInterpreter({}, platform::Context()).Message(),
            "канал для передачи события в интерпретатор является 'nil'");
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::session::listener
