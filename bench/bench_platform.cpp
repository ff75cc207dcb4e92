// Cost of a hand-off between two threads: through two unbuffered queues, through
// a select over four queues, and the plain mutex + condition variable baseline.
// Each iteration is one round trip (two hand-offs).
#include <benchmark/benchmark.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/chan.h"

namespace {

using platform::Chan;
using platform::RecvCase;

// The echo thread sends back each value plus one, so v ends as the number of round trips. Both
// queues hold nothing, so send and receive must strictly alternate: with a second ping.Send before
// pong.Recv, both threads would block in Send.
void BM_ChanRoundTrip(benchmark::State& state) {
  Chan<int> ping, pong;
  std::thread echo([&] {
    for (;;) {
      auto r = ping.Recv();
      if (!r) return;
      pong.Send(*r + 1);
    }
  });
  int v = 0;
  for (auto _ : state) {
    ping.Send(v);
    v = *pong.Recv();
  }
  benchmark::DoNotOptimize(v);
  // Closing makes the echo's Recv come back empty, which ends its loop; join before this would
  // wait for ever.
  ping.Close();
  echo.join();
}
BENCHMARK(BM_ChanRoundTrip)->UseRealTime();

void BM_SelectFourChans(benchmark::State& state) {
  std::array<Chan<int>, 4> in;
  Chan<int> pong;
  std::thread echo([&] {
    for (;;) {
      std::array<std::optional<int>, 4> got;
      auto r = platform::Select(RecvCase(in[0], &got[0]), RecvCase(in[1], &got[1]), RecvCase(in[2], &got[2]),
                                RecvCase(in[3], &got[3]));
      // Closing one queue is enough to end the thread: the select then reports a status other than
      // kOk.
      if (r.status != platform::ChanStatus::kOk) return;
      pong.Send(*got[static_cast<std::size_t>(r.index)] + 1);
    }
  });
  int v = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    // The sender rotates through the queues, 0, 1, 2, 3, 0, so the select's ready case changes on
    // each trip.
    in[i++ % in.size()].Send(v);
    v = *pong.Recv();
  }
  benchmark::DoNotOptimize(v);
  in[0].Close();
  echo.join();
}
BENCHMARK(BM_SelectFourChans)->UseRealTime();

void BM_MutexCondVarPingPong(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  int value = 0;
  // Whose turn it is; like value and stop, it is touched by both threads only under mu.
  bool echo_turn = false;
  bool stop = false;
  std::thread echo([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return echo_turn || stop; });
      if (stop) return;
      ++value;
      echo_turn = false;
      cv.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock lk(mu);
    echo_turn = true;
    cv.notify_one();
    // Waiting releases mu, which lets the echo run; the predicate also covers a wake-up without a
    // change of turn.
    cv.wait(lk, [&] { return !echo_turn; });
  }
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_one();
  echo.join();
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_MutexCondVarPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
