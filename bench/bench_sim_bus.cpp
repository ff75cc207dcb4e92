// The simulated bus's own time per transfer, to subtract from figures taken
// through it (bench_device_sim, bench_e2e.py): one PCA9685 channel write
// (5 bytes) through umockdev's preload to the register model, as the SDK's
// system driver does it (plain write() on a descriptor bound with I2C_SLAVE).
// Linking sim_i2c runs this executable under the preload, as the program and
// its plugin run under sim_i2c_host.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/sim_i2c/sim_i2c.h"

namespace {

using Clock = std::chrono::steady_clock;

// range(0) = 1: the device is opened and bound for every transfer as well.
void BM_SimBusPca9685Write(benchmark::State& state) {
  auto tb = tests::sim::Testbed::Create();
  if (!tb) {
    state.SkipWithError(tb.error().c_str());
    return;
  }
  auto& bus = (*tb)->AddBus({.number = 7});
  bus.AddPca9685(0x40);
  const std::string path = bus.DevicePath();
  const bool reopen = state.range(0) != 0;
  auto open_bound = [&]() {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd >= 0 && ::ioctl(fd, I2C_SLAVE, 0x40UL) < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  int fd = reopen ? -1 : open_bound();
  if (!reopen && fd < 0) {
    state.SkipWithError("cannot open the simulated device");
    return;
  }
  const uint8_t frame[5] = {0x0A, 0x00, 0x00, 0x44, 0x01};
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (reopen) fd = open_bound();
    const bool ok = fd >= 0 && ::write(fd, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
    if (reopen && fd >= 0) ::close(fd);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
    // The frame log is memory: keep it small.
    if ((us.size() & 1023) == 0) (*tb)->ClearFrames();
  }
  if (!reopen && fd >= 0) ::close(fd);
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_SimBusPca9685Write)->Arg(0)->Arg(1)->UseRealTime()->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
