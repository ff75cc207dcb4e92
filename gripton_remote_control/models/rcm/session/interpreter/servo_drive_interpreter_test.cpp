/*
 * Drives the two-button state machine directly with scripted event sequences, then runs whole
 * interpreters over real queues on which the test plays the control device, the dispatcher and the
 * session reaper. An event goes in on one queue, the resulting command is read from another, and a
 * "DESTROY" on the control queue must yield a "STOP" and then a "SUCCESS". A send on these queues
 * completes only when the other side takes the value, so a test can hold an interpreter in a
 * hand-off simply by not receiving. Several tests rely on that to check withdrawal, destruction
 * and the number of threads in use.
 */
#include "gripton_remote_control/models/rcm/session/interpreter/servo_drive_interpreter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/threads.h"

namespace gripton_remote_control::models::rcm::session::interpreter {
namespace {

using platform::Chan;
using types::ServiceMessage;

// One input event of a table row. No row sets the speed, so every command that passes is expected
// to carry 50.
struct In {
  std::string type;
  uint8_t direction;
  int64_t speed = 50;
};
// The expected answer to the event at the same index. An empty type means dropped, except when the
// event's own type is empty too, because such an event passes unchanged.
struct Out {
  std::string type;  // "" : dropped
  uint8_t direction = 0;
};

// The state carries over from event to event within a row, so the order of the entries matters.
// Both lists must have the same length.
struct RulesCase {
  const char* name;
  std::vector<In> events;
  std::vector<Out> commands;  // one per event
};

// The table of the two-button rules, one sequence per row.
const RulesCase kRules[] = {
    {"first STOP", {{"STOP", 0}}, {{"STOP", 0}}},
    {"opposite direction holds", {{"ROTATE", 0}, {"ROTATE", 1}}, {{"ROTATE", 0}, {"BLOCK", 1}}},
    {"release the second rotates to the first",
     {{"ROTATE", 0}, {"ROTATE", 1}, {"STOP", 1}},
     {{"ROTATE", 0}, {"BLOCK", 1}, {"ROTATE", 0}}},
    {"release the first rotates to the second",
     {{"ROTATE", 0}, {"ROTATE", 1}, {"STOP", 0}},
     {{"ROTATE", 0}, {"BLOCK", 1}, {"ROTATE", 1}}},
    {"after the released pair, the other direction holds",
     {{"ROTATE", 0}, {"ROTATE", 1}, {"STOP", 1}, {"ROTATE", 1}},
     {{"ROTATE", 0}, {"BLOCK", 1}, {"ROTATE", 0}, {"BLOCK", 1}}},
    {"after the released pair, the same direction rotates",
     {{"ROTATE", 0}, {"ROTATE", 1}, {"STOP", 1}, {"ROTATE", 0}},
     {{"ROTATE", 0}, {"BLOCK", 1}, {"ROTATE", 0}, {"ROTATE", 0}}},
    {"steps while rotating are dropped and leave the state",
     {{"ROTATE", 0}, {"MIN_STEP", 1}, {"CALIBRATE", 0}, {"STOP", 0}},
     {{"ROTATE", 0}, {""}, {""}, {"STOP", 0}}},
    {"same direction twice", {{"ROTATE", 0}, {"ROTATE", 0}}, {{"ROTATE", 0}, {"ROTATE", 0}}},
    {"another word after BLOCK, then STOP",
     {{"ROTATE", 0}, {"ROTATE", 1}, {"SWITCH_OFF", 1}, {"STOP", 1}},
     {{"ROTATE", 0}, {"BLOCK", 1}, {"SWITCH_OFF", 1}, {"STOP", 1}}},
    {"STOP after STOP", {{"STOP", 1}, {"STOP", 0}}, {{"STOP", 1}, {"STOP", 0}}},
    {"rotate after a plain stop", {{"ROTATE", 1}, {"STOP", 1}, {"ROTATE", 0}}, {{"ROTATE", 1}, {"STOP", 1}, {"ROTATE", 0}}},
    {"steps after a stop pass", {{"ROTATE", 1}, {"STOP", 1}, {"MIN_STEP", 0}}, {{"ROTATE", 1}, {"STOP", 1}, {"MIN_STEP", 0}}},
    {"unknown words and directions pass unchanged", {{"", 7}, {"JUMP", 2}}, {{"", 7}, {"JUMP", 2}}},
};

// Each row starts from fresh rules. In "release the second rotates to the first", ROTATE 0 gives
// ROTATE 0, ROTATE 1 gives BLOCK 1, and STOP 1 then gives ROTATE 0, the direction still held.
TEST(ServoDriveRules, Table) {
  for (const auto& c : kRules) {
    SCOPED_TRACE(c.name);
    ServoDriveRules rules;
    ASSERT_EQ(c.events.size(), c.commands.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
      types::ControlDeviceEvent e;
      e.EventType = c.events[i].type;
      e.Direction = c.events[i].direction;
      e.SpeedPercent = c.events[i].speed;
      // These tokens differ from the ones passed to Next, so the comparisons below fail if a
      // command copies its tokens from the event.
      e.SessionToken = "spoofed-session";
      e.ServoDriveToken = "spoofed-servo";
      auto got = rules.Next(e, "servo", "session");
      SCOPED_TRACE(i);
      // The expected type alone is ambiguous: in the last row the event {"", 7} must produce a
      // command with an empty type, while {"MIN_STEP", 1} during rotation must produce none. The
      // event's type tells the two apart.
      if (c.commands[i].type.empty() && c.events[i].type != "") {
        EXPECT_FALSE(got.has_value());
        continue;
      }
      // Asserted rather than expected, since the lines below read through the optional.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->CommandType, c.commands[i].type);
      EXPECT_EQ(got->Direction.value, c.commands[i].direction);
      EXPECT_EQ(got->SpeedPercent.value, 50);
      // The session's own tokens, never the page's.
      EXPECT_EQ(got->ServodriveToken, "servo");
      EXPECT_EQ(got->SessionToken, "session");
      EXPECT_FALSE(got->IsEmergencyShutdown);
    }
  }
}

// The remembered event is not always the one received. STOP 1 arrives while both directions are
// held and makes the servo rotate toward 0, so what is stored is STOP with direction 0, the side
// still turning. The next event is judged against that: ROTATE 1 then holds the servo and ROTATE 0
// rotates it, as the table's released-pair rows show.
TEST(ServoDriveRules, PreviousEventAfterReleasedPairIsStopWithInvertedDirection) {
  ServoDriveRules rules;
  for (auto [t, d] : {std::pair{"ROTATE", 0}, {"ROTATE", 1}, {"STOP", 1}}) {
    types::ControlDeviceEvent e;
    e.EventType = t;
    e.Direction = static_cast<uint8_t>(d);
    rules.Next(e, "s", "t");
  }
  EXPECT_EQ(rules.prevEvent().EventType, "STOP");
  EXPECT_EQ(rules.prevEvent().Direction.value, 0);
}

// The event's speed is a 64-bit number and the command keeps its low eight bits, with no clamping
// to 100: 300 - 256 = 44, -1 becomes 255, and 256 becomes 0.
TEST(ServoDriveRules, SpeedKeepsLowEightBits) {
  for (auto [speed, want] : {std::pair<int64_t, int>{300, 44}, {-1, 255}, {255, 255}, {256, 0}, {100, 100}}) {
    ServoDriveRules rules;
    types::ControlDeviceEvent e;
    e.EventType = "ROTATE";
    e.SpeedPercent = speed;
    EXPECT_EQ(rules.Next(e, "s", "t")->SpeedPercent.value, want) << speed;
  }
}

// The far ends of one interpreter's queues. Copies of a queue handle refer to the same queue, so
// what the test sends on a member reaches the interpreter configured from it. The rig must outlive
// its use by the test, not only the call to Config.
struct Rig {
  Chan<types::ControlDeviceEvent> events;
  Chan<types::ServodriveCommand> commands;
  Chan<types::Feedback> feedback;
  Chan<ServiceMessage> reaper;
  Chan<ServiceMessage> control;
  ControlDeviceEventInterpreterConfig Config() {
    // Filled by position. The reaper and control queues have the same type, so swapping them would
    // still compile and only show up as timeouts.
    return {events, commands, feedback, reaper, control, "session", "servo"};
  }
};

// Bounds a failing run: a hang becomes a failed check after ten seconds. A passing test does not
// wait this long.
constexpr auto kWait = std::chrono::seconds(10);

ServiceMessage Destroy() {
  ServiceMessage m;
  m.Body.Signal = "DESTROY";
  m.Body.SessionToken = "session";
  return m;
}

// The "STOP" repeats the direction and speed of the last command, here 1 and 30, and carries the
// session's own tokens. The test takes the "STOP" before it looks at the reaper queue, so the
// expected order is servo first, answer second.
TEST(ServoDriveInterpreter, DestroyStopsTheServoThenAnswersSuccess) {
  Rig rig;
  ServoDriveInterpreter in;
  ASSERT_FALSE(in.ListenControlDeviceEvents(rig.Config()));
  types::ControlDeviceEvent e;
  e.EventType = "ROTATE";
  e.Direction = 1;
  e.SpeedPercent = 30;
  ASSERT_EQ(rig.events.SendFor(e, kWait), platform::ChanStatus::kOk);
  auto first = rig.commands.RecvFor(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->CommandType, "ROTATE");

  ASSERT_EQ(rig.control.SendFor(Destroy(), kWait), platform::ChanStatus::kOk);
  auto stop = rig.commands.RecvFor(kWait);
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, (types::ServodriveCommand{"servo", "session", "STOP", 1, 30, false}));
  auto success = rig.reaper.RecvFor(kWait);
  ASSERT_TRUE(success);
  EXPECT_EQ(success->Body.Signal, "SUCCESS");
  EXPECT_EQ(success->Body.SessionToken, "session");
  // The end is signalled by closing the queue, not by a value on it, so any number of waiters can
  // see it.
  EXPECT_EQ(in.Done().RecvFor(kWait).status, platform::ChanStatus::kClosed);
  // Ended: events are no longer taken.
  EXPECT_EQ(rig.events.TrySend(e), platform::ChanStatus::kWouldBlock);
}

// The dispatcher is busy and other sessions' commands wait for it: a
// "DESTROY" that comes while this session's "ROTATE" still waits withdraws the
// "ROTATE" (it never reaches the servo) and the "STOP" goes ahead of every
// command waiting, so it is the next one the dispatcher takes. For an idle
// (lazy) interpreter too, which starts its task for the "DESTROY".
TEST(ServoDriveInterpreter, DestroyWithdrawsAWaitingCommandAndStopsAheadOfOthers) {
  // The running case has a "ROTATE" to withdraw. The lazy case has no task and no event yet, and
  // checks that a "STOP" still gets ahead of the others.
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "lazy" : "running");
    Rig rig;
    // Other sessions' commands already waiting for the dispatcher.
    std::vector<std::thread> others;
    // Each sender blocks until its command is received, so it needs a thread of its own to stay
    // queued while the test goes on.
    for (int i = 0; i < 3; ++i) {
      others.emplace_back([&rig, i] {
        EXPECT_EQ(rig.commands.SendFor({"servo", "other" + std::to_string(i), "MIN_STEP", 0, 5, false}, kWait),
                  platform::ChanStatus::kOk);
      });
    }
    auto cfg = rig.Config();
    cfg.Lazy = lazy;
    ServoDriveInterpreter in;
    ASSERT_FALSE(in.ListenControlDeviceEvents(cfg));
    if (!lazy) {
      types::ControlDeviceEvent e;
      e.EventType = "ROTATE";
      e.Direction = 1;
      ASSERT_EQ(rig.events.SendFor(e, kWait), platform::ChanStatus::kOk);
    }
    // Taken although the interpreter still waits to hand its "ROTATE" over.
    if (lazy) {
      // False means that a task was started by this call. That task is what receives the "DESTROY"
      // sent below; with none running, the send would time out.
      EXPECT_FALSE(in.RetireIfIdle(platform::Clock::now()));
    }
    ASSERT_EQ(rig.control.SendFor(Destroy(), kWait), platform::ChanStatus::kOk);
    // The three others and the "STOP" wait; the "ROTATE" no longer does.
    auto parked = [&] {
      // Looks into the queue's internals to count the senders waiting on it. The lock is needed
      // because the other threads and the interpreter change that list at the same time.
      auto* core = rig.commands.core();
      std::lock_guard lk(core->mu_);
      return core->sendq_.size();
    };
    const auto deadline = platform::Clock::now() + kWait;
    while (parked() != 4 && platform::Clock::now() < deadline) std::this_thread::yield();
    // Checked again after the loop, which also ends when its deadline passes.
    ASSERT_EQ(parked(), 4u);
    std::vector<types::ServodriveCommand> got;
    for (int i = 0; i < 4; ++i) {
      auto c = rig.commands.RecvFor(kWait);
      ASSERT_TRUE(c) << i;
      got.push_back(*c);
    }
    // The senders can be joined only now: each returns once its command has been received above.
    for (auto& t : others) t.join();
    // The direction is 1 after the "ROTATE" toward 1 and 0 when no event ever came. The speed is 0
    // in both cases because the event left it unset.
    EXPECT_EQ(got[0], (types::ServodriveCommand{"servo", "session", "STOP", lazy ? 0 : 1, 0, false}));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(got[i].CommandType, "MIN_STEP") << i;
    auto success = rig.reaper.RecvFor(kWait);
    ASSERT_TRUE(success);
    EXPECT_EQ(success->Body.Signal, "SUCCESS");
    // Nothing else comes: the "ROTATE" was withdrawn.
    EXPECT_EQ(rig.commands.RecvFor(std::chrono::milliseconds(200)).status, platform::ChanStatus::kTimedOut);
  }
}

// With no event received there is no last command to repeat, so the "STOP" has direction 0 and
// speed 0. It is sent all the same, before the "SUCCESS".
TEST(ServoDriveInterpreter, DestroyBeforeAnyEventSendsAZeroStop) {
  Rig rig;
  ServoDriveInterpreter in;
  ASSERT_FALSE(in.ListenControlDeviceEvents(rig.Config()));
  ASSERT_EQ(rig.control.SendFor(Destroy(), kWait), platform::ChanStatus::kOk);
  auto stop = rig.commands.RecvFor(kWait);
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, (types::ServodriveCommand{"servo", "session", "STOP", 0, 0, false}));
  EXPECT_EQ(rig.reaper.RecvFor(kWait)->Body.Signal, "SUCCESS");
}

// A control message other than "DESTROY" must neither end the task nor stop it from listening. The
// event sent afterwards would time out if it did.
TEST(ServoDriveInterpreter, OtherControlMessagesAreIgnored) {
  Rig rig;
  ServoDriveInterpreter in;
  ASSERT_FALSE(in.ListenControlDeviceEvents(rig.Config()));
  ServiceMessage other;
  other.Body.Signal = "SUCCESS";
  ASSERT_EQ(rig.control.SendFor(other, kWait), platform::ChanStatus::kOk);
  types::ControlDeviceEvent e;
  e.EventType = "STOP";
  ASSERT_EQ(rig.events.SendFor(e, kWait), platform::ChanStatus::kOk);
  EXPECT_EQ(rig.commands.RecvFor(kWait)->CommandType, "STOP");
}

TEST(ServoDriveInterpreter, DestructionEndsATaskWaitingOnTheDispatcher) {
  Rig rig;
  // On the heap so that the test decides when it is destroyed, while the queues it waits on still
  // exist.
  auto in = std::make_unique<ServoDriveInterpreter>();
  ASSERT_FALSE(in->ListenControlDeviceEvents(rig.Config()));
  types::ControlDeviceEvent e;
  e.EventType = "ROTATE";
  // Success means that the interpreter has taken the event, so its next step is to offer the
  // command to a dispatcher that never receives.
  ASSERT_EQ(rig.events.SendFor(e, kWait), platform::ChanStatus::kOk);
  // Nobody takes the command; the destructor must still return.
  in.reset();
}

using platform::test_support::Threads;

TEST(ServoDriveInterpreter, ManyWaitingOnSlowServosHoldNoThreadAndDelayNoOther) {
  {
    // Starts the shared session pool, so that its threads are already part of the count taken
    // below.
    Rig warm;
    ServoDriveInterpreter in;
    ASSERT_FALSE(in.ListenControlDeviceEvents(warm.Config()));
  }
  const int before = Threads();
  types::ControlDeviceEvent rotate;
  rotate.EventType = "ROTATE";
  // 200 interpreters whose servo never takes the command: each waits in the
  // hand-off to its dispatcher, more than the shared pool has threads.
  std::vector<std::unique_ptr<Rig>> stuck(200);
  // Declared after the rigs and so destroyed before them, even when an assertion leaves the test
  // early.
  std::vector<std::unique_ptr<ServoDriveInterpreter>> stuckIn(200);
  for (std::size_t i = 0; i < stuck.size(); ++i) {
    stuck[i] = std::make_unique<Rig>();
    stuckIn[i] = std::make_unique<ServoDriveInterpreter>();
    ASSERT_FALSE(stuckIn[i]->ListenControlDeviceEvents(stuck[i]->Config()));
    // If each waiting hand-off occupied a pool thread, these sends would start to time out once
    // the pool was used up.
    ASSERT_EQ(stuck[i]->events.SendFor(rotate, kWait), platform::ChanStatus::kOk);
  }
  // One thread per interpreter would add about 200. The small allowance leaves room for pools that
  // still grow a little.
  EXPECT_LE(Threads() - before, 6);
  // Another servo's interpreter is not held up by them.
  Rig rig;
  ServoDriveInterpreter in;
  ASSERT_FALSE(in.ListenControlDeviceEvents(rig.Config()));
  // Repeating the same direction is not dropped, so each of the ten events gives one command to
  // receive.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(rig.events.SendFor(rotate, kWait), platform::ChanStatus::kOk);
    ASSERT_TRUE(rig.commands.RecvFor(kWait));
  }
  // A slow servo that takes its command at last gets it, and the next one.
  auto late = stuck[7]->commands.RecvFor(kWait);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->CommandType, "ROTATE");
  // The "ROTATE" has been taken by now and nothing is left to withdraw, so the "STOP" is simply
  // the next command on this queue.
  ASSERT_EQ(stuck[7]->control.SendFor(Destroy(), kWait), platform::ChanStatus::kOk);
  EXPECT_EQ(stuck[7]->commands.RecvFor(kWait)->CommandType, "STOP");
  EXPECT_EQ(stuck[7]->reaper.RecvFor(kWait)->Body.Signal, "SUCCESS");
  stuckIn.clear();  // the rest are withdrawn from their hand-offs
}

// Each row removes one queue from an otherwise complete record and expects the exact error text
// for it, so changing a message in the interpreter means changing it here.
TEST(ServoDriveInterpreter, MissingQueuesInOrder) {
  using Cfg = ControlDeviceEventInterpreterConfig;
  struct Case {
    void (*clear)(Cfg&);
    const char* text;
  };
  // A default-made Chan is a live queue, as the rig shows, so those members are emptied with
  // Nil(). The receive-only members are empty when default-made, hence the plain braces.
  const Case cases[] = {
      {[](Cfg& c) { c.Commands = Chan<types::ServodriveCommand>::Nil(); },
       "слушатель события управления РТУ: канал для отправки команды диспетчеру команд не инициализирован"},
      {[](Cfg& c) { c.DeviceEvents = {}; },
       "слушатель события управления РТУ: канал для получения события от обработчика событий не инициализирован"},
      {[](Cfg& c) { c.Feedback = Chan<types::Feedback>::Nil(); },
       "слушатель события управления РТУ: канал обратной связи не инициализирован"},
      {[](Cfg& c) { c.SessionManager = Chan<ServiceMessage>::Nil(); },
       "слушатель события управления РТУ: канал для отправления данных об ошибке websocket не иницилизирован"},
      {[](Cfg& c) { c.ServiceMessage = {}; },
       "слушатель события управления РТУ: канал для получения сообщений не иницилизирован"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto cfg = rig.Config();
    c.clear(cfg);
    ServoDriveInterpreter in;
    EXPECT_EQ(in.ListenControlDeviceEvents(cfg).Message(), c.text);
  }
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::session::interpreter
