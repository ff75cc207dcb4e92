/*
 * Exercises the executor's command life with real threads: launching, stopping, replacing,
 * refusing, failing and destroying. Most cases launch a body that signals its start and then
 * holds, so the test thread knows a worker is running before it stops or replaces it. Waits on
 * another thread go through futures with a generous limit, so a hang shows up as a failed
 * assertion and timing is never measured. An error object tests true when it holds an error, hence
 * EXPECT_FALSE for success.
 */
#include "qx_sdk/components/executor/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qx_sdk/components/executor/testing/panic_log_dir.h"

namespace qx_sdk::components::executor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Bound on waiting for something that should happen at once; never a measure.
constexpr auto kBound = 20s;

// The checks of a command that always passes them, with its body.
template <class F>
std::pair<Executor::Body, platform::Error> Accept(F f) {
  // The callable is moved into the std::function, so whatever it captured by reference or through
  // `this` must outlive the worker.
  Executor::Body body(std::move(f));
  return {std::move(body), platform::Error()};
}

std::shared_ptr<Executor> NewExecutor() { return std::make_shared<Executor>(base::BasicComponent::New(0)); }

// A body that reports its start and then holds until it is stopped.
struct Holding {
  // A promise can be set once and hands out its future once, so one Holding serves one launch and
  // one WaitStarted call.
  std::promise<void> started;
  Executor::Prepare Prepare() {
    return [this]() {
      return Accept([this](Command& c) {
        started.set_value();
        c.AwaitStop();
        return platform::Error();
      });
    };
  }
  bool WaitStarted() { return started.get_future().wait_for(kBound) == std::future_status::ready; }
};

// Runs `fn` on its own thread; the result is read with a bounded wait.
std::future<platform::Error> Async(std::function<platform::Error()> fn) {
  // The explicit launch policy matters: a deferred task would run only on get(), and wait_for
  // would report it as deferred, never ready.
  return std::async(std::launch::async, std::move(fn));
}

TEST(SignalTest, Text) {
  EXPECT_EQ(String(SignalStop), "Прерывание выполняемого действия");
  EXPECT_EQ(String(SignalEnd), "Неопределенный тип сигнала");
  EXPECT_EQ(String(SignalError), "Неопределенный тип сигнала");
  EXPECT_EQ(String(static_cast<Signal>(7)), "Неопределенный тип сигнала");
}

TEST(DurationTextTest, GoNotation) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // The cases cover zero, each unit boundary, fractions, a sign, and zero minutes and seconds kept
  // after an hour. The last one is the lowest int64 count, whose magnitude does not fit in int64,
  // so plain negation would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {10ms, "10ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {-1ms, "-1ms"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
}

TEST(ExecutorTest, StopOnIdleReturnsAndStaysIdle) {
  auto e = NewExecutor();
  EXPECT_FALSE(e->Stop());
  EXPECT_EQ(e->State(), StateIdle);
  EXPECT_FALSE(e->Destructor());
  EXPECT_EQ(e->State(), StateIdle);
}

TEST(ExecutorTest, SynchronousCommandEndsWhenStoppedFromAnotherThread) {
  auto e = NewExecutor();
  Holding h;
  // Launch and Await both run on the helper thread, because Await blocks there until the test
  // thread calls Stop.
  auto sync = Async([&] {
    auto [cmd, err] = e->Launch(StateFlashing, h.Prepare());
    if (err) return err;
    return Executor::Await(cmd, false);
  });
  ASSERT_TRUE(h.WaitStarted());
  EXPECT_EQ(e->State(), StateFlashing);
  // A zero wait only polls: the caller must still be blocked while its worker holds.
  EXPECT_NE(sync.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(e->Stop());
  EXPECT_EQ(e->State(), StateIdle);
  ASSERT_EQ(sync.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(sync.get());
}

TEST(ExecutorTest, NewCommandStopsThePreviousOneWhichReturnsSuccess) {
  auto e = NewExecutor();
  Holding first, second;
  auto sync = Async([&] {
    auto [cmd, err] = e->Launch(StateMoving, first.Prepare());
    if (err) return err;
    return Executor::Await(cmd, false);
  });
  ASSERT_TRUE(first.WaitStarted());
  // Launch returns only after the first worker has been joined, so the first caller has its report
  // by now and needs only to wake up.
  auto [cmd, err] = e->Launch(StateFlicker, second.Prepare());
  ASSERT_FALSE(err);
  ASSERT_EQ(sync.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(sync.get());
  ASSERT_TRUE(second.WaitStarted());
  EXPECT_EQ(e->State(), StateFlicker);
  // With `async` true this returns although the second body is still holding; a waiting call would
  // block here until a stop.
  EXPECT_FALSE(Executor::Await(cmd, true));
  EXPECT_FALSE(e->Stop());
  EXPECT_TRUE(cmd->Ended());
}

TEST(ExecutorTest, RefusedCommandLeavesIdleAfterStoppingThePreviousOne) {
  auto e = NewExecutor();
  Holding h;
  auto [first, ferr] = e->Launch(StateMoving, h.Prepare());
  ASSERT_FALSE(ferr);
  ASSERT_TRUE(h.WaitStarted());
  // The start value is no valid state, so the check below also fails if the checks were never run.
  State during = 99;
  auto [cmd, err] = e->Launch(StateMoving, [&]() -> std::pair<Executor::Body, platform::Error> {
    // The predecessor has ended before the checks run.
    during = first->Ended() ? StateIdle : StateMoving;
    // The error decides the refusal. No body is given, so no worker starts and the command pointer
    // comes back null.
    return {nullptr, platform::Error::New("refused")};
  });
  EXPECT_EQ(err.Message(), "refused");
  EXPECT_EQ(cmd, nullptr);
  EXPECT_EQ(during, StateIdle);
  EXPECT_EQ(e->State(), StateIdle);
  // The next command starts without waiting for anything.
  auto [next, nerr] = e->Launch(StateMoving, []() -> std::pair<Executor::Body, platform::Error> {
    return Accept([](Command&) { return platform::Error(); });
  });
  ASSERT_FALSE(nerr);
  EXPECT_FALSE(Executor::Await(next, false));
  EXPECT_EQ(e->State(), StateIdle);
}

TEST(ExecutorTest, WorkerFailureReachesOnlyTheSynchronousCaller) {
  auto e = NewExecutor();
  auto failing = []() -> std::pair<Executor::Body, platform::Error> {
    return Accept([](Command&) { return platform::Error::New("step failed"); });
  };
  auto [cmd, err] = e->Launch(StateMoving, failing);
  ASSERT_FALSE(err);
  // The report is kept in the Command, so it is still there if the worker failed before Await was
  // called.
  EXPECT_EQ(Executor::Await(cmd, false).Message(), "step failed");
  EXPECT_EQ(e->State(), StateIdle);

  auto [acmd, aerr] = e->Launch(StateMoving, failing);
  ASSERT_FALSE(aerr);
  // The failure is not passed on here: an asynchronous caller learns only that the launch
  // succeeded.
  EXPECT_FALSE(Executor::Await(acmd, true));
  // A later command's waiter gets its own command's outcome, not the earlier
  // failure.
  auto [ok, okerr] = e->Launch(StateMoving, []() -> std::pair<Executor::Body, platform::Error> {
    return Accept([](Command&) { return platform::Error(); });
  });
  ASSERT_FALSE(okerr);
  EXPECT_FALSE(Executor::Await(ok, false));
}

TEST(ExecutorTest, PauseEndsAtOnceOnStopAndReportsIt) {
  auto e = NewExecutor();
  std::promise<void> pausing;
  // -1 means the pause has not returned, 1 that its time ran out and 0 that it was stopped.
  std::atomic<int> outcome{-1};
  auto [cmd, err] = e->Launch(StateFlashing, [&]() -> std::pair<Executor::Body, platform::Error> {
    return Accept([&](Command& c) {
      // Signalled just before the pause, so the stop may arrive before or during it. Both orders
      // must give false, because the stop request is remembered.
      pausing.set_value();
      // A caller-given pause far longer than any test.
      outcome = c.Pause(std::chrono::hours(24 * 365)) ? 1 : 0;
      return platform::Error();
    });
  });
  ASSERT_FALSE(err);
  ASSERT_EQ(pausing.get_future().wait_for(kBound), std::future_status::ready);
  auto stop = Async([&] { return e->Stop(); });
  ASSERT_EQ(stop.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(outcome, 0);
  EXPECT_TRUE(cmd->Ended());
}

TEST(ExecutorTest, PauseBeyondTheClockRangeWaitsForTheStop) {
  Command c;
  // The largest nanosecond span is about 292 years; added to the current steady clock time it
  // would pass the end of the int64 range, so a plain deadline would wrap into the past and end
  // the pause at once.
  auto paused = std::async(std::launch::async, [&] { return c.Pause(std::chrono::nanoseconds::max()); });
  EXPECT_NE(paused.wait_for(0s), std::future_status::ready);
  // No executor is involved here: the Command alone must wake its pause.
  c.RequestStop();
  ASSERT_EQ(paused.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(paused.get());
  // A stopped command's pauses return at once, even a zero one.
  EXPECT_FALSE(c.Pause(0ns));
  EXPECT_FALSE(c.Pause(1h));
}

TEST(ExecutorTest, DestructorAndDestructionStopTheWorker) {
  {
    auto e = NewExecutor();
    Holding h;
    auto [cmd, err] = e->Launch(StateMoving, h.Prepare());
    ASSERT_FALSE(err);
    ASSERT_TRUE(h.WaitStarted());
    // Destructor is an ordinary method, not the C++ destructor, so the object can still be asked
    // for its state afterwards.
    EXPECT_FALSE(e->Destructor());
    EXPECT_TRUE(cmd->Ended());
    EXPECT_EQ(e->State(), StateIdle);
  }
  // Dropping the last reference while a worker runs joins it.
  std::shared_ptr<Command> cmd;
  {
    auto e = NewExecutor();
    Holding h;
    auto [c, err] = e->Launch(StateMoving, h.Prepare());
    ASSERT_FALSE(err);
    ASSERT_TRUE(h.WaitStarted());
    // This second reference keeps the Command alive after its executor is gone, so its end can be
    // read outside the block.
    cmd = c;
  }
  EXPECT_TRUE(cmd->Ended());
}

// The panic log is written to the working directory: each test runs in a
// fresh one.
class PanicLogTest : public ::testing::Test {
 protected:
  std::string Log() const { return panicLog_.Log(); }
  testing::PanicLogDir panicLog_{"executor_test"};
};

TEST_F(PanicLogTest, ExceptionInWorkerIsLoggedAndReturnedAsFailure) {
  auto e = NewExecutor();
  auto throwing = []() -> std::pair<Executor::Body, platform::Error> {
    // An exception leaving a std::thread would terminate the process, so the executor has to catch
    // it on the worker and turn its text into the command's error.
    return Accept([](Command&) -> platform::Error { throw std::runtime_error("worker blew up"); });
  };
  auto [cmd, err] = e->Launch(StateMoving, throwing);
  ASSERT_FALSE(err);
  EXPECT_EQ(Executor::Await(cmd, false).Message(), "worker blew up");
  EXPECT_EQ(e->State(), StateIdle);
  EXPECT_THAT(Log(), ::testing::StartsWith("worker blew up \n\n "));

  // Asynchronous: nobody waits, the report still lands in the log.
  auto [acmd, aerr] = e->Launch(StateMoving, []() -> std::pair<Executor::Body, platform::Error> {
    // An int carries no message as a std::exception does, so a fixed text stands in for it.
    return Accept([](Command&) -> platform::Error { throw 42; });
  });
  ASSERT_FALSE(aerr);
  EXPECT_FALSE(Executor::Await(acmd, true));
  // Stop joins the worker, which guarantees that the log entry is written before the file is read.
  EXPECT_FALSE(e->Stop());
  EXPECT_TRUE(acmd->Ended());
  // The leading line break shows that this entry was appended after the first one and did not
  // replace it.
  EXPECT_THAT(Log(), HasSubstr("\nunknown exception in the executor's worker \n\n "));
}

// Many callers on one device: never two workers at once, every synchronous
// caller returns, and the device ends idle.
TEST(ExecutorTest, ConcurrentCommandsAndStopsRunOneWorkerAtATime) {
  auto e = NewExecutor();
  std::atomic<int> running{0}, most{0};
  auto body = [&](Command& c) {
    int now = ++running;
    int seen = most.load();
    // Raises `most` to `now` unless another worker has already stored more. A failed exchange
    // reloads `seen`, so the loop ends once the stored value is high enough. Two overlapping
    // workers would leave 2 here.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The result is ignored so that the counter goes down again after a stop as well as after a
    // full pause.
    c.Pause(50ms);
    --running;
    return platform::Error();
  };
  constexpr int kThreads = 6, kRounds = 30;
  std::vector<std::future<void>> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread stops the device in 6 of its 30 rounds and launches in the other 24. Adding
        // `t` staggers the stops, so they meet launches from other threads.
        if ((i + t) % 5 == 0) {
          (void)e->Stop();
          continue;
        }
        auto [cmd, err] = e->Launch(StateMoving, [&]() -> std::pair<Executor::Body, platform::Error> {
          return Accept(body);
        });
        // Even rounds return without waiting and odd rounds wait, so both kinds of caller have
        // their commands replaced by others.
        if (!err) (void)Executor::Await(cmd, (i % 2) == 0);
        (void)e->State();
      }
    }));
  }
  for (auto& c : callers) ASSERT_EQ(c.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_FALSE(e->Stop());
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(e->State(), StateIdle);
}

}  // namespace
}  // namespace qx_sdk::components::executor
