#include "qx_sdk/components/executor/led/led.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "qx_sdk/components/executor/testing/fake_pwm_port.h"
#include "qx_sdk/components/executor/testing/panic_log_dir.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::executor::led {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using namespace std::chrono_literals;
using testing::FakePWMPort;
using testing::FractionToCount;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr auto kBound = 20s;

qe::ErrorCode CodeOf(const platform::Error& err) { return err ? qe::MustParse(err).first : 0; }

// The count a channel at `v` (0 to 255) gets with a range of 0 to 400 µs.
int64_t Count(float v) { return FractionToCount(0, 400, 64, v / 255.0f); }

// An LED with the KY-016's range, its three ports on channels 0, 1 and 2.
class LedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    led = std::make_shared<Led>(std::make_shared<Executor>(base::BasicComponent::New(1)));
    led->InitProperties(0, 400);
    for (int i = 0; i < 3; ++i) {
      ports[i] = std::make_shared<FakePWMPort>(i);
      led->SetController(ports[i]);
    }
  }
  void Clear() {
    for (auto& p : ports) p->Clear();
  }
  std::vector<int64_t> R() const { return ports[0]->Duties(); }
  std::vector<int64_t> G() const { return ports[1]->Duties(); }
  std::vector<int64_t> B() const { return ports[2]->Duties(); }
  std::tuple<float, float, float> Dark() const { return {0.0f, 0.0f, 0.0f}; }
  // The worker stores a channel just after its port took it: wait (bounded)
  // for the stored colour to read `want`.
  bool ColorBecomes(std::tuple<float, float, float> want) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (led->Color() != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::shared_ptr<Led> led;
  std::shared_ptr<FakePWMPort> ports[3];
};

TEST_F(LedTest, LinkingGivesEveryPortTheRange) {
  for (const auto& p : ports) {
    EXPECT_EQ(p->MinPulse(), 0);
    EXPECT_EQ(p->MaxPulse(), 400);
  }
  // A fourth port is ignored.
  auto extra = std::make_shared<FakePWMPort>(7);
  led->SetController(extra);
  EXPECT_EQ(extra->MaxPulse(), 0);
  EXPECT_EQ(led->Port(), std::make_tuple(int64_t{0}, int64_t{1}, int64_t{2}, platform::Error()));
  // A range set later reaches the linked ports.
  led->SetMaxPulse(300);
  EXPECT_EQ(ports[2]->MaxPulse(), 300);
  EXPECT_EQ(Count(255), 104);
  EXPECT_EQ(Count(128), 52);
}

TEST_F(LedTest, SinglePulseLightsThenSwitchesOff) {
  ASSERT_FALSE(led->SinglePulse(255, 0, 128, 100ms, false));
  EXPECT_THAT(R(), ElementsAre(104, 0));
  EXPECT_THAT(G(), ElementsAre(0, 0));
  EXPECT_THAT(B(), ElementsAre(52, 0));
  EXPECT_EQ(led->Color(), Dark());
  EXPECT_EQ(led->State(), StateIdle);
}

TEST_F(LedTest, SinglePulseOfZeroDurationHoldsUntilReset) {
  ASSERT_FALSE(led->SinglePulse(255, 128, 0, 0ns, true));
  EXPECT_TRUE(ColorBecomes({255.0f, 128.0f, 0.0f}));
  EXPECT_EQ(led->State(), StateSinglePulse);
  // Another light command takes over; the light is not switched off between.
  ASSERT_FALSE(led->SinglePulse(0, 0, 255, 0ns, true));
  EXPECT_TRUE(ColorBecomes({0.0f, 0.0f, 255.0f}));
  EXPECT_THAT(R(), ElementsAre(104, 0));
  ASSERT_FALSE(led->Reset());
  EXPECT_EQ(led->Color(), Dark());
  EXPECT_EQ(led->State(), StateIdle);
  EXPECT_THAT(B(), ElementsAre(0, 104, 0));
}

TEST_F(LedTest, ResetFromAnotherThreadEndsASynchronousProgram) {
  auto pulse = std::async(std::launch::async, [&] { return led->SinglePulse(10, 20, 30, 0ns, false); });
  ASSERT_TRUE(ports[2]->WaitFor([](const auto& d) { return !d.empty(); }));
  EXPECT_NE(pulse.wait_for(0s), std::future_status::ready);
  ASSERT_FALSE(led->Reset());
  ASSERT_EQ(pulse.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(pulse.get());
  EXPECT_EQ(led->Color(), Dark());
}

TEST_F(LedTest, WrongColourIsRefusedBeforeAnythingIsWritten) {
  for (auto [r, g, b] : {std::tuple{256, 0, 0}, std::tuple{0, -1, 0}, std::tuple{0, 0, 1000}}) {
    EXPECT_EQ(CodeOf(led->SinglePulse(r, g, b, 10ms, false)), 222001);
    EXPECT_EQ(CodeOf(led->FlashingWithPause(r, g, b, 1, 10ms, 10ms, false)), 222001);
    EXPECT_EQ(CodeOf(led->FlashingWithFrequency(r, g, b, 1, 10, false)), 222001);
    EXPECT_EQ(led->State(), StateIdle);
  }
  EXPECT_TRUE(R().empty() && G().empty() && B().empty());
  EXPECT_EQ(qe::MustParse(led->SinglePulse(256, 0, 0, 10ms, false)).second, "Wrong color value");
  // Asynchronous callers are not told.
  EXPECT_FALSE(led->SinglePulse(256, 0, 0, 10ms, true));
}

TEST(LedHalfPeriodTest, WholeMillisecondsOfHalfThePeriod) {
  struct Case {
    int64_t frequency;
    std::chrono::milliseconds half;
  };
  for (const auto& c : {Case{1, 500ms}, Case{2, 250ms}, Case{3, 166ms}, Case{7, 71ms}, Case{500, 1ms},
                        Case{501, 0ms}, Case{std::numeric_limits<int64_t>::max(), 0ms}}) {
    EXPECT_EQ(FlashingHalfPeriod(c.frequency), c.half) << c.frequency;
  }
}

TEST_F(LedTest, FlashingWithFrequencyLightsTheGivenPulsesAndEndsDark) {
  ASSERT_FALSE(led->FlashingWithFrequency(0, 255, 0, 3, 40, false));  // 12 ms lit, 12 ms dark
  EXPECT_THAT(G(), ElementsAre(104, 0, 104, 0, 104, 0, 0));
  EXPECT_THAT(R(), ElementsAre(0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(led->State(), StateIdle);
}

TEST_F(LedTest, FlashingFrequencyAtOrBelowZeroLeavesTheRunningProgram) {
  ASSERT_FALSE(led->SinglePulse(1, 2, 3, 0ns, true));
  for (int64_t f : {int64_t{0}, int64_t{-2}, std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(CodeOf(led->FlashingWithFrequency(0, 255, 0, 1, f, false)), 222004) << f;
    EXPECT_EQ(led->State(), StateSinglePulse);
  }
  ASSERT_FALSE(led->Reset());
}

TEST_F(LedTest, FlashingWithZeroPulsesRunsUntilStopped) {
  ASSERT_FALSE(led->FlashingWithPause(200, 0, 0, 0, 2ms, 2ms, true));
  ASSERT_TRUE(ports[0]->WaitFor([](const auto& d) { return std::count(d.begin(), d.end(), Count(200)) >= 4; }));
  EXPECT_EQ(led->State(), StateFlashing);
  ASSERT_FALSE(led->Stop());
  EXPECT_EQ(led->State(), StateIdle);
  EXPECT_EQ(ports[0]->LastDuty(), 0);
  EXPECT_EQ(led->Color(), Dark());
}

TEST_F(LedTest, FlashingStoppedWhileLitIsSwitchedOffPromptly) {
  // Lit for a day: the stop must not wait for it.
  auto flashing = std::async(std::launch::async, [&] { return led->FlashingWithPause(0, 0, 255, 2, 24h, 1ms, false); });
  EXPECT_TRUE(ColorBecomes({0.0f, 0.0f, 255.0f}));
  auto stop = std::async(std::launch::async, [&] { return led->Stop(); });
  ASSERT_EQ(stop.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(flashing.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(flashing.get());
  EXPECT_EQ(led->Color(), Dark());
  EXPECT_THAT(B(), ElementsAre(104, 0));
  // Stopped while dark (a day of it): nothing more is written.
  Clear();
  ASSERT_FALSE(led->FlashingWithPause(0, 0, 255, 2, 1ms, 24h, true));
  ASSERT_TRUE(ports[2]->WaitFor([](const auto& d) { return d.size() == 2; }));
  ASSERT_FALSE(led->Stop());
  EXPECT_THAT(B(), ElementsAre(104, 0));
}

// The ramp written to the red channel, as stored values: from `from` in steps
// of `inc`, `steps` up and `steps` down.
std::vector<int64_t> Ramp(int steps, float inc) {
  std::vector<int64_t> want{Count(0)};  // the dark start
  float v = 0;
  for (int i = 0; i < steps; ++i) want.push_back(Count(v += inc));
  for (int i = 0; i < steps; ++i) want.push_back(Count(v -= inc));
  want.push_back(0);  // the final switch-off
  return want;
}

TEST_F(LedTest, FlickerRampsUpAndDown) {
  struct Case {
    int64_t red;
    std::chrono::milliseconds ramp;
    int steps;
    float inc;
  };
  for (const auto& c : {Case{255, 1000ms, 200, 1}, Case{255, 500ms, 100, 2}, Case{10, 100ms, 20, 0},
                        Case{200, 52ms, 10, 20}}) {
    Clear();
    ASSERT_FALSE(led->Flicker(c.red, 0, 0, 1, c.ramp, false)) << c.red;
    EXPECT_THAT(R(), ElementsAreArray(Ramp(c.steps, c.inc))) << c.red << " " << c.ramp.count();
    EXPECT_EQ(G().size(), R().size());
    EXPECT_EQ(led->Color(), Dark());
    EXPECT_EQ(led->State(), StateIdle);
  }
}

TEST_F(LedTest, FlickerEdgeCases) {
  // A ramp shorter than one step: done at once, dark.
  ASSERT_FALSE(led->Flicker(255, 0, 0, 3, 4ms, false));
  EXPECT_THAT(R(), ElementsAre(0, 0));
  // No colour check: a ramp past 255 fails in the port at that step.
  Clear();
  EXPECT_EQ(CodeOf(led->Flicker(600, 0, 0, 1, 500ms, false)), 212013);  // 6 a step: 258 at the 43rd
  EXPECT_EQ(R().size(), 43u);
  EXPECT_EQ(led->Color(), std::make_tuple(252.0f, 0.0f, 0.0f));
  EXPECT_EQ(led->State(), StateIdle);
  // Two pulses: the second ramp starts where the first ended.
  Clear();
  ASSERT_FALSE(led->Flicker(0, 0, 100, 2, 50ms, false));  // 10 steps of 10
  std::vector<int64_t> blue = B();
  ASSERT_EQ(blue.size(), 1u + 2 * 20 + 1);
  EXPECT_EQ(blue[10], Count(100));
  EXPECT_EQ(blue[30], Count(100));
  EXPECT_EQ(blue[40], Count(0));
}

// Repeated until stopped, a ramp of no steps waits a step per cycle instead
// of holding a core: over a second the process uses a small share of it
// (about all of it when the cycle spins).
TEST_F(LedTest, FlickerWithoutStepsRepeatedUntilStoppedDoesNotSpin) {
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  for (int64_t pulses : {0, -1}) {
    ASSERT_FALSE(led->Flicker(255, 0, 0, pulses, 4ms, true));
    const auto cpu0 = cpu();
    const auto wall0 = std::chrono::steady_clock::now();
    // Not a synchronisation: the span over which the CPU use is taken.
    std::this_thread::sleep_for(1s);
    const auto used = cpu() - cpu0;
    const auto wall = std::chrono::steady_clock::now() - wall0;
    EXPECT_EQ(led->State(), StateFlicker);
    ASSERT_FALSE(led->Stop());
    EXPECT_LT(used, wall / 4) << "pulses " << pulses;
    EXPECT_THAT(R(), ElementsAre(0)) << "only the dark start is written";
    Clear();
  }
}

TEST_F(LedTest, FlickerStoppedMidRampKeepsTheLight) {
  ports[0]->CloseGateAt(6);  // the dark start, then the fifth step up
  ASSERT_FALSE(led->Flicker(255, 0, 0, 0, 1000ms, true));
  ASSERT_TRUE(ports[0]->WaitAtGate());
  auto stop = std::async(std::launch::async, [&] { return led->Stop(); });
  ports[0]->OpenGate();
  ASSERT_EQ(stop.wait_for(kBound), std::future_status::ready);
  // The stop lands in the pause after the fifth step or, on a loaded
  // machine, a few steps later: either way the ramp ends midway and the
  // light stays at the last step written.
  const auto r = R();
  ASSERT_GE(r.size(), 6u);
  ASSERT_LT(r.size(), 100u);
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], i == 0 ? 0 : Count(static_cast<float>(i))) << i;
  EXPECT_EQ(led->Color(), std::make_tuple(static_cast<float>(r.size() - 1), 0.0f, 0.0f));
  ASSERT_FALSE(led->Reset());
  EXPECT_EQ(led->Color(), Dark());
}

TEST(LedPortsTest, TwoPortsAreNotEnough) {
  auto led = std::make_shared<Led>(std::make_shared<Executor>(base::BasicComponent::New(0)));
  led->InitProperties(0, 400);
  auto r = std::make_shared<FakePWMPort>(0), g = std::make_shared<FakePWMPort>(1);
  led->SetController(r);
  led->SetController(g);
  EXPECT_EQ(CodeOf(std::get<3>(led->Port())), 222002);
  // Flicker fails in the caller (its dark start), the others in the worker.
  EXPECT_EQ(CodeOf(led->Flicker(1, 1, 1, 1, 100ms, true)), 222002);
  EXPECT_EQ(led->State(), StateIdle);
  EXPECT_EQ(CodeOf(led->SinglePulse(1, 1, 1, 10ms, false)), 222002);
  EXPECT_EQ(CodeOf(led->FlashingWithPause(1, 1, 1, 1, 10ms, 10ms, false)), 222002);
  EXPECT_FALSE(led->SinglePulse(1, 1, 1, 10ms, true));
  EXPECT_EQ(CodeOf(led->Reset()), 222002);
  EXPECT_TRUE(r->Duties().empty());
  EXPECT_EQ(led->State(), StateIdle);
  EXPECT_EQ(led->LastError().Message(), "no controllers are specified for one of the LED connection ports");
}

TEST_F(LedTest, FailedFinalSwitchOffIsOnlyPrinted) {
  ports[1]->FailWrites(platform::Error::New("green stuck"), 1);
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(led->SinglePulse(0, 255, 0, 1ms, false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "green stuck\n");
  EXPECT_FALSE(led->LastError());
  EXPECT_THAT(R(), ElementsAre(0, 0));
  EXPECT_THAT(B(), ElementsAre(0));
  EXPECT_EQ(led->Color(), std::make_tuple(0.0f, 255.0f, 0.0f));
}

TEST_F(LedTest, FailedColourWriteEndsTheProgram) {
  ports[2]->FailWrites(platform::Error::New("blue gone"), 2);
  EXPECT_EQ(led->FlashingWithPause(0, 0, 100, 5, 1ms, 1ms, false).Message(), "blue gone");
  EXPECT_THAT(B(), ElementsAre(Count(100), 0));
  EXPECT_EQ(led->State(), StateIdle);
  EXPECT_EQ(led->LastError().Message(), "blue gone");
}

TEST_F(LedTest, DestructorStopsAndLeavesTheLight) {
  ASSERT_FALSE(led->SinglePulse(50, 60, 70, 0ns, true));
  ASSERT_TRUE(ports[2]->WaitFor([](const auto& d) { return !d.empty(); }));
  EXPECT_FALSE(led->Destructor());
  EXPECT_EQ(led->State(), StateIdle);
  EXPECT_EQ(led->Color(), std::make_tuple(50.0f, 60.0f, 70.0f));
}

// The panic log is written to the working directory: a fresh one per test.
class LedPanicTest : public LedTest {
 protected:
  ::qx_sdk::components::executor::testing::PanicLogDir panicLog_{"led_test"};
};

TEST_F(LedPanicTest, ExceptionInAProgramIsLogged) {
  ports[1]->ThrowOnWrite("green port threw");
  EXPECT_EQ(led->FlashingWithFrequency(0, 255, 0, 0, 100, false).Message(), "green port threw");
  EXPECT_EQ(led->State(), StateIdle);
  std::stringstream log(panicLog_.Log());
  EXPECT_THAT(log.str(), ::testing::StartsWith("green port threw \n\n "));
}

// Light commands, resets and colour reads from several threads at once.
TEST_F(LedTest, ConcurrentCommands) {
  std::vector<std::future<void>> callers;
  for (int t = 0; t < 4; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 20; ++i) {
        switch ((i + t) % 5) {
          case 0:
            (void)led->SinglePulse(10, 20, 30, 0ns, true);
            break;
          case 1:
            (void)led->FlashingWithPause(100, 0, 0, 2, 1ms, 1ms, false);
            break;
          case 2:
            (void)led->Flicker(0, 200, 0, 0, 20ms, true);
            break;
          case 3:
            (void)led->Reset();
            break;
          default:
            (void)led->Color();
            (void)led->State();
        }
      }
    }));
  }
  for (auto& c : callers) ASSERT_EQ(c.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ASSERT_FALSE(led->Reset());
  EXPECT_EQ(led->State(), StateIdle);
  EXPECT_EQ(led->Color(), Dark());
}

}  // namespace
}  // namespace qx_sdk::components::executor::led
