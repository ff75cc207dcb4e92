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

#include "bench/servo_chain.h"
#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"
#include "gripton_remote_control/drivers/servodrive/servodrive.h"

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
    rcm::config::ServoDriveConfig wiring;
    wiring.MinAngle = 0;
    wiring.MaxAngle = 180;
    wiring.StartPosition = 90;
    wiring.MaxSpeed = 60;
    bench::ServoChain chain(servo::DriverPort(driver), wiring);
    auto& in = chain.in;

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
    bench::Percentiles(state, us);
  }
  driver.reset();
  rig.Stop();
}
BENCHMARK(BM_ServoCommandToPca9685Frame)->UseRealTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
