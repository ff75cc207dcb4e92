/*
 * Checks which pulse counts a rotation writes to its port, which errors it returns and when it
 * ends, with a fake port in place of the hardware. The RotateTest fixture sets the bands and then
 * links, because linking hands the port the limits as they are at that moment. An asynchronous
 * rotation writes from a worker, so the tests wait on the port before they read its record. A
 * recorded 0 marks a switch-off: the lowest pulse, 415 µs, already gives 108.
 */
#include "qx_sdk/components/executor/servodrive_rotate/servodrive_rotate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "qx_sdk/components/executor/testing/fake_pwm_port.h"
#include "qx_sdk/components/executor/testing/panic_log_dir.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::executor::servodrive_rotate {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using namespace std::chrono_literals;
using testing::FakePWMPort;
using testing::FractionToCount;
using ::testing::ElementsAre;

// The longest wait for a stopped rotation to return. wait_for comes back as soon as the future is
// ready, so a wide limit costs a passing run nothing.
constexpr auto kBound = 20s;

// Success becomes code 0 with an empty text, so one pair comparison covers code and message; tests
// that need just the code take first.
std::pair<qe::ErrorCode, std::string> CodeOf(const platform::Error& err) {
  if (!err) return {0, ""};
  return qe::MustParse(err);
}

// The count the port writes for a pulse of the 415 to 2530 µs range (the
// port's fraction formula, not the positional servo's conversion).
int64_t Count(int64_t pulse) { return FractionToCount(415, 2530, 64, float(pulse - 415) / float(2530 - 415)); }

// A rotation servo with the MG996R's bands, given as a custom device, linked
// after its bands were set.
class RotateTest : public ::testing::Test {
 protected:
  // Bands first, port second: the other order would leave the port with -1 for both limits, as
  // RotateLinkTest shows.
  void SetUp() override {
    servo = std::make_shared<ServodriveRotate>(std::make_shared<Executor>(base::BasicComponent::New(2)));
    servo->SetProperties(415, 1410, 1540, 2530);
    port = std::make_shared<FakePWMPort>(9);
    servo->SetController(port);
  }
  std::shared_ptr<ServodriveRotate> servo;
  std::shared_ptr<FakePWMPort> port;
};

// Each case withholds one thing, the port or a single field, and the four calls must agree on the
// code and text for it.
TEST(RotateValidityTest, ChecksInOrder) {
  const Bands full{415, 1410, 1540, 2530, 995, 990};
  struct Case {
    int64_t Bands::*field;  // set to -1; nullptr: no port
    std::string text;
  };
  const Case cases[] = {
      {nullptr, "PWM modulator not installed"},
      {&Bands::maxPulseClockwise, "the value of the maximum width of the control pulse to clockwise rotate is not set"},
      {&Bands::minPulseClockwise, "the value of the minimum width of the control pulse to clockwise rotate is not set"},
      {&Bands::maxPulseCounterClockwise,
       "the value of the maximum width of the control pulse to counter clockwise rotate is not set"},
      {&Bands::minPulseCounterClockwise,
       "the value of the minimum width of the control pulse to counter clockwise rotate is not set"},
      {&Bands::pulseCounterClockwiseRange, "working counter clockwise range value not set"},
      {&Bands::pulseClockwiseRange, "working clockwise range value not set"},
  };
  for (const auto& c : cases) {
    auto servo = std::make_shared<ServodriveRotate>(std::make_shared<Executor>(base::BasicComponent::New(0)));
    // SetBands writes the six fields as given, so a range can be missing while its pulses are set,
    // or the reverse.
    Bands b = full;
    if (c.field) b.*(c.field) = -1;
    servo->SetBands(b);
    auto port = std::make_shared<FakePWMPort>();
    if (c.field) servo->SetController(port);
    qe::ErrorCode code = c.field ? 223008 : 223003;
    // 1500 µs lies in the dead band and would give 223001 on a complete servo. Getting the setup
    // error here shows that the setup is checked before the pulse.
    EXPECT_EQ(CodeOf(servo->RotateByPulse(1500, false)), std::make_pair(code, c.text));
    EXPECT_EQ(CodeOf(servo->RotateByPulseOverTime(1500, 10, false)), std::make_pair(code, c.text));
    EXPECT_EQ(CodeOf(servo->StopRotate()), std::make_pair(code, c.text));
    EXPECT_EQ(CodeOf(servo->TurnByPulse(1500)), std::make_pair(code, c.text));
    EXPECT_EQ(servo->State(), StateIdle);
    EXPECT_TRUE(port->Duties().empty());
  }
}

TEST_F(RotateTest, LinkHandsTheEndsOfTheWholeRange) {
  EXPECT_EQ(port->MinPulse(), 415);
  EXPECT_EQ(port->MaxPulse(), 2530);
  // The fraction is 1585 / 2115 = 0.7494. Between duties of 1740.6 and 10611.4 that is 8388, plus
  // 1, and shifted right by 4 gives 524.
  ASSERT_FALSE(servo->TurnByPulse(2000));
  EXPECT_EQ(port->LastDuty(), 524);
  // The port's fraction formula: 1500 µs (in the dead band here) would be 393.
  EXPECT_EQ(Count(1500), 393);
  // The servo must refuse this pulse itself, since the port could turn it into a valid count.
  EXPECT_EQ(CodeOf(servo->TurnByPulse(1500)).first, 223001);
  EXPECT_EQ(Count(415), 108);
  EXPECT_EQ(Count(2530), 663);
}

TEST_F(RotateTest, PulseBandsAndDeadBand) {
  // The ends of both bands belong to them: 1410 and 1540 turn the servo, while 1411 and 1539 below
  // are refused.
  for (int64_t pulse : {415, 1000, 1410, 1540, 2000, 2530}) {
    // Reset ends the rotation of the previous round before the record is cleared; otherwise its
    // closing 0 could land in front of the new count.
    ASSERT_FALSE(servo->Reset());
    port->Clear();
    ASSERT_FALSE(servo->RotateByPulse(pulse, true)) << pulse;
    ASSERT_TRUE(port->WaitFor([](const auto& d) { return !d.empty(); }));
    EXPECT_EQ(port->Duties().front(), Count(pulse)) << pulse;
    EXPECT_EQ(servo->State(), StateMoving);
  }
  for (int64_t pulse : {1475, 1411, 1539, 414, 2531, -1}) {
    ASSERT_FALSE(servo->RotateByPulse(2000, true));
    // The record is not cleared in this loop, so the wait looks at the last count: earlier rounds
    // have left their own counts and zeros in front of it.
    ASSERT_TRUE(port->WaitFor([](const auto& d) { return !d.empty() && d.back() == Count(2000); }));
    EXPECT_EQ(CodeOf(servo->RotateByPulse(pulse, false)),
              std::make_pair(int64_t{223001}, std::string("going beyond the working range")))
        << pulse;
    // The running rotation was stopped (and switched off) first.
    EXPECT_EQ(servo->State(), StateIdle);
    EXPECT_EQ(port->LastDuty(), 0);
  }
}

TEST_F(RotateTest, RelativeSpeedToPulse) {
  struct Case {
    AngleDirection direction;
    int64_t speed;
    int64_t pulse;
  };
  // Clockwise speed counts down from 1410 across 995 µs: 50 percent takes off 497.5 and leaves
  // 912, 1 percent takes off 9.95 and leaves 1400. Counter-clockwise speed counts up, and 100
  // percent is expected at 2529.
  for (const auto& c : {Case{0, 100, 415}, Case{1, 100, 2529}, Case{0, 1, 1400}, Case{1, 1, 1548},
                        Case{0, 50, 912}, Case{1, 50, 2034}}) {
    ASSERT_FALSE(servo->Reset());
    port->Clear();
    ASSERT_FALSE(servo->RotateWithRelativeSpeed(c.direction, c.speed, true));
    ASSERT_TRUE(port->WaitFor([](const auto& d) { return !d.empty(); }));
    // Compared exactly, so the expected value is divided in float too; a division in double could
    // differ in the last bits.
    EXPECT_EQ(port->Fractions().front(), float(c.pulse - 415) / float(2115)) << c.speed;
    EXPECT_EQ(port->Duties().front(), Count(c.pulse)) << c.speed;
  }
  ASSERT_FALSE(servo->Reset());
  struct Bad {
    AngleDirection direction;
    int64_t speed;
    int64_t timeout;
    qe::ErrorCode code;
  };
  // One bad argument per case. The largest 64-bit speed must give the too-fast code and not a
  // wrapped pulse.
  for (const auto& c : {Bad{1, 0, 0, 223005}, Bad{0, -3, 0, 223005}, Bad{0, 101, 0, 223004},
                        Bad{0, std::numeric_limits<int64_t>::max(), 0, 223004}, Bad{3, 50, 0, 223002},
                        Bad{0, 50, -1, 223007}}) {
    port->Clear();
    EXPECT_EQ(CodeOf(servo->RotateWithRelativeSpeedOverTime(c.direction, c.speed, c.timeout, false)).first, c.code);
    // The case with the negative time-out is left out here: its speed and direction are valid, so
    // the untimed synchronous call would rotate and not return.
    if (c.timeout == 0) {
      EXPECT_EQ(CodeOf(servo->RotateWithRelativeSpeed(c.direction, c.speed, false)).first, c.code);
    }
    EXPECT_TRUE(port->Duties().empty());
  }
}

TEST_F(RotateTest, TimedRotationEndsWithTheOutputOff) {
  // The synchronous call returns after the worker's switch-off, so the record can be read without
  // waiting.
  ASSERT_FALSE(servo->RotateByPulseOverTime(2000, 100, false));
  EXPECT_THAT(port->Duties(), ElementsAre(Count(2000), 0));
  EXPECT_EQ(servo->State(), StateIdle);
  port->Clear();
  ASSERT_FALSE(servo->RotateWithRelativeSpeedOverTime(1, 100, 50, false));
  EXPECT_THAT(port->Duties(), ElementsAre(Count(2529), 0));
}

TEST_F(RotateTest, TimeoutChecks) {
  EXPECT_EQ(CodeOf(servo->RotateByPulseOverTime(2000, -1, false)),
            std::make_pair(int64_t{223007}, std::string("timeout cannot be negative")));
  EXPECT_EQ(servo->State(), StateIdle);
  // A span that overflows 64 bits of nanoseconds is refused, whether the
  // wrapped product is negative or not.
  for (int64_t timeout : {int64_t{9223372036855}, int64_t{18446744073710}, std::numeric_limits<int64_t>::max()}) {
    // The builtin stores the wrapped product even when it overflows, where a plain signed
    // multiplication would be undefined. 9223372036855 ms wraps to a negative number,
    // 18446744073710 ms to 448384 ns and the largest value to -1000000 ns.
    int64_t wrapped = 0;
    (void)__builtin_mul_overflow(timeout, int64_t{1000000}, &wrapped);
    EXPECT_EQ(CodeOf(servo->RotateByPulseOverTime(2000, timeout, false)),
              std::make_pair(int64_t{223006},
                             "\nServodriveRotate::RotateByPulseOverTime()  non-positive interval for timeout [" +
                                 DurationText(std::chrono::nanoseconds(wrapped)) + "]"))
        << timeout;
    EXPECT_EQ(servo->State(), StateIdle);
  }
  // The product is 448384 more than 2^64, so it wraps to a small positive span that a test for
  // negative values would let through.
  EXPECT_EQ(DurationText(std::chrono::nanoseconds(18446744073710 * 1000000ULL)), "448.384µs");
  EXPECT_TRUE(port->Duties().empty());
  // A time-out of 0 is an untimed rotation.
  ASSERT_FALSE(servo->RotateByPulseOverTime(2000, 0, true));
  EXPECT_EQ(servo->State(), StateMoving);
  // Replaces the untimed rotation that is still running; Reset then has to end just this one.
  ASSERT_FALSE(servo->RotateWithRelativeSpeedOverTime(0, 10, 0, true));
  EXPECT_EQ(servo->State(), StateMoving);
  ASSERT_FALSE(servo->Reset());
  EXPECT_EQ(servo->State(), StateIdle);
}

TEST_F(RotateTest, ResetFromAnotherThreadEndsASynchronousRotation) {
  auto rotation = std::async(std::launch::async, [&] { return servo->RotateByPulse(1600, false); });
  // Without this wait Reset could run before the rotation has started and would then have nothing
  // to end.
  ASSERT_TRUE(port->WaitFor([](const auto& d) { return !d.empty(); }));
  EXPECT_NE(rotation.wait_for(0s), std::future_status::ready);
  ASSERT_FALSE(servo->Reset());
  ASSERT_EQ(rotation.wait_for(kBound), std::future_status::ready);
  // Being stopped from outside is not a failure: the blocked caller gets success.
  EXPECT_FALSE(rotation.get());
  EXPECT_EQ(servo->State(), StateIdle);
  EXPECT_THAT(port->Duties(), ElementsAre(Count(1600), 0, 0));  // the worker's switch-off, then Reset's
}

TEST_F(RotateTest, ANewRotationStopsTheRunningOne) {
  auto first = std::async(std::launch::async, [&] { return servo->RotateByPulse(1600, false); });
  ASSERT_TRUE(port->WaitFor([](const auto& d) { return !d.empty(); }));
  ASSERT_FALSE(servo->RotateByPulse(1000, true));
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(first.get());
  // The asynchronous call can return before its worker has written, so the third entry has to be
  // waited for.
  ASSERT_TRUE(port->WaitFor([](const auto& d) { return d.size() >= 3; }));
  EXPECT_THAT(port->Duties(), ElementsAre(Count(1600), 0, Count(1000)));
  EXPECT_EQ(servo->State(), StateMoving);
  EXPECT_FALSE(servo->Destructor());
  EXPECT_EQ(servo->State(), StateIdle);
  EXPECT_EQ(port->LastDuty(), 0);
}

TEST_F(RotateTest, StopRotateSwitchesOffWithoutEndingTheRotation) {
  ASSERT_FALSE(servo->RotateByPulse(1600, true));
  ASSERT_TRUE(port->WaitFor([](const auto& d) { return !d.empty(); }));
  ASSERT_FALSE(servo->StopRotate());
  EXPECT_EQ(port->LastDuty(), 0);
  // StopRotate only writes the output; the worker keeps waiting and the state stays moving until
  // Reset.
  EXPECT_EQ(servo->State(), StateMoving);
  ASSERT_FALSE(servo->Reset());
}

TEST(RotateLinkTest, LinkedBeforeItsBandsTheWritesFailInThePort) {
  auto servo = std::make_shared<ServodriveRotate>(std::make_shared<Executor>(base::BasicComponent::New(0)));
  auto port = std::make_shared<FakePWMPort>();
  servo->SetController(port);
  EXPECT_EQ(port->MinPulse(), -1);
  EXPECT_EQ(port->MaxPulse(), -1);
  servo->SetProperties(415, 1410, 1540, 2530);
  // With both limits at -1 the fraction has no effect. At 64 Hz the duty is -4.19, cut to -4, plus
  // 1 is -3, and the shift makes it -1, which the port refuses as below zero.
  EXPECT_EQ(CodeOf(servo->RotateByPulse(2000, false)).first, 212004);
  EXPECT_EQ(servo->State(), StateIdle);
  EXPECT_EQ(CodeOf(servo->LastError()).first, 212004);
  ASSERT_FALSE(servo->RotateByPulse(2000, true));  // the failure reaches nobody
}

// A custom range of one width makes the fraction 0 / 0, which the port refuses.
TEST(RotateCustomTest, RangeOfOneWidthIsRefusedByThePort) {
  auto servo = std::make_shared<ServodriveRotate>(std::make_shared<Executor>(base::BasicComponent::New(0)));
  servo->SetProperties(1000, 1000, 1000, 1000);
  auto port = std::make_shared<FakePWMPort>();
  servo->SetController(port);
  EXPECT_EQ(CodeOf(servo->TurnByPulse(1000)).first, 212013);
  // The port records a fraction before it checks it, so the refused one can be inspected. NaN
  // equals nothing, itself included, hence isnan.
  ASSERT_EQ(port->Fractions().size(), 1u);
  EXPECT_TRUE(std::isnan(port->Fractions()[0]));
  EXPECT_TRUE(port->Duties().empty());
}

TEST_F(RotateTest, FailedSwitchOffIsKeptButNotReported) {
  // One write may pass, so the pulse goes out and the switch-off after it is the write that fails.
  port->FailWrites(platform::Error::New("switch-off failed"), 1);
  ASSERT_FALSE(servo->RotateByPulseOverTime(2000, 10, false));
  EXPECT_EQ(servo->LastError().Message(), "switch-off failed");
  EXPECT_EQ(servo->State(), StateIdle);
  // A failed first write is the rotation's failure, and the switch-off is
  // still tried.
  port->FailWrites(platform::Error::New("bus down"), 0);
  // With no write let through, pulse and switch-off both fail, and the caller gets the error of
  // the pulse.
  EXPECT_EQ(servo->RotateByPulse(2000, false).Message(), "bus down");
  EXPECT_EQ(servo->LastError().Message(), "bus down");
}

// The panic log is written to the working directory: a fresh one per test.
class RotatePanicTest : public RotateTest {
 protected:
  ::qx_sdk::components::executor::testing::PanicLogDir panicLog_{"servodrive_rotate_test"};
};

TEST_F(RotatePanicTest, ExceptionInTheWorkerIsLogged) {
  // The exception rises through the worker's own call to the port, so the worker has to catch it;
  // one that left a thread's function would end the process.
  port->ThrowOnWrite("duty write threw");
  ASSERT_FALSE(servo->RotateByPulse(2000, true));
  // The asynchronous caller has its success; the worker's fault is in the log.
  ASSERT_FALSE(servo->Stop());
  EXPECT_EQ(servo->State(), StateIdle);
  std::stringstream log(panicLog_.Log());
  // Compares just the start of the log: the exception's text and the blank line after it.
  EXPECT_THAT(log.str(), ::testing::StartsWith("duty write threw \n\n "));
}

}  // namespace
}  // namespace qx_sdk::components::executor::servodrive_rotate
