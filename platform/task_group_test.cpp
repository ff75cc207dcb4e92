/*
 * Exercises the group through tasks that count their runs, fail, throw, or block until the context
 * is done. The blocking tasks are the proof of cancellation: if it did not reach them, Wait()
 * would hang instead of returning an error to compare.
 */
#include "platform/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, AllSucceed) {
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    g.Go([&](const Context&) {
      ++ran;
      return Error();
    });
  }
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(ran.load(), 8);
  // Wait() releases whatever still watches the group's context.
  EXPECT_TRUE(g.context().Err().Is(ErrCanceled()));
}

TEST(TaskGroupTest, FirstErrorCancelsTheOthers) {
  const Error boom = Error::New("boom");
  TaskGroup g;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i) {
    g.Go([&](const Context& ctx) {
      // Would block for good without the cancellation.
      ctx.Done().Recv();
      ++stopped;
      // Each of these is an error too, but Fail() stores boom before it cancels the context, so
      // they always come second and are dropped.
      return ctx.Err();
    });
  }
  g.Go([&](const Context&) { return boom; });
  const Error err = g.Wait();
  EXPECT_TRUE(err.Is(boom)) << err.Message();
  EXPECT_EQ(stopped.load(), 3);
}

TEST(TaskGroupTest, ExceptionBecomesError) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* text;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("bad thing"); }, "task failed with exception: bad thing"},
      {"other", [] { throw 42; }, "task failed with an unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup g;
    // This task returns no error, so the only text Wait() can report is the one made from the
    // exception.
    g.Go([&](const Context& ctx) {
      ctx.Done().Recv();
      return Error();
    });
    g.Go([&](const Context&) -> Error {
      c.thrower();
      return Error();
    });
    EXPECT_EQ(g.Wait().Message(), c.text);
  }
}

TEST(TaskGroupTest, ParentCancelReachesTasks) {
  Context parent = WithCancel(Context());
  TaskGroup g(parent);
  g.Go([](const Context& ctx) {
    ctx.Done().Recv();
    return ctx.Err();
  });
  // No task fails by itself here; the error Wait() returns is the one the task picked up from its
  // cancelled context.
  parent.Cancel();
  EXPECT_TRUE(g.Wait().Is(ErrCanceled()));
}

TEST(TaskGroupTest, TasksStartTasksAndDestructorWaits) {
  std::atomic<int> done{0};
  // Declared outside the inner scope so that the counter and the channel outlive the threads using
  // them.
  Chan<int> gate;
  {
    TaskGroup g;
    g.Go([&](const Context&) {
      g.Go([&](const Context& ctx) {
        // Holds the group open until the test lets it go.
        if (gate.Recv(ctx).ok()) ++done;
        return Error();
      });
      ++done;
      return Error();
    });
    ASSERT_EQ(gate.SendFor(1, 10s), ChanStatus::kOk);
  }
  // One from the outer task and one from the inner, read after the destructor has joined both.
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace platform
