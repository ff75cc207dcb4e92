/*
 * Checks the process-wide dispatcher: registration order, the thread callbacks run on, a type
 * without callbacks, and overlapping firings.
 */
#include "lmf_lib/channel_client/event/event.h"

#include <gtest/gtest.h>

#include <thread>

namespace lmf_lib::channel_client::event {
namespace {

TEST(EventDispatcher, CallbacksInOrderOnTheFiringThread) {
  Dispatcher& d = GetDispatcher();
  EXPECT_EQ(&d, &GetDispatcher());
  std::vector<std::pair<int, std::thread::id>> calls;
  std::mutex mu;
  for (int i = 0; i < 2; ++i) {
    d.On(DATA, [&, i](const platform::Context&, const Event& e) {
      EXPECT_EQ(e.Message.BusinessMessage->DataType, "X");
      // The last part fires from four threads at once, so the callbacks can run in parallel and
      // the shared vector needs its own lock.
      std::lock_guard lock(mu);
      calls.emplace_back(i, std::this_thread::get_id());
    });
  }
  Event e{DATA, "", {}};
  e.Message.BusinessMessage = message::BusinessMessage{"G", "X", ""};
  EXPECT_TRUE(d.FireEvent(platform::Context(), e).ok());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, 0);
  EXPECT_EQ(calls[1].first, 1);
  // A synchronous call is expected: the recorded thread is the one that called FireEvent.
  EXPECT_EQ(calls[0].second, std::this_thread::get_id());
  // Nothing registered: nothing happens, still no error.
  EXPECT_TRUE(d.FireEvent(platform::Context(), Event{"OTHER", "", {}}).ok());
  EXPECT_EQ(calls.size(), 2u);
  // Concurrent firings share the read lock.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { d.FireEvent(platform::Context(), e); });
  for (auto& t : ts) t.join();
  // Two calls from the first firing plus four firings of two callbacks each: 2 + 4 * 2 = 10.
  EXPECT_EQ(calls.size(), 10u);
}

}  // namespace
}  // namespace lmf_lib::channel_client::event
