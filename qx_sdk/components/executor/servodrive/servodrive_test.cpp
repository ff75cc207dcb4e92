/*
 * Drives a Servodrive against a fake PWM port and checks the duty counts written, the angle stored
 * and the error codes returned. ServoTest links a q7350 to the port, and At sets a known start
 * angle by one pulse and clears the port's record, so that the writes seen next belong to the
 * motion under test. Motions run synchronously where the steps are compared one by one, and
 * asynchronously or on a second thread where a stop, reset or new motion has to meet a running
 * one. Tests outside the fixture build their own servo to vary its numbers, link or setup order.
 */
#include "qx_sdk/components/executor/servodrive/servodrive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "qx_sdk/components/executor/testing/fake_pwm_port.h"
#include "qx_sdk/components/executor/testing/panic_log_dir.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::executor::servodrive {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using namespace std::chrono_literals;
using testing::FakePWMPort;
using ::testing::ElementsAreArray;

// Longest wait for a call on another thread to return. It is far below the 180 s that a turn of
// 180° at 1 °/s would take, so such a motion would miss it if it ran on to its target instead of
// stopping.
constexpr auto kBound = 20s;

// The code and text of an error, for comparing with a table.
std::pair<qe::ErrorCode, std::string> CodeOf(const platform::Error& err) {
  if (!err) return {0, ""};
  return qe::MustParse(err);
}

// The servo's own pulse-to-count conversion (not the port's fraction formula).
int64_t ServoCounts(int64_t pulse, int64_t maxImpulse, int64_t resolution = 4096, int64_t freq = 64) {
  // Each division drops the fraction, so the order of the steps matters. At 64 Hz the period is
  // 15625 µs and the top count for 2490 µs is 4096 × 2490 / 15625 = 652; a pulse of 1500 µs then
  // gives 1500 × 652 / 2490 = 392. A single formula over the resolution, 1500 × 4096 / 15625,
  // would give 393.
  int64_t pulseTickMax = resolution * maxImpulse / (1000000 / freq);
  return pulse * pulseTickMax / maxImpulse;
}

// A q7350 (500 to 2490 µs, 666 °/s, 180°, 11 µs per degree) on a port at 64 Hz.
class ServoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    servo = std::make_shared<Servodrive>(std::make_shared<Executor>(base::BasicComponent::New(3)));
    // The model comes before the link, since the servo hands its pulse range to the port at link
    // time.
    servo->SetModel(500, 2490, 666, 180, 11);
    port = std::make_shared<FakePWMPort>(5);
    servo->SetController(port);
  }
  // Puts the servo at `angle` (a single pulse) and forgets the write.
  void At(int64_t angle) {
    // The pulse is a whole multiple of 11 µs above 500, so dividing back gives exactly `angle`: 90
    // becomes 1490 µs.
    ASSERT_FALSE(servo->TurnByPulse(11 * angle + 500));
    ASSERT_EQ(servo->GetCurrentAngle(), angle);
    port->Clear();
  }
  static int64_t Counts(int64_t angle) { return ServoCounts(11 * angle + 500, 2490); }

  std::shared_ptr<Servodrive> servo;
  std::shared_ptr<FakePWMPort> port;
};

TEST(ServoValidityTest, ChecksInOrder) {
  struct Case {
    const char* name;
    Properties props;
    bool linked;
    qe::ErrorCode code;
    std::string text;
  };
  const Case cases[] = {
      {"device level", {}, true, 221004, "servo not extended to model"},
      {"no port", {500, 2490, 666, 180, 11, 1}, false, 221004, "PWM modulator not installed"},
      {"no maximum pulse", {500, 0, 666, 180, 11, 1}, true, 221005,
       "the value of the maximum width of the control pulse is not set"},
      {"no minimum pulse", {-1, 2490, 666, 180, 11, 1}, true, 221001, "working range value not set"},
      {"no maximum speed", {500, 2490, 0, 180, 11, 1}, true, 221006, "maximum speed not set"},
  };
  for (const auto& c : cases) {
    auto servo = std::make_shared<Servodrive>(std::make_shared<Executor>(base::BasicComponent::New(0)));
    // A case whose minPulse is 0 skips SetModel and leaves the servo as it was built, which is how
    // the device-level refusal is reached.
    if (c.props.minPulse != 0) {
      servo->SetModel(c.props.minImpulse, c.props.maxImpulse, c.props.maxSpeed, c.props.rangeAngle, c.props.minPulse);
    }
    auto port = std::make_shared<FakePWMPort>();
    if (c.linked) servo->SetController(port);
    // Both arguments would be in range for a complete 500 to 2490 µs servo, so the refusal comes
    // from the setup checks. The two entry points have to report the same code and text, and
    // nothing may reach the port.
    EXPECT_EQ(CodeOf(servo->TurnByPulse(1500)), std::make_pair(c.code, c.text)) << c.name;
    EXPECT_EQ(CodeOf(servo->TurnByDutyCycle(391)), std::make_pair(c.code, c.text)) << c.name;
    EXPECT_TRUE(port->Duties().empty()) << c.name;
  }
}

TEST(ServoLinkTest, HandsItsPulseRangeToThePortAtLinkTime) {
  auto servo = std::make_shared<Servodrive>(std::make_shared<Executor>(base::BasicComponent::New(0)));
  auto early = std::make_shared<FakePWMPort>();
  servo->SetController(early);
  // Before SetModel the servo holds -1 and 0 as its pulse limits, and the port receives these as
  // they are.
  EXPECT_EQ(early->MinPulse(), -1);
  EXPECT_EQ(early->MaxPulse(), 0);
  servo->SetModel(390, 2590, 400, 200, 11);
  auto late = std::make_shared<FakePWMPort>();
  servo->SetController(late);
  EXPECT_EQ(late->MinPulse(), 390);
  EXPECT_EQ(late->MaxPulse(), 2590);
  EXPECT_EQ(early->MinPulse(), -1);
}

TEST_F(ServoTest, TurnByPulseWritesTheServoCountAndStoresTheAngle) {
  struct Case {
    int64_t pulse;
    int64_t counts;  // the servo's conversion: pulse × 652 / 2490
    Angle angle;
  };
  // The angle is (pulse - 500) / 11 rounded down: 1500 gives 90.9 and so 90, 2490 gives 180.9 and
  // so 180. The count for 500 µs is 500 × 652 / 2490 = 130.9, cut to 130.
  const Case cases[] = {{1500, 392, 90}, {500, 130, 0}, {2490, 652, 180}, {1495, 391, 90}, {511, 133, 1}};
  for (const auto& c : cases) {
    ASSERT_FALSE(servo->TurnByPulse(c.pulse)) << c.pulse;
    EXPECT_EQ(port->LastDuty(), c.counts) << c.pulse;
    EXPECT_EQ(ServoCounts(c.pulse, 2490), c.counts);
    EXPECT_EQ(servo->GetCurrentAngle(), c.angle) << c.pulse;
  }
  for (int64_t pulse : {499, 2491, -1}) {
    port->Clear();
    EXPECT_EQ(CodeOf(servo->TurnByPulse(pulse)), std::make_pair(int64_t{221001}, std::string("going beyond the working range")));
    EXPECT_TRUE(port->Duties().empty());
  }
  EXPECT_EQ(servo->State(), StateIdle);
}

TEST_F(ServoTest, MidRangeAndAngleToPulse) {
  // The middle is (500 + 2490) / 2 = 1495 µs, whose angle 995 / 11 is cut to 90. Converting 90
  // back gives 90 × 11 + 500 = 1490, so the two directions are not exact inverses.
  ASSERT_FALSE(servo->SetPositionToMidWorkingRange());
  EXPECT_EQ(port->LastDuty(), 391);  // 1495 µs
  EXPECT_EQ(servo->GetCurrentAngle(), 90);
  EXPECT_EQ(servo->ConvertAngleToPulse(90), std::make_pair(int64_t{1490}, platform::Error()));
  EXPECT_EQ(servo->ConvertAngleToPulse(0).first, 500);
  // The upper end is not tested.
  EXPECT_EQ(servo->ConvertAngleToPulse(300).first, 3800);
  EXPECT_EQ(CodeOf(servo->ConvertAngleToPulse(-1).second), std::make_pair(int64_t{221017}, std::string("angle not be negative")));
  auto bare = std::make_shared<Servodrive>(std::make_shared<Executor>(base::BasicComponent::New(0)));
  EXPECT_EQ(CodeOf(bare->ConvertAngleToPulse(10).second), std::make_pair(int64_t{221016}, std::string("min pulse not defined")));
}

TEST(ServoPortTest, PortWithoutFrequencyOrResolutionIsRefused) {
  struct Case {
    int64_t freq, resolution;
    qe::ErrorCode code;
  };
  // A zero and a negative frequency share one code, and a resolution of 0 has its own. At 2000000
  // Hz the period in whole microseconds, 1000000 / freq, is 0 and could not serve as a divisor.
  for (const auto& c : {Case{0, 4096, 212007}, Case{-64, 4096, 212007}, Case{64, 0, 212008},
                        Case{2000000, 4096, 212001}}) {
    auto servo = std::make_shared<Servodrive>(std::make_shared<Executor>(base::BasicComponent::New(0)));
    servo->SetModel(500, 2490, 666, 180, 11);
    auto port = std::make_shared<FakePWMPort>(0, c.freq, c.resolution);
    servo->SetController(port);
    EXPECT_EQ(CodeOf(servo->TurnByPulse(1500)).first, c.code) << c.freq << " " << c.resolution;
    EXPECT_EQ(CodeOf(servo->TurnByDutyCycle(391)).first, c.code) << c.freq << " " << c.resolution;
    EXPECT_TRUE(port->Duties().empty());
  }
}

TEST_F(ServoTest, TurnByDutyCycle) {
  // Bounds 131 and 652 (the port's 16-bit duty brought to 12 bits).
  EXPECT_EQ(CodeOf(servo->TurnByDutyCycle(700)).first, 221001);
  EXPECT_EQ(CodeOf(servo->TurnByDutyCycle(130)).first, 221001);
  EXPECT_EQ(CodeOf(servo->TurnByDutyCycle(653)).first, 221001);
  EXPECT_EQ(CodeOf(servo->TurnByDutyCycle(5000)),
            std::make_pair(int64_t{221007}, std::string("the number of steps cannot be greater than the resolution")));
  EXPECT_TRUE(port->Duties().empty());
  // The period is 15625 µs, so 391 counts are 391 × 15625 / 4096 = 1491 µs, and (1491 - 500) / 11
  // gives 90°.
  ASSERT_FALSE(servo->TurnByDutyCycle(391));  // 1491 µs
  EXPECT_THAT(port->Duties(), ElementsAreArray({391}));
  EXPECT_EQ(servo->GetCurrentAngle(), 90);
}

TEST_F(ServoTest, SynchronousTurnStepsOneDegreeAtATimeAndReturnsAtTheTarget) {
  At(90);
  ASSERT_FALSE(servo->Turn(30, 100, false));
  // The start angle is not written again: a turn of 30 from 90 makes exactly 30 writes, for 91 to
  // 120.
  std::vector<int64_t> want;
  for (int64_t a = 91; a <= 120; ++a) want.push_back(Counts(a));
  EXPECT_THAT(port->Duties(), ElementsAreArray(want));
  EXPECT_EQ(servo->GetCurrentAngle(), 120);
  EXPECT_EQ(servo->State(), StateIdle);
  // Back down.
  port->Clear();
  ASSERT_FALSE(servo->Turn(-3, 666, false));
  EXPECT_THAT(port->Duties(), ElementsAreArray({Counts(119), Counts(118), Counts(117)}));
}

TEST_F(ServoTest, AsynchronousTurnReturnsAtOnceAndResetEndsIt) {
  At(90);
  // 90 steps of one second each: far from done when the call returns.
  ASSERT_FALSE(servo->Turn(90, 1, true));
  EXPECT_EQ(servo->State(), StateMoving);
  ASSERT_FALSE(servo->Reset());
  EXPECT_EQ(servo->State(), StateIdle);
  EXPECT_EQ(port->LastDuty(), 0);
}

TEST_F(ServoTest, StopFromAnotherThreadEndsASynchronousTurn) {
  At(0);
  port->CloseGateAt(3);  // the step to 3°
  auto turn = std::async(std::launch::async, [&] { return servo->Turn(180, 100, false); });
  ASSERT_TRUE(port->WaitAtGate());
  EXPECT_NE(turn.wait_for(0s), std::future_status::ready);
  // The reset runs on its own thread because it may have to wait for the held step, which this
  // thread releases just below.
  auto reset = std::async(std::launch::async, [&] { return servo->Reset(); });
  port->OpenGate();
  ASSERT_EQ(reset.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(reset.get());
  ASSERT_EQ(turn.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(turn.get());
  EXPECT_EQ(servo->State(), StateIdle);
  // The reset asks the motion to stop while the step to 3° is held; the step
  // still completes, and a reset thread that is slow to get there may let one
  // more step out before the next pause sees the request. Either way the turn
  // ends long before 180°, its steps are whole degrees, and the output is off.
  const std::vector<int64_t> duties = port->Duties();
  // At least the three steps up to the gate and the closing 0 are present; a full turn would have
  // left 180 steps and the 0, which is 181.
  ASSERT_GE(duties.size(), 4u);
  ASSERT_LT(duties.size(), 181u);
  for (size_t i = 0; i + 1 < duties.size(); ++i) EXPECT_EQ(duties[i], Counts(static_cast<int>(i) + 1)) << i;
  EXPECT_EQ(duties.back(), 0);
  // The last entry is the switch-off, so the number of steps, and with it the angle reached from
  // 0, is the size less one.
  EXPECT_EQ(servo->GetCurrentAngle(), static_cast<int>(duties.size()) - 1);
}

TEST_F(ServoTest, ANewMotionStopsTheRunningOneWhoseCallerGetsSuccess) {
  At(0);
  auto first = std::async(std::launch::async, [&] { return servo->Turn(180, 1, false); });
  // A first write proves that the turn is under way, so Rotate meets a running motion and not one
  // still starting.
  ASSERT_TRUE(port->WaitFor([](const auto& d) { return !d.empty(); }, 30s));
  ASSERT_FALSE(servo->Rotate(1, 666, false));
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_EQ(servo->GetCurrentAngle(), 0);
}

TEST_F(ServoTest, SpeedChecksLeaveTheRunningMotionAlone) {
  At(0);
  // At 1 °/s this turn lasts 180 s, so it is still moving after the refused calls, which must
  // return before they touch it.
  ASSERT_FALSE(servo->Turn(180, 1, true));
  struct Case {
    AngularSpeed speed;
    qe::ErrorCode code;
    std::string text;
  };
  for (const auto& c : {Case{0, 221010, "rotation speed less than or equal to 0"},
                        Case{-5, 221010, "rotation speed less than or equal to 0"},
                        Case{667, 221009, "rotation speed greater than maximum"}}) {
    EXPECT_EQ(CodeOf(servo->Turn(10, c.speed, false)), std::make_pair(c.code, c.text));
    EXPECT_EQ(CodeOf(servo->Rotate(0, c.speed, false)).first, c.code);
    EXPECT_EQ(CodeOf(servo->RotateOnMinStep(0, c.speed, false)).first, c.code);
    EXPECT_EQ(servo->State(), StateMoving);
  }
  ASSERT_FALSE(servo->Reset());
}

TEST_F(ServoTest, TargetChecksStopThePredecessorAndLeaveIdle) {
  struct Case {
    const char* name;
    int64_t from;
    std::function<platform::Error(Servodrive&)> call;
    qe::ErrorCode code;
    bool switchedOff;  // a refused single step stops the pulse
  };
  // The target is the start angle plus the signed turn: 170 + 20 = 190 is past 180, and 5 - 6 = -1
  // is below 0. A single step adds or takes 1, so it is refused when it starts at the end it would
  // cross.
  const Case cases[] = {
      {"turn past the end", 170, [](Servodrive& s) { return s.Turn(20, 100, false); }, 221011, false},
      {"turn below 0", 5, [](Servodrive& s) { return s.Turn(-6, 100, false); }, 221012, false},
      // 90 + 32767 wraps to a negative angle in 16 bits; in 64 bits it is past the end.
      {"turn that wraps in 16 bits", 90, [](Servodrive& s) { return s.Turn(32767, 100, false); }, 221011, false},
      {"step below 0", 0, [](Servodrive& s) { return s.RotateOnMinStep(1, 100, false); }, 221012, true},
      {"step past the end", 180, [](Servodrive& s) { return s.RotateOnMinStep(0, 100, false); }, 221011, true},
      {"undefined direction", 90, [](Servodrive& s) { return s.Rotate(2, 100, false); }, 221002, false},
      {"undefined step direction", 90, [](Servodrive& s) { return s.RotateOnMinStep(7, 100, false); }, 221002, false},
  };
  for (const auto& c : cases) {
    At(c.from);
    EXPECT_EQ(CodeOf(c.call(*servo)).first, c.code) << c.name;
    EXPECT_EQ(servo->State(), StateIdle) << c.name;
    // A refused single step leaves one write, the 0 that ends the pulse, whereas a refused turn or
    // rotation writes nothing; the stored angle stays the same in both.
    if (c.switchedOff) {
      EXPECT_THAT(port->Duties(), ElementsAreArray({0})) << c.name;
    } else {
      EXPECT_TRUE(port->Duties().empty()) << c.name;
    }
    EXPECT_EQ(servo->GetCurrentAngle(), c.from) << c.name;
  }
}

TEST_F(ServoTest, RefusedTargetStopsTheRunningMotion) {
  At(90);
  auto running = std::async(std::launch::async, [&] { return servo->Turn(90, 1, false); });
  ASSERT_TRUE(port->WaitFor([](const auto& d) { return !d.empty(); }, 30s));
  // From 90 or a few degrees above, -120 leads below 0. The running motion is ended although its
  // successor is refused, and its caller still gets success.
  EXPECT_EQ(CodeOf(servo->Turn(-120, 100, false)).first, 221012);
  ASSERT_EQ(running.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(running.get());
  EXPECT_EQ(servo->State(), StateIdle);
}

TEST_F(ServoTest, RotateRunsToTheEndsOfTheRange) {
  At(177);
  ASSERT_FALSE(servo->Rotate(0, 666, false));
  EXPECT_THAT(port->Duties(), ElementsAreArray({Counts(178), Counts(179), Counts(180)}));
  At(2);
  ASSERT_FALSE(servo->Rotate(1, 666, false));
  EXPECT_THAT(port->Duties(), ElementsAreArray({Counts(1), Counts(0)}));
  At(42);
  ASSERT_FALSE(servo->RotateOnMinStep(0, 10, false));
  EXPECT_THAT(port->Duties(), ElementsAreArray({Counts(43)}));
  ASSERT_FALSE(servo->RotateOnMinStep(1, 10, false));
  EXPECT_EQ(servo->GetCurrentAngle(), 42);
}

// The maximum angle can exceed the nominal range when µs per degree were
// truncated: 900 to 2100 µs at 8 µs per degree reaches 150°.
TEST(ServoRangeTest, MaximumAngleFollowsThePulseRange) {
  auto servo = std::make_shared<Servodrive>(std::make_shared<Executor>(base::BasicComponent::New(0)));
  // The end of the range comes from (2100 - 900) / 8 = 150, because 1200 / 139 = 8.6 was cut to 8.
  // The first pulse below, 900 + 8 × 148 = 2084 µs, starts two degrees short of that end.
  servo->SetModel(900, 2100, 400, 139, 8);
  auto port = std::make_shared<FakePWMPort>();
  servo->SetController(port);
  ASSERT_FALSE(servo->TurnByPulse(900 + 8 * 148));
  ASSERT_FALSE(servo->Rotate(0, 400, false));
  EXPECT_EQ(servo->GetCurrentAngle(), 150);
  EXPECT_EQ(CodeOf(servo->Turn(1, 400, false)).first, 221011);
}

TEST_F(ServoTest, RelativeSpeedIsCheckedBeforeNarrowing) {
  At(0);
  // 9851 % of 666 °/s is 65607 °/s, which 16 bits would take for 71 °/s.
  EXPECT_EQ(CodeOf(servo->TurnWithRelativeSpeed(10, 9851, false)).first, 221009);
  EXPECT_EQ(CodeOf(servo->RotateWithRelativeSpeed(0, 9851, false)).first, 221009);
  // 101 % of 666 is 672.66, above the maximum, and 0 % gives a speed of 0. The two extreme
  // percentages must still be told apart as too fast and not positive, although their product with
  // 666 does not fit in 64 bits.
  EXPECT_EQ(CodeOf(servo->TurnWithRelativeSpeed(10, 101, false)).first, 221009);
  EXPECT_EQ(CodeOf(servo->TurnWithRelativeSpeed(10, 0, false)).first, 221010);
  EXPECT_EQ(CodeOf(servo->TurnWithRelativeSpeed(10, std::numeric_limits<int64_t>::max(), false)).first, 221009);
  EXPECT_EQ(CodeOf(servo->TurnWithRelativeSpeed(10, std::numeric_limits<int64_t>::min(), false)).first, 221010);
  ASSERT_FALSE(servo->TurnWithRelativeSpeed(2, 100, false));
  EXPECT_EQ(servo->GetCurrentAngle(), 2);
  ASSERT_FALSE(servo->RotateWithRelativeSpeed(1, 100, false));
  EXPECT_EQ(servo->GetCurrentAngle(), 0);
}

TEST(ServoIntervalTest, SpeedAboveOneThousandHasNoInterval) {
  auto servo = std::make_shared<Servodrive>(std::make_shared<Executor>(base::BasicComponent::New(0)));
  servo->SetProperties(500, 2490, 2000, 180);
  EXPECT_EQ(servo->GetProperties().minPulse, 11);
  auto port = std::make_shared<FakePWMPort>();
  servo->SetController(port);
  // The step interval is 1000 / speed in whole milliseconds: 1500 °/s gives 0, which is refused
  // although the speed is below the maximum of 2000. 1000 °/s is the fastest speed that still has
  // an interval.
  auto err = servo->Turn(10, 1500, false);
  EXPECT_EQ(CodeOf(err), std::make_pair(int64_t{221014},
                                        std::string("\nServodrive::Turn()  non-positive interval for timeout [0s]")));
  EXPECT_EQ(servo->State(), StateIdle);
  EXPECT_EQ(CodeOf(servo->TurnWithRelativeSpeed(10, 60, false)).first, 221014);  // 1200 °/s
  ASSERT_FALSE(servo->TurnWithRelativeSpeed(3, 50, false));                       // 1000 °/s: 1 ms
  EXPECT_EQ(servo->GetCurrentAngle(), 3);
  EXPECT_TRUE(port->Duties().size() == 3);
}

TEST(ServoCustomTest, RangeAngleOfZeroRefusesMotions) {
  auto servo = std::make_shared<Servodrive>(std::make_shared<Executor>(base::BasicComponent::New(0)));
  servo->SetProperties(500, 2490, 600, 0);
  // A range of 0° yields a minPulse of 0 instead of a division by zero, and such a servo is
  // refused as not extended to a model, for single pulses as well as turns.
  EXPECT_EQ(servo->GetProperties(), (Properties{500, 2490, 600, 0, 0, 1}));
  auto port = std::make_shared<FakePWMPort>();
  servo->SetController(port);
  EXPECT_EQ(CodeOf(servo->Turn(10, 100, false)), std::make_pair(int64_t{221004}, std::string("servo not extended to model")));
  EXPECT_EQ(servo->State(), StateIdle);
  EXPECT_EQ(CodeOf(servo->TurnByPulse(1500)).first, 221004);
  // A servo without numbers refuses every positive speed.
  auto bare = std::make_shared<Servodrive>(std::make_shared<Executor>(base::BasicComponent::New(0)));
  EXPECT_EQ(CodeOf(bare->Turn(10, 1, false)).first, 221009);
}

TEST(ServoFailureTest, MissingPortFailsAtTheFirstStepForASynchronousCallerOnly) {
  auto servo = std::make_shared<Servodrive>(std::make_shared<Executor>(base::BasicComponent::New(0)));
  servo->SetModel(500, 2490, 666, 180, 11);
  // The missing port is noticed by the first step of the motion, not by the checks before it
  // starts. A synchronous caller waits and gets that error; an asynchronous one has already
  // received success.
  EXPECT_EQ(CodeOf(servo->Turn(2, 666, false)), std::make_pair(int64_t{221004}, std::string("PWM modulator not installed")));
  EXPECT_EQ(servo->State(), StateIdle);
  EXPECT_EQ(CodeOf(servo->LastError()).first, 221004);
  ASSERT_FALSE(servo->Turn(2, 666, true));
  EXPECT_FALSE(servo->Stop());
  EXPECT_FALSE(servo->Reset());  // not linked: nothing to switch off
}

TEST_F(ServoTest, FailedStepEndsTheMotionWithItsError) {
  At(10);
  port->FailWrites(platform::Error::New("bus down"), 2);
  EXPECT_EQ(servo->Turn(10, 666, false).Message(), "bus down");
  // Two writes pass and the third fails, so the angle goes from 10 to 12: it advances after a
  // write has succeeded.
  EXPECT_EQ(servo->GetCurrentAngle(), 12);
  EXPECT_EQ(servo->State(), StateIdle);
  EXPECT_EQ(servo->LastError().Message(), "bus down");
}

// The panic log is written to the working directory: a fresh one per test.
class ServoPanicTest : public ServoTest {
 protected:
  ::qx_sdk::components::executor::testing::PanicLogDir panicLog_{"servodrive_test"};
};

TEST_F(ServoPanicTest, ExceptionInAStepIsLoggedAndTheProcessGoesOn) {
  At(10);
  port->ThrowOnWrite("port exploded");
  EXPECT_EQ(servo->Turn(5, 666, false).Message(), "port exploded");
  EXPECT_EQ(servo->State(), StateIdle);
  std::stringstream log(panicLog_.Log());
  EXPECT_THAT(log.str(), ::testing::StartsWith("port exploded \n\n "));
  port->ThrowOnWrite("");
  // This turn of 1° ends at 11, so the step that threw left the angle at 10 and the servo can
  // still be used.
  ASSERT_FALSE(servo->Turn(1, 666, false));
  EXPECT_EQ(servo->GetCurrentAngle(), 11);
}

TEST_F(ServoTest, DestructorStopsAndSwitchesOff) {
  At(0);
  ASSERT_FALSE(servo->Turn(100, 1, true));
  EXPECT_FALSE(servo->Destructor());
  EXPECT_EQ(servo->State(), StateIdle);
  EXPECT_EQ(port->LastDuty(), 0);
}

// Single pulses from callers beside a running motion, new motions and resets
// from several threads: the servo stays consistent and ends idle.
TEST_F(ServoTest, ConcurrentCallersKeepOneWorker) {
  At(90);
  std::vector<std::future<void>> callers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier callers are still starting.
    callers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 25; ++i) {
        // Adding t shifts the callers against each other, so that in the same round the four
        // threads take four different branches. Results are dropped, since whether a turn is
        // displaced or refused depends on the interleaving.
        switch ((i + t) % 4) {
          case 0:
            (void)servo->Turn(static_cast<Angle>(t % 2 ? 5 : -5), 666, true);
            break;
          case 1:
            (void)servo->TurnByPulse(1500);
            break;
          case 2:
            (void)servo->Reset();
            break;
          default:
            (void)servo->Turn(static_cast<Angle>(t % 2 ? -3 : 3), 666, false);
            (void)servo->State();
        }
      }
    }));
  }
  for (auto& c : callers) ASSERT_EQ(c.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ASSERT_FALSE(servo->Reset());
  EXPECT_EQ(servo->State(), StateIdle);
  // Which motion came last is not fixed, so the angle is checked for its range and not for a
  // value.
  EXPECT_GE(servo->GetCurrentAngle(), 0);
  EXPECT_LE(servo->GetCurrentAngle(), 180);
}

}  // namespace
}  // namespace qx_sdk::components::executor::servodrive
