#include "gripton_remote_control/models/rcm/device/servodrive_dispatcher/servodrive_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/threads.h"

namespace gripton_remote_control::models::rcm::device::servodrive_dispatcher {
namespace {

namespace cmd = types::servodrive_command;
using types::ServodriveCommand;
using Queue = ServodriveDispatcher::ExecutorQueue;
using namespace std::chrono_literals;

// Long enough that a prompt executor is never counted as slow, even under
// ThreadSanitizer on a loaded machine.
constexpr auto kPatient = std::chrono::seconds(30);

ServodriveCommand C(std::string token, std::string_view type, uint8_t dir = 0, uint8_t speed = 50,
                    std::string session = "s") {
  ServodriveCommand c;
  c.ServodriveToken = std::move(token);
  c.SessionToken = std::move(session);
  c.CommandType = std::string(type);
  c.Direction = dir;
  c.SpeedPercent = speed;
  return c;
}

std::string Str(const ServodriveCommand& c) { return c.ServodriveToken + ":" + c.CommandType; }

// Everything handed to a buffered queue so far, in order.
std::vector<std::string> Drain(const Queue& q) {
  std::vector<std::string> out;
  while (auto r = q.TryRecv()) out.push_back(Str(*r));
  return out;
}

using V = std::vector<std::string>;

// One buffered queue shared by every servo shows the global order of the
// hand-offs (the list is keyed by servo token, not by queue).
struct Fixture {
  explicit Fixture(int64_t limit) : d(limit, kPatient) {}
  Queue ex{64};
  ServodriveDispatcher d;
  platform::Error Allow(ServodriveCommand c) { return d.AllowCommands(ex, std::move(c)); }
};

TEST(RotationLimiter, StopPromotesTheFirstWaitingRotationBeforeHandingOverTheStop) {
  Fixture f(2);
  EXPECT_FALSE(f.Allow(C("A", cmd::ROTATE)));
  EXPECT_FALSE(f.Allow(C("B", cmd::ROTATE)));
  EXPECT_EQ(f.Allow(C("C", cmd::ROTATE)), ErrRotationLimit());
  EXPECT_EQ(ErrRotationLimit().Message(), "Превышено ограничение одновременной работы сервоприводов");
  EXPECT_EQ(Drain(f.ex), (V{"A:ROTATE", "B:ROTATE"}));
  EXPECT_EQ(f.d.Queue(), (V{"A", "B", "C"}));

  EXPECT_FALSE(f.Allow(C("A", cmd::STOP)));
  EXPECT_EQ(Drain(f.ex), (V{"C:ROTATE", "A:STOP"}));
  EXPECT_EQ(f.d.Queue(), (V{"B", "C"}));
}

TEST(RotationLimiter, RemovingAWaitingEntryHandsTheLastAdmittedOneOverAgain) {
  Fixture f(2);
  f.Allow(C("A", cmd::ROTATE));
  f.Allow(C("B", cmd::ROTATE));
  f.Allow(C("C", cmd::ROTATE));
  Drain(f.ex);
  EXPECT_FALSE(f.Allow(C("C", cmd::BLOCK)));
  EXPECT_EQ(Drain(f.ex), (V{"B:ROTATE", "C:BLOCK"}));
  EXPECT_EQ(f.d.Queue(), (V{"A", "B"}));
}

TEST(RotationLimiter, StepIsDroppedOnlyWhileARotationWaits) {
  Fixture f(2);
  f.Allow(C("A", cmd::ROTATE));
  f.Allow(C("B", cmd::ROTATE));
  Drain(f.ex);
  EXPECT_FALSE(f.Allow(C("D", cmd::MIN_STEP)));
  EXPECT_EQ(Drain(f.ex), (V{"D:MIN_STEP"}));
  f.Allow(C("C", cmd::ROTATE));
  EXPECT_FALSE(f.Allow(C("A", cmd::MIN_STEP)));
  EXPECT_FALSE(f.Allow(C("D", cmd::MIN_STEP)));
  EXPECT_EQ(Drain(f.ex), V{});
}

TEST(RotationLimiter, WaitingEntryKeepsItsFirstCommand) {
  Fixture f(1);
  f.Allow(C("A", cmd::ROTATE));
  EXPECT_EQ(f.Allow(C("B", cmd::ROTATE, 0, 10)), ErrRotationLimit());
  EXPECT_EQ(f.Allow(C("B", cmd::ROTATE, 1, 90)), ErrRotationLimit());
  Drain(f.ex);
  f.Allow(C("A", cmd::STOP));
  auto first = f.ex.TryRecv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Str(*first), "B:ROTATE");
  EXPECT_EQ(first->Direction.value, 0);
  EXPECT_EQ(first->SpeedPercent.value, 10);
  // An admitted servo's repeated rotation is handed over and adds no entry.
  Drain(f.ex);
  EXPECT_FALSE(f.Allow(C("B", cmd::ROTATE, 1, 90)));
  EXPECT_EQ(Drain(f.ex), (V{"B:ROTATE"}));
  EXPECT_EQ(f.d.Queue(), (V{"B"}));
}

TEST(RotationLimiter, LoweringTheLimitStopsTheRotationsBehindIt) {
  Fixture f(2);
  f.Allow(C("A", cmd::ROTATE, 0, 20, "sa"));
  f.Allow(C("B", cmd::ROTATE, 1, 70, "sb"));
  Drain(f.ex);
  f.d.SetLimit(1);
  auto a = f.ex.TryRecv();
  auto b = f.ex.TryRecv();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(Str(*a), "A:ROTATE");
  EXPECT_EQ(*b, C("B", cmd::STOP, 1, 70, "sb"));
  EXPECT_FALSE(b->IsEmergencyShutdown);
  EXPECT_EQ(f.d.Queue(), (V{"A", "B"}));
  // B waits and starts when A stops.
  f.Allow(C("A", cmd::STOP));
  EXPECT_EQ(Drain(f.ex), (V{"B:ROTATE", "A:STOP"}));
}

TEST(RotationLimiter, LimitZeroStartsEveryWaitingRotationAndKeepsNoList) {
  Fixture f(2);
  f.Allow(C("A", cmd::ROTATE));
  f.Allow(C("B", cmd::ROTATE));
  f.Allow(C("C", cmd::ROTATE));
  Drain(f.ex);
  f.d.SetLimit(0);
  EXPECT_EQ(Drain(f.ex), (V{"A:ROTATE", "B:ROTATE", "C:ROTATE"}));
  EXPECT_TRUE(f.d.Queue().empty());
  EXPECT_FALSE(f.Allow(C("D", cmd::ROTATE)));
  for (auto w : {cmd::STOP, cmd::BLOCK, cmd::SWITCH_OFF, cmd::ENABLE, cmd::DIVICE_CONNECTED}) {
    EXPECT_FALSE(f.Allow(C("E", w)));
  }
  EXPECT_EQ(Drain(f.ex),
            (V{"D:ROTATE", "E:STOP", "E:BLOCK", "E:SWITCH_OFF", "E:ENABLE", "E:DIVICE_CONNECTED"}));
  EXPECT_TRUE(f.d.Queue().empty());
}

TEST(RotationLimiter, NegativeLimitCountsAsNoLimit) {
  Fixture f(-3);
  EXPECT_EQ(f.d.Limit(), 0);
  EXPECT_FALSE(f.Allow(C("A", cmd::ROTATE)));
  EXPECT_FALSE(f.Allow(C("A", cmd::MIN_STEP)));
  f.d.SetLimit(1);
  f.Allow(C("A", cmd::ROTATE));
  EXPECT_EQ(f.Allow(C("B", cmd::ROTATE)), ErrRotationLimit());
  Drain(f.ex);
  f.d.SetLimit(-1);
  EXPECT_EQ(f.d.Limit(), 0);
  EXPECT_EQ(Drain(f.ex), (V{"A:ROTATE", "B:ROTATE"}));
  EXPECT_TRUE(f.d.Queue().empty());
}

// A fake executor: takes every command from its queue and records it.
class Executor {
 public:
  Executor() : ctx_(platform::WithCancel(platform::Context::Background())) {}
  ~Executor() { Stop(); }
  void Start() {
    thread_ = std::thread([this] {
      for (;;) {
        auto r = queue.Recv(ctx_);
        if (!r) return;
        std::lock_guard lk(mu_);
        got_.push_back(*r);
      }
    });
  }
  void Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  // What it took, without the "ENABLE"s that tests send to know that
  // everything before them has been taken.
  std::vector<ServodriveCommand> Got() {
    std::lock_guard lk(mu_);
    std::vector<ServodriveCommand> out;
    for (const auto& c : got_) {
      if (c.CommandType != cmd::ENABLE) out.push_back(c);
    }
    return out;
  }
  Queue queue;

 private:
  platform::Context ctx_;
  std::mutex mu_;
  std::vector<ServodriveCommand> got_;
  std::thread thread_;
};

struct Arm {
  int servos;
  int64_t limit;
};

class RotationLimiterArm : public testing::TestWithParam<Arm> {};

// All servos ask to rotate at once, then all stop at once: exactly the limit
// is admitted, the rest wait, and every servo ends stopped with an empty list.
TEST_P(RotationLimiterArm, SimultaneousRotationsAreAdmittedUpToTheLimit) {
  const auto [n, limit] = GetParam();
  ServodriveDispatcher d(limit, kPatient);
  std::vector<std::unique_ptr<Executor>> ex;
  for (int i = 0; i < n; ++i) {
    ex.push_back(std::make_unique<Executor>());
    ex.back()->Start();
  }
  std::atomic<int> refused = 0;
  auto all = [&](std::string_view word) {
    std::barrier start(n);
    std::vector<std::thread> sessions;
    for (int i = 0; i < n; ++i) {
      sessions.emplace_back([&, i] {
        start.arrive_and_wait();
        auto err = d.AllowCommands(ex[i]->queue, C("sd" + std::to_string(i), word, i % 2, 30, "s" + std::to_string(i)));
        if (err == ErrRotationLimit()) ++refused;
      });
    }
    for (auto& t : sessions) t.join();
  };
  auto sync = [&] {
    for (int i = 0; i < n; ++i) ASSERT_FALSE(d.AllowCommands(ex[i]->queue, C("sd" + std::to_string(i), cmd::ENABLE)));
  };
  all(cmd::ROTATE);
  sync();
  const int admitted = limit == 0 ? n : std::min<int>(n, static_cast<int>(limit));
  EXPECT_EQ(refused.load(), n - admitted);
  EXPECT_EQ(d.Queue().size(), limit == 0 ? 0u : static_cast<std::size_t>(n));
  int rotating = 0;
  for (auto& e : ex) rotating += e->Got().size() == 1 ? 1 : 0;
  EXPECT_EQ(rotating, admitted);

  all(cmd::STOP);
  sync();
  EXPECT_EQ(refused.load(), n - admitted);
  EXPECT_TRUE(d.Queue().empty());
  for (auto& e : ex) {
    e->Stop();
    auto got = e->Got();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().CommandType, cmd::STOP);
  }
}

std::vector<Arm> Arms() {
  std::vector<Arm> out;
  for (int n : {4, 5, 6}) {
    for (int64_t l = 0; l <= 6; ++l) out.push_back({n, l});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(ServosAndLimits, RotationLimiterArm, testing::ValuesIn(Arms()),
                         [](const testing::TestParamInfo<Arm>& p) {
                           return std::to_string(p.param.servos) + "servos_limit" + std::to_string(p.param.limit);
                         });

// An executor that does not take its commands holds up only its own servo:
// the others go on, a limit change returns, and the stuck executor later gets
// everything in the order it was handed over.
TEST(RotationLimiter, StuckExecutorDoesNotFreezeTheOtherServos) {
  ServodriveDispatcher d(2, 20ms);
  Executor stuck;  // not started yet
  Executor other;
  other.Start();

  // The caller gives up waiting; its command stays queued for the executor.
  auto gaveUp = platform::WithCancel(platform::Context::Background());
  gaveUp.Cancel();
  EXPECT_EQ(d.AllowCommands(stuck.queue, C("A", cmd::ROTATE), gaveUp), platform::ErrCanceled());

  EXPECT_FALSE(d.AllowCommands(other.queue, C("B", cmd::ROTATE)));
  d.SetLimit(1);  // hands A's rotation over again (late) and stops B
  // "ENABLE" always passes; B's executor has taken everything before it once
  // the call returns.
  EXPECT_FALSE(d.AllowCommands(other.queue, C("B", cmd::ENABLE)));
  auto otherGot = other.Got();
  ASSERT_EQ(otherGot.size(), 2u);
  EXPECT_EQ(Str(otherGot[0]), "B:ROTATE");
  EXPECT_EQ(Str(otherGot[1]), "B:STOP");

  // A's own stop waits until A has taken everything before it.
  std::thread stopA([&] { EXPECT_FALSE(d.AllowCommands(stuck.queue, C("A", cmd::STOP))); });
  stuck.Start();
  stopA.join();
  EXPECT_FALSE(d.AllowCommands(stuck.queue, C("A", cmd::ENABLE)));
  auto got = stuck.Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Str(got[0]), "A:ROTATE");
  EXPECT_EQ(Str(got[1]), "A:ROTATE");
  EXPECT_EQ(Str(got[2]), "A:STOP");
  // A stopped: B, waiting in the list, moved up into the admitted place.
  EXPECT_EQ(d.Queue(), (V{"B"}));
  EXPECT_FALSE(d.AllowCommands(other.queue, C("B", cmd::ENABLE)));
  otherGot = other.Got();
  ASSERT_EQ(otherGot.size(), 3u);
  EXPECT_EQ(Str(otherGot[2]), "B:ROTATE");
}

using platform::test_support::Threads;

// Late commands for many slow executors cost one courier, and each executor
// gets its own as soon as it takes them, whatever the others do.
TEST(RotationLimiter, OneCourierServesEverySlowExecutorIndependently) {
  ServodriveDispatcher d(0, 1ms);
  std::vector<Queue> stuck(6);  // unbuffered, nobody reads yet
  auto gaveUp = platform::WithCancel(platform::Context::Background());
  gaveUp.Cancel();
  // A sanitizer starts a thread of its own with the first one the test makes.
  std::thread([] {}).join();
  const int before = Threads();
  for (std::size_t i = 0; i < stuck.size(); ++i) {
    const std::string token(1, static_cast<char>('A' + i));
    EXPECT_EQ(d.AllowCommands(stuck[i], C(token, cmd::ROTATE), gaveUp), platform::ErrCanceled());
    EXPECT_EQ(d.AllowCommands(stuck[i], C(token, cmd::STOP), gaveUp), platform::ErrCanceled());
  }
  EXPECT_LE(Threads() - before, 1);
  // The last executor reads while the others still do not: it gets its
  // commands in order.
  for (const char* want : {"F:ROTATE", "F:STOP"}) {
    auto r = stuck[5].RecvFor(kPatient);
    ASSERT_TRUE(r);
    EXPECT_EQ(Str(*r), want);
  }
  auto r = stuck[2].RecvFor(kPatient);
  ASSERT_TRUE(r);
  EXPECT_EQ(Str(*r), "C:ROTATE");
}

TEST(RotationLimiter, DestroyingWithUndeliveredCommandsDoesNotWaitForTheExecutor) {
  Executor stuck;  // never reads
  auto gaveUp = platform::WithCancel(platform::Context::Background());
  gaveUp.Cancel();
  ServodriveDispatcher d(0, 1ms);
  EXPECT_EQ(d.AllowCommands(stuck.queue, C("A", cmd::ROTATE), gaveUp), platform::ErrCanceled());
  d.SetLimit(0);
  EXPECT_EQ(d.AllowCommands(stuck.queue, C("A", cmd::STOP), gaveUp), platform::ErrCanceled());
}

TEST(RotationLimiter, ClosedExecutorQueueIsReported) {
  ServodriveDispatcher d(0, kPatient);
  Queue closed;
  closed.Close();
  EXPECT_EQ(d.AllowCommands(closed, C("A", cmd::STOP)), ErrExecutorQueueClosed());
  EXPECT_EQ(d.AllowCommands(Queue::Nil(), C("A", cmd::STOP)), ErrExecutorQueueClosed());
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::servodrive_dispatcher
