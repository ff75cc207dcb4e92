// A web session's own share of the control road and of the feedback fan-out,
// in process: a control message read from a socket, decoded, interpreted and
// handed to the servo's dispatcher queue; and one feedback record from the
// servo's fan-out to the sockets of 1 or 50 viewing sessions. p50 and p99 of
// the single operations are reported as counters (microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "gripton_remote_control/models/rcm/device/feedback/default_feedback_dispatcher.h"
#include "gripton_remote_control/models/rcm/session/feedback_client/feedback_web_client.h"
#include "gripton_remote_control/models/rcm/session/interpreter/servo_drive_interpreter.h"
#include "gripton_remote_control/models/rcm/session/listener/web_event_listener.h"
#include "gripton_remote_control/models/rcm/session/testing/fake_ws_connection.h"

namespace {

using namespace gripton_remote_control::models::rcm;
using platform::Chan;

// Sorts the caller's samples in place and picks by index: of 200 samples, p50 is us[100] and p99
// is us[198]. Without samples it sets no counters.
void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The benchmark stands at both ends of the chain: it feeds the socket and takes the command where
// the dispatcher would. Between them the listener passes events to the interpreter, which puts
// commands into the last queue.
void BM_ControlMessageToDispatcher(benchmark::State& state) {
  // Nothing here receives from reaper or feedback, so both get room for 64 entries instead of
  // making their senders wait for a reader.
  Chan<types::ServiceMessage> listenerCtl, interpCtl, reaper(64);
  Chan<types::ControlDeviceEvent> events;
  Chan<types::ServodriveCommand> commands;
  Chan<types::Feedback> feedback(64);
  auto listener = session::listener::NewWebEventListener("session");
  auto interp = session::interpreter::NewServoDriveInterpreter();
  (void)listener->Run({listenerCtl, events, feedback, reaper, "session"});
  (void)interp->ListenControlDeviceEvents({events, commands, feedback, reaper, interpCtl, "session", "servo"});
  auto ws = std::make_shared<session::testing::FakeWSConnection>();
  types::ServiceMessage hand;
  hand.Body.WS = ws;
  // The listener is given its socket through its control queue, so this must come before the first
  // payload is timed.
  listenerCtl.Send(hand);
  const std::string payloads[] = {R"({"event_type":"ROTATE","direction":0,"speed_percent":50})",
                                  R"({"event_type":"STOP","direction":0,"speed_percent":50})"};
  std::vector<double> us;
  size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Even passes send ROTATE, odd ones STOP. Each payload has to produce a command, because the
    // Recv below has no time limit.
    ws->incoming.Send(payloads[i++ % 2]);
    auto c = commands.Recv();
    benchmark::DoNotOptimize(c);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_ControlMessageToDispatcher)->UseRealTime();

// A socket that takes every frame at once and counts them.
class CountingWS final : public types::WSConnection {
 public:
  // The counter, mutex and condition variable are borrowed from the benchmark and shared by all
  // its sockets, so they must outlive every write.
  explicit CountingWS(std::atomic<int>* left, std::mutex* mu, std::condition_variable* cv)
      : left_(left), mu_(mu), cv_(cv) {}
  std::expected<std::string, platform::Error> ReadMessage() override {
    return std::unexpected(platform::Error::New("write only"));
  }
  platform::Error WriteText(std::string_view, std::chrono::steady_clock::time_point) override {
    // fetch_sub returns the value before the subtraction, so only the write that takes the count
    // from 1 to 0 notifies: with 50 viewers, the fiftieth. Taking the mutex first keeps the
    // notification from falling between the waiter's check and its sleep, where it would be lost.
    if (left_->fetch_sub(1) == 1) {
      std::lock_guard lk(*mu_);
      cv_->notify_all();
    }
    return {};
  }
  platform::Error Close() override { return {}; }

 private:
  std::atomic<int>* left_;
  std::mutex* mu_;
  std::condition_variable* cv_;
};

// One countdown serves all viewers: it is set to their number before a record goes out, each
// socket lowers it by one, and the benchmark sleeps until it is used up. The sample therefore ends
// with the slowest viewer, not the first.
void BM_FeedbackToViewers(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  Chan<types::Feedback> input;
  Chan<types::ServiceMessage> fanoutCtl, reaper(1024);
  device::feedback::DefaultFeedbackDispatcher fanout;
  (void)fanout.Run({input, fanoutCtl});
  std::atomic<int> left{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<session::feedback_client::FeedbackWebClient>> writers;
  for (int v = 0; v < viewers; ++v) {
    const std::string token = "session-" + std::to_string(v);
    auto w = session::feedback_client::NewFeedbackWebClient(std::chrono::seconds(5), token);
    Chan<types::ServiceMessage> ctl;
    (void)w->ListenFeedback({std::chrono::seconds(5), Chan<types::SharedFeedback>(), ctl, reaper, fanoutCtl, token});
    types::ServiceMessage hand;
    hand.Body.WS = std::make_shared<CountingWS>(&left, &mu, &cv);
    hand.Body.SessionToken = token;
    // The writer gets its socket and token through its own control queue; it was given fanoutCtl
    // above, the queue on which the fan-out takes registrations.
    ctl.Send(hand);
    writers.push_back(w);
  }
  types::Feedback f;
  f.Event = "ROTATE";
  f.TypeMessage = "Device";
  f.ServoDriveToken = "00000000-0000-1000-8000-000000000000";
  // Writers register with the fan-out after taking their socket: records go
  // out until one has reached every viewer (bounded: 100 tries).
  for (int tries = 0; tries < 100; ++tries) {
    // Set afresh for each try, since a failed one leaves a remainder: with 30 of 50 writers
    // registered, 20.
    left = viewers;
    input.Send(f);
    std::unique_lock lk(mu);
    // The test is <= 0 because a late frame from an earlier try can push the count below zero.
    // Should every try time out, this phase lasts about 20 seconds.
    if (cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return left.load() <= 0; })) break;
  }
  std::vector<double> us;
  for (auto _ : state) {
    // The angle runs from 0 to 179 and wraps, so successive records differ.
    f.Angle = (f.Angle + 1) % 180;
    // This must precede the send: a viewer may write before Send returns, and setting the count
    // afterwards would wipe out its decrement and leave the wait below hanging.
    left = viewers;
    const auto t0 = std::chrono::steady_clock::now();
    input.Send(f);
    std::unique_lock lk(mu);
    // If all frames were written before the lock was taken, the predicate already holds and the
    // wait returns at once. There is no timeout, so each record must reach every viewer; the next
    // goes out only after that.
    cv.wait(lk, [&] { return left.load() <= 0; });
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_FeedbackToViewers)->Arg(1)->Arg(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
