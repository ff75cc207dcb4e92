// The device layer's hot path. (1) From a servo command entering the servo's
// dispatcher until the executor's driver call that would send the PCA9685
// frame, with an in-process driver in place of the SDK: the device layer's own
// share, as p50/p99. (2) The feedback fan-out of one servo to 1, 10 and 50
// writers: cost per record and writer. (3) The CPU that one `i2cdetect -l`
// through the process runner costs, and its share of one core at the
// connection checker's 100 ms period, against the same list read from sysfs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bench/servo_chain.h"
#include "gripton_remote_control/models/rcm/device/feedback/default_feedback_dispatcher.h"
#include "gripton_remote_control/models/rcm/session/feedback_client/feedback_web_client.h"
#include "platform/chan.h"
#include "platform/process.h"
#include "qx_sdk/components/connector/i2c_adapter/i2c_driver.h"

namespace {

namespace rcm = gripton_remote_control::models::rcm;
namespace servo = rcm::device::executor::servo;
using Clock = std::chrono::steady_clock;
using platform::Chan;
using platform::Error;

// The SDK's place: stamps the moment the executor hands over the step.
class StampingPort final : public servo::ServoPort {
 public:
  explicit StampingPort(Chan<Clock::time_point> stamps) : stamps_(std::move(stamps)) {}
  Error RotateOnMinStep(servo::AngleDirection, servo::AngularSpeed) override {
    (void)stamps_.TrySend(Clock::now());
    return {};
  }
  Error CurrentPosition() override { return {}; }
  Error Stop() override { return {}; }
  Error StartPosition() override { return {}; }
  Error Calibrate() override { return {}; }
  Error Connect() override { return {}; }
  Error Disconnect() override { return {}; }
  servo::Angle GetCurrentAngle() const override { return {}; }

 private:
  Chan<Clock::time_point> stamps_;
};

// One servo's chain with the stamping port as its driver.
void BM_ServoCommandToDriver(benchmark::State& state) {
  Chan<Clock::time_point> stamps(1);
  rcm::config::ServoDriveConfig wiring;
  wiring.MinAngle = -30000;
  wiring.MaxAngle = 30000;
  wiring.MaxSpeed = 60;
  bench::ServoChain chain(std::make_unique<StampingPort>(stamps), wiring);
  auto& in = chain.in;

  std::vector<double> us;
  us.reserve(1 << 16);
  uint8_t dir = 0;
  for (auto _ : state) {
    rcm::types::ServodriveCommand c;
    c.CommandType = "MIN_STEP";
    c.Direction = dir ^= 1;
    c.SpeedPercent = 50;
    const auto t0 = Clock::now();
    in.Send(std::move(c));
    auto t1 = stamps.Recv();
    us.push_back(std::chrono::duration<double, std::micro>(*t1 - t0).count());
  }
  bench::Percentiles(state, us);
}
BENCHMARK(BM_ServoCommandToDriver)->UseRealTime()->MinTime(2.0);

// One record to every writer; each writer a session's feedback writer taking
// records from its own queue: unbuffered as the sessions' are (range 1 = 0),
// or with room for 4096 records, which leaves the fan-out's own cost without
// a reader's wake-up per record.
void BM_FanOut(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const std::size_t room = static_cast<std::size_t>(state.range(1));
  Chan<rcm::types::Feedback> feedback;
  Chan<rcm::types::ServiceMessage> service;
  rcm::device::feedback::DefaultFeedbackDispatcher fanOut;
  rcm::device::feedback::FeedbackDispatcherConfig cfg;
  cfg.Feedback = feedback;
  cfg.ServiceMessages = service;
  (void)fanOut.Run(cfg);
  std::vector<Chan<rcm::types::SharedFeedback>> queues;
  for (int i = 0; i < writers; ++i) queues.emplace_back(room);
  Chan<int> done(writers);
  std::vector<std::jthread> readers;
  for (int i = 0; i < writers; ++i) {
    rcm::types::ServiceMessage m;
    m.Body.SessionToken = "w" + std::to_string(i);
    m.Body.Client = queues[i];
    service.Send(std::move(m));
    readers.emplace_back([q = queues[i], done]() mutable {
      for (;;) {
        auto r = q.Recv();
        if (!r || (*r)->Event == "END") break;
      }
      done.Send(1);
    });
  }
  rcm::types::Feedback f;
  f.TypeMessage = "Device";
  f.ServoDriveToken = "bench";
  f.Event = "ROTATE";
  f.Status = rcm::types::Status::SUCCESS;
  for (auto _ : state) {
    f.Angle++;
    feedback.Send(f);
  }
  // The timed loop has ended here: the end marker and the readers' exit cost
  // nothing.
  rcm::types::Feedback end;
  end.Event = "END";
  feedback.Send(end);
  for (int i = 0; i < writers; ++i) (void)done.Recv();
  state.SetItemsProcessed(state.iterations() * writers);
  state.counters["ns_per_writer_record"] = benchmark::Counter(
      static_cast<double>(state.iterations() * writers), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  for (auto& q : queues) q.Close();
}
BENCHMARK(BM_FanOut)->ArgsProduct({{1, 10, 50}, {0, 4096}})->UseRealTime();

double CpuSeconds() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(self.ru_utime) + s(self.ru_stime) + s(children.ru_utime) + s(children.ru_stime);
}

// A socket that writes as the HTTP layer's do: the write is posted to a
// pool of two I/O threads, which end it at once and count the frame.
class PooledWS final : public rcm::types::WSConnection {
 public:
  PooledWS(boost::asio::io_context& io, std::atomic<int64_t>& frames) : io_(io), frames_(frames) {}
  std::expected<std::string, Error> ReadMessage() override { return std::unexpected(Error::New("write only")); }
  Error WriteText(std::string_view, Clock::time_point) override { return {}; }
  bool AsyncWriteText(std::string_view, Clock::time_point, std::function<void(Error)> done) override {
    boost::asio::post(io_, [this, done = std::move(done)] {
      done({});
      frames_.fetch_add(1, std::memory_order_release);
    });
    return true;
  }
  Error Close() override { return {}; }

 private:
  boost::asio::io_context& io_;
  std::atomic<int64_t>& frames_;
};

// A component's fan-out with `writers` session feedback writers registered,
// each with a socket whose writes complete on a 2-thread I/O pool and are
// counted in `frames`.
struct SessionWriterRig {
  explicit SessionWriterRig(int writers) {
    namespace fc = rcm::session::feedback_client;
    cfg.Feedback = feedback;
    cfg.ServiceMessages = service;
    (void)fanOut.Run(cfg);
    for (int i = 0; i < 2; ++i) ioThreads.emplace_back([this] { io.run(); });
    for (int i = 0; i < writers; ++i) {
      const std::string token = "w" + std::to_string(i);
      auto w = fc::NewFeedbackWebClient(std::chrono::seconds(5), token);
      Chan<rcm::types::ServiceMessage> ctl;
      (void)w->ListenFeedback({std::chrono::seconds(5), Chan<rcm::types::SharedFeedback>(), ctl, reaper, relay, token});
      rcm::types::ServiceMessage hand;
      hand.Body.WS = std::make_shared<PooledWS>(io, frames);
      hand.Body.SessionToken = token;
      ctl.Send(hand);
      // Registered before the first record.
      auto reg = relay.Recv();
      service.Send(std::move(*reg));
      clients.push_back(w);
    }
    record.TypeMessage = "Device";
    record.ServoDriveToken = "00000000-0000-1000-8000-000000000000";
    record.Event = "ROTATE";
    record.Status = rcm::types::Status::SUCCESS;
  }
  ~SessionWriterRig() {
    clients.clear();
    guard.reset();
    io.stop();
  }

  Chan<rcm::types::Feedback> feedback;
  Chan<rcm::types::ServiceMessage> service, reaper{1024}, relay;
  rcm::device::feedback::DefaultFeedbackDispatcher fanOut;
  rcm::device::feedback::FeedbackDispatcherConfig cfg;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
  std::vector<std::jthread> ioThreads;
  std::atomic<int64_t> frames{0};
  std::vector<std::shared_ptr<rcm::session::feedback_client::FeedbackWebClient>> clients;
  rcm::types::Feedback record;
};

// The fan-out to the sessions' own feedback writers, each with its socket.
// The time is the fan-out's per record (it takes the next record only once
// it has handed this one to every writer); writes still in flight at the end
// are waited for outside the timed loop.
void BM_FanOutToSessionWriters(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  SessionWriterRig rig(writers);
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    rig.record.Angle++;
    rig.feedback.Send(rig.record);
  }
  // A writer that falls behind keeps only its newest records: wait until
  // the pool is idle rather than for a count.
  const auto until = Clock::now() + std::chrono::seconds(10);
  int64_t seen = -1;
  while (Clock::now() < until && rig.frames.load() != seen) {
    seen = rig.frames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The whole process's CPU (fan-out, writers, I/O threads and this loop)
  // per record and writer: what the machine's load does not change.
  state.counters["cpu_ns_per_writer_record"] =
      (CpuSeconds() - cpu0) * 1e9 / static_cast<double>(state.iterations() * writers);
  state.counters["frames_written_pct"] =
      100.0 * static_cast<double>(rig.frames.load()) / static_cast<double>(state.iterations() * writers);
  state.SetItemsProcessed(state.iterations() * writers);
  state.counters["ns_per_writer_record"] = benchmark::Counter(
      static_cast<double>(state.iterations() * writers), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FanOutToSessionWriters)->Arg(1)->Arg(10)->Arg(50)->UseRealTime();

// The same writers, each idle when a record comes (as between a servo's
// steps): the time from handing the fan-out one record until it has handed
// that record to every writer, which the hand-over of a second record marks.
void BM_FanOutToIdleSessionWriters(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  SessionWriterRig rig(writers);
  int64_t expected = 0;
  bool lost = false;
  for (auto _ : state) {
    // Every writer idle again (bounded).
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (rig.frames.load(std::memory_order_acquire) < expected && Clock::now() < until) std::this_thread::yield();
    lost = lost || rig.frames.load() < expected;
    const auto t0 = Clock::now();
    rig.record.Angle++;
    rig.feedback.Send(rig.record);
    rig.feedback.Send(rig.record);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    expected += 2 * writers;
  }
  state.counters["frames_lost"] = lost ? 1 : 0;
  state.counters["ns_per_writer_record"] = benchmark::Counter(
      static_cast<double>(state.iterations() * writers), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FanOutToIdleSessionWriters)->Arg(1)->Arg(10)->Arg(50)->UseManualTime();

// The connection checker's adapter check runs `i2cdetect -l` once per tick.
void BM_I2cdetectList(benchmark::State& state) {
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    auto r = platform::RunCommand(std::vector<std::string>{"i2cdetect", "-l"}, std::chrono::seconds(5));
    benchmark::DoNotOptimize(r);
  }
  const double perCall = (CpuSeconds() - cpu0) / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_call"] = perCall * 1e3;
  // The checker's clock ticks every 100 ms.
  state.counters["core_share_at_100ms_pct"] = perCall / 0.1 * 100.0;
}
BENCHMARK(BM_I2cdetectList)->UseRealTime()->Iterations(200);

// What the check does now: the same list read from the i2c-dev class in sysfs.
void BM_AdapterListFromSysfs(benchmark::State& state) {
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    auto r = qx_sdk::components::connector::i2c_adapter::AdapterList();
    benchmark::DoNotOptimize(r);
  }
  const double perCall = (CpuSeconds() - cpu0) / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_call"] = perCall * 1e3;
  state.counters["core_share_at_100ms_pct"] = perCall / 0.1 * 100.0;
}
BENCHMARK(BM_AdapterListFromSysfs)->UseRealTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
