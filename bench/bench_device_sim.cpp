// From a servo command entering the servo's dispatcher until the servo's
// PCA9685 frame reaches the simulated bus, through the real plugin: the whole
// software path of a step, as p50/p99. Compare with BM_ServoCommandToDriver of
// bench_device, where an in-process driver stands in for the SDK.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"
#include "gripton_remote_control/drivers/servodrive/servodrive.h"
#include "gripton_remote_control/models/rcm/device/command_dispatcher/servodrive_command_dispatcher.h"
#include "gripton_remote_control/models/rcm/device/executor/servo/servo_executor.h"
#include "gripton_remote_control/models/rcm/device/servodrive_dispatcher/servodrive_dispatcher.h"

namespace {

namespace rcm = gripton_remote_control::models::rcm;
namespace servo = rcm::device::executor::servo;
namespace ds = gripton_remote_control::drivers::servodrive;
using Clock = std::chrono::steady_clock;
using platform::Chan;

// The drivers' test fixture outside a test: a settings directory, the plugin
// and the simulated arm bus.
class Rig final : public gripton_remote_control::drivers::testing::DriverTest {
 public:
  void Start() {
    SetUp();
    AddArmBus();
    LoadConfig("hardware");
  }
  void Stop() { TearDown(); }
  tests::sim::Testbed& Bed() { return Testbed(); }
  void TestBody() override {}
};

bool PwmFrame(const std::vector<tests::sim::Frame>& frames) {
  return std::any_of(frames.begin(), frames.end(), [](const tests::sim::Frame& f) {
    return f.address == 0x40 && f.direction == tests::sim::Direction::kWrite && f.error == 0;
  });
}

void BM_ServoCommandToPca9685Frame(benchmark::State& state) {
  Rig rig;
  rig.Start();
  auto& ctx = gripton_remote_control::app_context::GetContext();
  auto [driver, err] = ds::NewHardwareServoDrive(ds::ConfigOf(ds::GTServo::ArrowA), ctx.GetDeviceConfig().PWM,
                                                 ctx.GetDeviceConfig().ServodriveModel);
  if (err) {
    state.SkipWithError(err.Message().c_str());
    rig.Stop();
    return;
  }
  {
    Chan<rcm::types::ServodriveCommand> in, toExecutor;
    Chan<rcm::types::Feedback> feedback;
    gripton_remote_control::app_context::context_types::BlockAction blocks;
    rcm::device::servodrive_dispatcher::ServodriveDispatcher limiter(0);
    rcm::device::command_dispatcher::ServodriveCommandDispatcher dispatcher(&limiter);
    servo::ServodriveCommandExecutor executor(servo::DriverPort(driver), &blocks);
    std::jthread drain([feedback](std::stop_token st) {
      while (!st.stop_requested()) (void)feedback.RecvFor(std::chrono::milliseconds(50));
    });
    rcm::device::command_dispatcher::ControlCommandDispatcherConfig dcfg;
    dcfg.InCommands = in;
    dcfg.OutCommands = toExecutor;
    dcfg.Feedback = feedback;
    dcfg.ServodriveToken = "bench";
    (void)dispatcher.DispatchCommand(dcfg);
    rcm::device::executor::ControlCommandExecutorConfig ecfg;
    ecfg.InCommands = toExecutor;
    ecfg.Feedback = feedback;
    ecfg.ContextCfg.Token = "bench";
    ecfg.ContextCfg.MinAngle = 0;
    ecfg.ContextCfg.MaxAngle = 180;
    ecfg.ContextCfg.StartPosition = 90;
    ecfg.ContextCfg.MaxSpeed = 60;
    (void)executor.ExecuteCommands(ecfg);

    std::vector<double> us;
    uint8_t dir = 0;
    for (auto _ : state) {
      // A step's SDK worker runs for 1° at the servo's speed (about 17 ms at
      // 60°/s) and the next step waits for it: leave it that time, as a
      // person pressing a button would, so the figure is the software path.
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      state.ResumeTiming();
      rig.Bed().ClearFrames();
      rcm::types::ServodriveCommand c;
      c.CommandType = "MIN_STEP";
      c.Direction = dir ^= 1;
      c.SpeedPercent = 100;
      const auto t0 = Clock::now();
      in.Send(std::move(c));
      if (!rig.Bed().WaitForFrames(PwmFrame, std::chrono::milliseconds(5000))) {
        state.SkipWithError("no PCA9685 frame");
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
      state.counters["p50_us"] = us[us.size() / 2];
      state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
  }
  driver.reset();
  rig.Stop();
}
BENCHMARK(BM_ServoCommandToPca9685Frame)->UseRealTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
