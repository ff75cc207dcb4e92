// The demo choreographies on a virtual arm (no SDK call at all) and on the
// simulated bus through the real qxsdk.bin, where the PCA9685's outputs move.
#include "gripton_remote_control/demo/programs/programs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gripton_remote_control/app_context/test_support.h"
#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"

namespace gripton_remote_control::demo::programs {
namespace {

using namespace std::chrono_literals;
using app_context::context_types::GTServo;
using drivers::servodrive::ServoDriveConfig;
using drivers::testing::UsualServo;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace ac = app_context::testing;

constexpr AngularSpeed kSpeed = 50;

// Angles of boom, stick, body and claw.
struct Pose {
  int a, b, base, claw;
  bool operator==(const Pose&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Pose& p) {
  return os << "{A " << p.a << ", B " << p.b << ", Base " << p.base << ", Claw " << p.claw << "}";
}

class DemoTest : public drivers::testing::DriverTest {
 protected:
  void TearDown() override {
    SetWiringSource({});
    // The flags live for the process: leave every choreography "not running".
    StopAllDemos();
    DriverTest::TearDown();
  }

  // The settings of an arm of `servos` servos of `deviceType`, every servo
  // 0..180 starting at 90 unless `claw` says otherwise.
  void Configure(std::string_view deviceType, int servos, const ServoDriveConfig& claw = UsualServo(3, "claw")) {
    LoadConfig(deviceType);
    std::string text = drivers::testing::ConfText(deviceType, UsualServo(1, "arrow"));
    text = ac::Replace(text, "ServodriveCount = 5", "ServodriveCount = " + std::to_string(servos));
    text = ac::DropSection(text, "GTDeviceConfig.Claw");
    text += "[GTDeviceConfig.Claw]\nPin = 3\nDriverName = claw\nAcRange = 180\nMinAngle = 0\nMaxAngle = " +
            std::to_string(claw.MaxAngle.value) +
            "\nMinSpeed = 1\nMaxSpeed = 60\nMinStep = 1\nStartPosition = 90\nReversed = false\nCalibrateValue = 0\n"
            "IsCalibrate = false\n";
    ac::WriteFile(dir_ / "conf" / "conf.ini", text);
    auto err = app_context::GetContext().Init();
    ASSERT_FALSE(err) << err.Message();
  }

  // Drivers for every configured servo, handed to the demo arms.
  void MakeArm(std::string_view deviceType, int servos, const ServoDriveConfig& claw = UsualServo(3, "claw")) {
    Configure(deviceType, servos, claw);
    const std::pair<GTServo, models::rcm::config::ServoDriveConfig*> all[] = {
        {GTServo::ArrowA, &wiring_.ArrowA}, {GTServo::ArrowB, &wiring_.ArrowB},
        {GTServo::BaseSD, &wiring_.BaseSD}, {GTServo::Claw, &wiring_.Claw},
        {GTServo::ClawRotate, &wiring_.ClawRotate}, {GTServo::ClawUpDown, &wiring_.ClawUpDown}};
    for (int i = 0; i < servos; ++i) {
      auto ref = drivers::servodrive::ConfigOf(all[i].first);
      auto [d, err] = deviceType == "virtual"
                          ? drivers::servodrive::NewVirtualServoDrive(ref)
                          : drivers::servodrive::NewHardwareServoDrive(ref, {.Address = 0x40}, "mg996");
      ASSERT_FALSE(err) << err.Message();
      all[i].second->ServoDriver = d;
    }
    SetWiringSource([w = wiring_](const platform::Context&) { return w; });
  }

  Pose Now() const {
    return {wiring_.ArrowA.ServoDriver->GetCurrentAngle().value, wiring_.ArrowB.ServoDriver->GetCurrentAngle().value,
            wiring_.BaseSD.ServoDriver->GetCurrentAngle().value, wiring_.Claw.ServoDriver->GetCurrentAngle().value};
  }

  // Waits (bounded) until the arm shows `pose`, as the demo thread moves it.
  bool WaitForPose(const Pose& pose, std::chrono::seconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Now() == pose) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  static std::string Text(const platform::Error& err) { return err ? err.Message() : ""; }

  models::rcm::config::GriptonConfig wiring_;
};

TEST(ProgramFor, RoutesByServoCount) {
  struct Case {
    Demo demo;
    int servos;
    Program program;
  };
  const Case cases[] = {
      {Demo::Easy, 4, Program::Demo4_1},  {Demo::Hard, 4, Program::Demo4_2},  {Demo::Cycle, 4, Program::Demo4_3},
      {Demo::Easy, 5, Program::Demo5_1},  {Demo::Hard, 5, Program::Demo5_2},  {Demo::Cycle, 5, Program::Demo5_3},
      {Demo::Easy, 6, Program::Demo5_1},  {Demo::Hard, 6, Program::Demo5_2},  {Demo::Cycle, 6, Program::Demo5_3},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgramFor(c.demo, c.servos), c.program) << c.servos;
}

// Each choreography to its end on a virtual arm: the final pose, what its
// flag says afterwards, and not one SDK call (virtual servos count as idle).
TEST_F(DemoTest, PlaysToTheEndOnAVirtualArm) {
  struct Case {
    Program program;
    int servos;
    bool flagAfter;
  };
  const Case cases[] = {
      {Program::Demo4_1, 4, false}, {Program::Demo4_2, 4, true}, {Program::Demo5_1, 5, false},
      {Program::Demo5_2, 5, true},  {Program::Demo5_3, 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.program));
    MakeArm("virtual", c.servos);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Text(Action(c.program, platform::Context::Background(), kSpeed)), "");
    EXPECT_EQ(Now(), (Pose{103, 103, 90, 90}));
    EXPECT_EQ(StopRequested(c.program), c.flagAfter);
    StopAllDemos();
  }
  EXPECT_EQ(PluginChildren(), 0);
}

// A stop asked for while the arm is made is noticed at the first stop test:
// after the first move for the moving cubes, before any for the pyramid. The
// arm then stops and returns to its start position.
TEST_F(DemoTest, StopTakesEffectAtTheNextStopTest) {
  for (Program program : {Program::Demo4_1, Program::Demo4_2}) {
    SCOPED_TRACE(static_cast<int>(program));
    MakeArm("virtual", 4);
    SetWiringSource([w = wiring_](const platform::Context&) {
      StopAllDemos();
      return w;
    });
    EXPECT_EQ(Text(Action(program, platform::Context::Background(), kSpeed)), kStoppedText);
    EXPECT_EQ(Now(), (Pose{90, 90, 90, 90}));
    EXPECT_TRUE(StopRequested(program));
  }
}

// A move the servo refuses ends the choreography with the move's error and
// leaves the servos where that move left them.
TEST_F(DemoTest, FailedMoveEndsTheChoreography) {
  auto claw = UsualServo(3, "claw");
  claw.MaxAngle = 100;
  MakeArm("virtual", 4, claw);
  auto err = Action(Program::Demo4_1, platform::Context::Background(), kSpeed);
  EXPECT_EQ(Text(err),
            "ошибка движения [не удалось движение клешней при одновременном движении сервоприводов (абсолютный угол): "
            "не удалось движение к указанному углу: [Сервопривод (claw [-1])] значение целевого угла не прошло "
            "валидацию при повороте сервпопривода на заданный угол: [Сервопривод (claw [-1])] выход за рамки "
            "максимального значения угла поворота сервопривода: целевой угол[140°], максимальный угол[100°]]");
  EXPECT_EQ(Now(), (Pose{90, 50, 12, 90})) << "the first move's stick and body moved, the claw did not";
}

// The endless cycle: one pass leaves the stick 20° lower; a stop request ends
// it with the stopped text and the start positions; a second start while it
// plays is refused at once.
TEST_F(DemoTest, CycleRunsUntilStoppedAndRefusesASecondStart) {
  MakeArm("virtual", 4);
  auto cycle = std::async(std::launch::async,
                          [] { return Text(Action(Program::Demo4_3, platform::Context::Background(), kSpeed)); });
  // The pose that the end of a pass holds for 500 ms.
  ASSERT_TRUE(WaitForPose({90, 70, 90, 130}));
  EXPECT_EQ(Text(Action(Program::Demo4_3, platform::Context::Background(), kSpeed)), kAlreadyRunningText);
  StopAllDemos();
  ASSERT_EQ(cycle.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(cycle.get(), kStoppedText);
  EXPECT_EQ(Now(), (Pose{90, 90, 90, 90}));
}

// After a failed cycle its flag stays cleared: every new cycle is refused
// until a stop request.
TEST_F(DemoTest, FailedCycleRefusesUntilAStopRequest) {
  auto claw = UsualServo(3, "claw");
  claw.MaxAngle = 120;  // the cycle opens the claw to 130°
  MakeArm("virtual", 4, claw);
  EXPECT_THAT(Text(Action(Program::Demo4_3, platform::Context::Background(), kSpeed)),
              StartsWith("ошибка одновременного движения [не удалось движение клешней"));
  EXPECT_EQ(Text(Action(Program::Demo4_3, platform::Context::Background(), kSpeed)), kAlreadyRunningText);
  StopAllDemos();
  EXPECT_THAT(Text(Action(Program::Demo4_3, platform::Context::Background(), kSpeed)),
              StartsWith("ошибка одновременного движения ["));
}

// The request's context ends the waits of a playing cycle.
TEST_F(DemoTest, EndOfTheRequestEndsTheCycle) {
  MakeArm("virtual", 4);
  auto ctx = platform::WithCancel(platform::Context::Background());
  auto cycle = std::async(std::launch::async, [&] { return Text(Action(Program::Demo4_3, ctx, kSpeed)); });
  ASSERT_TRUE(WaitForPose({90, 70, 90, 130}));
  ctx.Cancel();
  ASSERT_EQ(cycle.wait_for(30s), std::future_status::ready);
  EXPECT_THAT(cycle.get(), HasSubstr("context canceled"));
}

TEST_F(DemoTest, ArmWithoutDriversFails) {
  Configure("virtual", 4);
  SetWiringSource([](const platform::Context&) { return models::rcm::config::GriptonConfig{}; });
  EXPECT_EQ(Text(Action(Program::Demo4_1, platform::Context::Background(), kSpeed)),
            "ошибка взятия объекта [ошибка инициализации гриптона [в конфигурации устройства нет драйверов "
            "сервоприводов]]");
}

// ---- on the simulated bus ----

// The PCA9685 counts of a mg996 at `angle` (as the SDK divides them).
uint16_t Counts(int angle) {
  const int64_t pulse = 350 + 10 * angle;
  const int64_t tickMax = int64_t{4096} * 2550 / (1000000 / 64);
  return static_cast<uint16_t>(pulse * tickMax / 2550);
}

class HardwareDemoTest : public DemoTest {
 protected:
  void MakeHardwareArm(int servos) {
    Configure("hardware", servos);
    bus_ = &AddArmBus();
    MakeArm("hardware", servos);
  }
  tests::sim::Pca9685& Chip() { return *static_cast<tests::sim::Pca9685*>(bus_->ChipAt(0x40)); }
  bool WaitForOutput(int output, int angle, std::chrono::milliseconds limit = 30s) {
    return Testbed().WaitForFrames([&](const auto&) { return Chip().ChannelAt(output).off == Counts(angle); }, limit);
  }
  tests::sim::Bus* bus_ = nullptr;
};

// The cycle drives the outputs (claw on 3, body on 0) through the real
// plugin, awaiting each move's end; a stop brings every output back to the
// start position.
TEST_F(HardwareDemoTest, CycleMovesTheOutputsAndStops) {
  MakeHardwareArm(4);
  if (HasFatalFailure()) return;
  auto cycle = std::async(std::launch::async,
                          [] { return Text(Action(Program::Demo4_3, platform::Context::Background(), kSpeed)); });
  ASSERT_TRUE(WaitForOutput(3, 130)) << "the claw opens to 130°";
  ASSERT_TRUE(WaitForOutput(0, 126)) << "the body turns by 36°";
  StopAllDemos();
  ASSERT_EQ(cycle.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(cycle.get(), kStoppedText);
  for (int output : {0, 1, 2, 3}) {
    EXPECT_EQ(Chip().ChannelAt(output), (tests::sim::Pca9685::Channel{0, Counts(90)})) << output;
  }
  EXPECT_EQ(Now(), (Pose{90, 90, 90, 90}));
}

// A move that outlasts the limit ends the wait with an error instead of
// holding the caller for ever.
TEST_F(HardwareDemoTest, WaitForAMoveIsBounded) {
  MakeHardwareArm(5);
  if (HasFatalFailure()) return;
  auto [arm, err] = GetGripton(platform::Context::Background());
  ASSERT_FALSE(err) << err.Message();
  arm->SetMoveTimeLimit(1s);
  // 80° at 5°/s takes 16 s.
  EXPECT_EQ(Text(arm->SimultaneousAction(80, 0, 0, 0, 0, 5)), "сервоприводы не завершили движение за 1 с");
  ASSERT_FALSE(arm->Stop());
  arm->SetMoveTimeLimit(kMoveTimeLimit);
  EXPECT_EQ(Text(arm->SimultaneousActionAbsolute(100, 0, 0, 0, 0, 60)), "");
  EXPECT_EQ(Chip().ChannelAt(1), (tests::sim::Pca9685::Channel{0, Counts(100)})) << "awaited to its end";
}

}  // namespace
}  // namespace gripton_remote_control::demo::programs
