// The servo driver: its checks and the virtual variant without any SDK call,
// the hardware variant on the real qxsdk.bin over the simulated bus.
#include "gripton_remote_control/drivers/servodrive/servodrive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"
#include "gripton_remote_control/drivers/sdk/client.h"
#include "qxsdk_client/launcher/descriptor_generation.h"

namespace gripton_remote_control::drivers::servodrive {
namespace {

using namespace std::chrono_literals;
using testing::DriverTest;
using testing::UsualServo;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The brackets hold the descriptor, which is -1 while there is no SDK component, so a disconnected
// hardware servo carries this same title.
constexpr const char* kVirtualTitle = "Сервопривод (arrow [-1])";

class ServoDriveTest : public DriverTest {
 protected:
  // LoadConfig has to run first, because ConfigOf then hands the constructor the settings it
  // loaded. A creation error is only recorded here, since a fatal assertion cannot be used in a
  // function that returns a value; callers therefore assert that the pointer is not null before
  // they use it.
  std::shared_ptr<ServoDrive> MakeVirtual(const ServoDriveConfig& c) {
    LoadConfig("virtual", c);
    auto [d, err] = NewVirtualServoDrive(ConfigOf(GTServo::ArrowA));
    EXPECT_FALSE(err) << err.Message();
    return d;
  }
  ServoDriveConfig Arrow() { return UsualServo(1, "arrow"); }
};

TEST_F(ServoDriveTest, CreationChecks) {
  struct Case {
    const char* name;
    std::function<void(ServoDriveConfig&)> change;
    const char* error;  // empty: created
  };
  // The usual arrow runs from 0 to 180 and starts at 90. The lower calibration bound is the
  // negated sum of minimum and start: minimum 0 gives -90 and minimum 10 gives -100, while the
  // upper bound is 90 in both cases. So with minimum 10 the rows accept -100 and -95 and refuse
  // -101, and with minimum 0 they refuse 91.
  const Case cases[] = {
      {"minimum below 0", [](auto& c) { c.MinAngle = -1; },
       "максимальное и минимальное значения углов не прошли валидацию при создании компонента сервопривода: имя "
       "сервопривода: arrow, Минимальный угол не может быть меньше 0. [Текущее значение -1°]"},
      {"minimum equal to maximum", [](auto& c) { c.MinAngle = 10; c.MaxAngle = 10; c.StartPosition = 10; },
       "максимальное и минимальное значения углов не прошли валидацию при создании компонента сервопривода: имя "
       "сервопривода: arrow, Минимальный угол не может быть больше максимального угла или равным ему. [Минимальный "
       "угол: 10°. Максимальный угол: 10°.]"},
      {"span over 200", [](auto& c) { c.MaxAngle = 201; },
       "максимальное и минимальное значения углов не прошли валидацию при создании компонента сервопривода: имя "
       "сервопривода: arrow, Максимальный угол не может быть больше 200. [Текущее значение 201°]"},
      {"calibration at the negated sum bound", [](auto& c) { c.MinAngle = 10; c.CalibrateValue = -100; }, ""},
      {"calibration -95 within -100..90", [](auto& c) { c.MinAngle = 10; c.CalibrateValue = -95; }, ""},
      {"calibration below the bound", [](auto& c) { c.MinAngle = 10; c.CalibrateValue = -101; },
       "калибровочное значение не прошло валидацию при создании компонента сервопривода: имя сервопривода: arrow, "
       "Некорректное калибровочное значение. Выход за рамки рабочей области сервопривода. Измените калибровочное "
       "значение или установите другое значения максимального и минимального углов. [Текущее калибровочное значение: "
       "-101°; Максимально допустимое значение для данного сервопривода: 90°; Минимальное допустимое значение для "
       "данного сервопривода: -100°]"},
      {"calibration above the bound", [](auto& c) { c.CalibrateValue = 91; },
       "калибровочное значение не прошло валидацию при создании компонента сервопривода: имя сервопривода: arrow, "
       "Некорректное калибровочное значение. Выход за рамки рабочей области сервопривода. Измените калибровочное "
       "значение или установите другое значения максимального и минимального углов. [Текущее калибровочное значение: "
       "91°; Максимально допустимое значение для данного сервопривода: 90°; Минимальное допустимое значение для "
       "данного сервопривода: -90°]"},
      {"step other than 1", [](auto& c) { c.MinStep = 2; },
       "минимальный шаг не прошёл валидацию при создании компонента сервопривода: имя сервопривода: arrow, "
       "Минимальный шаг сервопривода может быть только 1°. [Текущее значение 2°]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes a fresh copy, so one row's bad value does not carry over into the next.
    auto config = Arrow();
    c.change(config);
    LoadConfig("virtual", config);
    for (bool hardware : {false, true}) {
      // A hardware servo that passes the checks would start making components.
      if (hardware && *c.error == '\0') continue;
      // Both variants must refuse a bad configuration with exactly the same text. The hardware
      // call needs no simulated bus here, because only rows that are refused get this far.
      auto [d, err] = hardware ? NewHardwareServoDrive(ConfigOf(GTServo::ArrowA), {.Address = 0x40}, "mg996")
                               : NewVirtualServoDrive(ConfigOf(GTServo::ArrowA));
      if (*c.error == '\0') {
        EXPECT_FALSE(err) << err.Message();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->GetCurrentAngle(), Angle(90));
      } else {
        // A configuration that fails the checks yields no driver at all. A failure further on,
        // while the SDK components are made, returns the driver together with the error, as
        // ComponentThatCannotBeMade shows.
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(err.Message(), c.error);
      }
    }
  }
  EXPECT_EQ(PluginChildren(), 0) << "the checks come before any SDK call";
}

// The virtual servo: every operation with its texts; no SDK call at all.
TEST_F(ServoDriveTest, VirtualOperations) {
  struct Case {
    const char* name;
    std::function<void(ServoDriveConfig&)> change;
    std::function<platform::Error(ServoDrive&)> op;
    const char* error;
    // The angle expected after the operation; for a refused one it is the angle from before.
    int16_t position;
  };
  const std::string t = kVirtualTitle;
  // From 90, a turn by 10 ends at 100 and one by -90 at 0. A start at 170 plus 30 makes 200, over
  // the maximum of 180, and 90 - 81 = 9 lies below a minimum of 10. Direction 0 adds a step, 1
  // takes one away and 2 is refused. Speed 0 has a text of its own when the minimum is 0, while
  // with a minimum of 5 the text of the minimum check comes back.
  const Case cases[] = {
      {"turn by 10", {}, [](auto& d) { return d.Turn(10, 30); }, "", 100},
      {"turn by -90", {}, [](auto& d) { return d.Turn(-90, 30); }, "", 0},
      {"turn past the maximum", [](auto& c) { c.StartPosition = 170; }, [](auto& d) { return d.Turn(30, 30); },
       "[Сервопривод (arrow [-1])] значение целевого угла не прошло валидацию при повороте сервпопривода на заданный "
       "угол: [Сервопривод (arrow [-1])] выход за рамки максимального значения угла поворота сервопривода: целевой "
       "угол[200°], максимальный угол[180°]",
       170},
      {"turn below the minimum", [](auto& c) { c.MinAngle = 10; }, [](auto& d) { return d.Turn(-81, 30); },
       "[Сервопривод (arrow [-1])] значение целевого угла не прошло валидацию при повороте сервпопривода на заданный "
       "угол: [Сервопривод (arrow [-1])] выход за рамки минимального значения угла поворота сервопривода: целевой "
       "угол[9°], минимальный угол[10°]",
       90},
      {"speed 0 with minimum 0", [](auto& c) { c.MinSpeed = 0; }, [](auto& d) { return d.Turn(10, 0); },
       "значение скорости не прошло валидацию при повороте сервпопривода на заданный угол: [Сервопривод (arrow [-1])] "
       "Заданная скорость не может равняться 0 или быть отрицательной: заданная скорость[0°/sec]",
       90},
      {"speed 0 with minimum 5", [](auto& c) { c.MinSpeed = 5; }, [](auto& d) { return d.Turn(10, 0); },
       "значение скорости не прошло валидацию при повороте сервпопривода на заданный угол: [Сервопривод (arrow [-1])] "
       "заданная скорость меньше минимальной: заданная скорость [0°/sec], минимальная скорость[5°/sec]",
       90},
      {"speed over the maximum", {}, [](auto& d) { return d.RotateOnMinStep(0, 61); },
       "скорость не прошла валидацию при повороте на минимальный угол с заданной угловой скоростью: [Сервопривод "
       "(arrow [-1])] заданная скорость выше максимальной: заданная скорость [61°/sec], максимальная скорость[60°/sec]",
       90},
      {"step up", {}, [](auto& d) { return d.RotateOnMinStep(0, 30); }, "", 91},
      {"step down", {}, [](auto& d) { return d.RotateOnMinStep(1, 30); }, "", 89},
      {"step in direction 2", {}, [](auto& d) { return d.RotateOnMinStep(2, 30); },
       "Сервопривод (arrow [-1])  не определен тип полученного направления поворота [Negative] при повороте на "
       "минимальный угол с заданной угловой скоростью",
       90},
      {"start position after a turn", {},
       [](auto& d) {
         (void)d.Turn(20, 30);
         // The turn before this moves the servo to 110; without it the expected 90 would hold even
         // if StartPosition did nothing.
         return d.StartPosition();
       },
       "", 90},
      {"stop, current position, connect, disconnect", {},
       [](auto& d) {
         // All four operations run, from left to right, while the braced list is built, before the
         // loop looks at the first result. The loop then returns the first error among them.
         for (auto e : {d.Stop(), d.CurrentPosition(), d.Connect(), d.Disconnect()}) {
           if (e) return e;
         }
         return platform::Error();
       },
       "", 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Arrow();
    // Rows given {} hold an empty std::function, and calling one would throw
    // std::bad_function_call.
    if (c.change) c.change(config);
    auto d = MakeVirtual(config);
    ASSERT_NE(d, nullptr);
    auto err = c.op(*d);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(d->GetCurrentAngle(), Angle(c.position));
    EXPECT_TRUE(d->GetState()) << "a virtual servo stays on";
    EXPECT_EQ(d->GetDescriptor(), -1);
    EXPECT_EQ(d->String(), t);
  }
  EXPECT_EQ(PluginChildren(), 0);
}

TEST_F(ServoDriveTest, CalibrateStoresTheOffsetInTheSettingsFile) {
  auto d = MakeVirtual(Arrow());
  ASSERT_NE(d, nullptr);
  ASSERT_FALSE(d->Turn(10, 30));
  // The servo stands at 100, which is 10 above its start of 90. Calibrating stores that difference
  // as the offset and counts the present place as 90 again.
  ASSERT_FALSE(d->Calibrate());
  EXPECT_EQ(d->GetCurrentAngle(), Angle(90));
  EXPECT_EQ(app_context::GetContext().GetDeviceConfig().ArrowA.CalibrateValue, Angle(10));
  // In force at once, so the next stop holds the calibrated start ...
  EXPECT_TRUE(app_context::GetContext().GetDeviceConfig().ArrowA.IsCalibrate);
  // ... and after a restart: what the next start reads.
  ASSERT_FALSE(app_context::GetContext().Init());
  EXPECT_EQ(app_context::GetContext().GetDeviceConfig().ArrowA.CalibrateValue, Angle(10));
  EXPECT_TRUE(app_context::GetContext().GetDeviceConfig().ArrowA.IsCalibrate);

  // With the value in use, a further calibration adds to it.
  ASSERT_FALSE(d->Turn(-30, 30));
  // The turn by -30 went from 90 to 60, so -30 is added to the stored 10 and gives -20. The driver
  // is the one made before Init, and its result still lands in the reloaded settings.
  ASSERT_FALSE(d->Calibrate());
  EXPECT_EQ(app_context::GetContext().GetDeviceConfig().ArrowA.CalibrateValue, Angle(-20));
}

// A sum the next start would reject is refused, and nothing changes.
TEST_F(ServoDriveTest, CalibrateRefusesASumOutsideTheBounds) {
  auto config = Arrow();
  config.CalibrateValue = 85;
  config.IsCalibrate = true;
  auto d = MakeVirtual(config);
  ASSERT_NE(d, nullptr);
  // Read after creation, so the comparison below covers only what Turn and Calibrate might write.
  const std::string before = ReadConf();
  ASSERT_FALSE(d->Turn(10, 30));
  // The turn to 100 would add 10 to the 85 in use, and 95 is above the upper bound of 90. The
  // refusal must leave the angle at 100, the stored value at 85 and the file as it was.
  auto err = d->Calibrate();
  EXPECT_EQ(err.Message(),
            "калибровочное значение не прошло валидацию: имя сервопривода: arrow, Некорректное калибровочное значение. "
            "Выход за рамки рабочей области сервопривода. Измените калибровочное значение или установите другое "
            "значения максимального и минимального углов. [Текущее калибровочное значение: 95°; Максимально "
            "допустимое значение для данного сервопривода: 90°; Минимальное допустимое значение для данного "
            "сервопривода: -90°]");
  EXPECT_EQ(d->GetCurrentAngle(), Angle(100));
  EXPECT_EQ(app_context::GetContext().GetDeviceConfig().ArrowA.CalibrateValue, Angle(85));
  EXPECT_EQ(ReadConf(), before);
  // Within the bounds it is taken.
  ASSERT_FALSE(d->Turn(-10, 30));
  ASSERT_FALSE(d->Turn(5, 30));
  // From 100 the two turns lead to 90 and then 95, so 5 is added to 85. The sum of 90 is exactly
  // the upper bound, which is still allowed.
  ASSERT_FALSE(d->Calibrate());
  EXPECT_EQ(app_context::GetContext().GetDeviceConfig().ArrowA.CalibrateValue, Angle(90));
}

// A virtual step takes the step period a hardware servo's step takes (MinStep
// at the given speed), so a held rotation reaches its end no faster than a
// real arm. Only the lower bound is checked: a loaded machine is slower.
TEST_F(ServoDriveTest, VirtualStepsArePacedLikeHardware) {
  auto config = Arrow();
  // The period is the step divided by the speed, cut to whole milliseconds: 1° at 30°/s takes 33.3
  // ms and gives 33, and 2° at 40°/s gives 50.
  EXPECT_EQ(virtualStepPeriod(config, AngularSpeed(30)), std::chrono::milliseconds(33));
  config.MinStep = 2;
  EXPECT_EQ(virtualStepPeriod(config, AngularSpeed(40)), std::chrono::milliseconds(50));
  // Built from a fresh configuration, because `config` now has a step of 2, which creation
  // refuses.
  auto d = MakeVirtual(Arrow());
  ASSERT_NE(d, nullptr);
  const auto started = std::chrono::steady_clock::now();
  // Ten steps of 33 ms give the 330 ms checked below, and ten steps of 1° lead from 90 to 100.
  for (int n = 0; n < 10; ++n) ASSERT_FALSE(d->RotateOnMinStep(0, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(330));
  EXPECT_EQ(d->GetCurrentAngle(), Angle(100));
}

// Turns and steps from several threads at once: every successful move counts.
TEST_F(ServoDriveTest, ConcurrentMovesAllCount) {
  auto d = MakeVirtual(Arrow());
  ASSERT_NE(d, nullptr);
  // Virtual steps are paced (16 ms each at 60°/s).
  constexpr int kThreads = 4, kMoves = 100;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kMoves; ++n) {
        // Each thread goes up by 1 and then down by 1, fifty times over, so its own sum is 0 and
        // the end must be 90. With four threads the angle stays between 90 and 94, far from the
        // limits, so no move may be refused. A lost update would show as another final angle.
        if (i % 2 == 0) EXPECT_FALSE(d->RotateOnMinStep(n % 2, 60));
        else EXPECT_FALSE(d->Turn(n % 2 == 0 ? 1 : -1, 30));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(d->GetCurrentAngle(), Angle(90));
}

// ---- the hardware servo on the simulated bus ----

// The PCA9685 counts of a mg996 pulse (350 µs + 10 µs per degree) with the
// SDK's PCA9685 at 64 Hz, divided in the order the SDK's servo divides.
uint16_t Counts(int angle) {
  const int64_t pulse = 350 + 10 * angle;
  // The division by the 15625 µs period comes first and cuts 668.47 to 668, so the order matters.
  // At 89° the pulse is 1240 µs, and 1240 * 668 / 2550 gives 324, whereas 1240 * 4096 / 15625
  // would give 325 and miss the SDK's value by one count.
  const int64_t tickMax = int64_t{4096} * 2550 / (1000000 / 64);
  return static_cast<uint16_t>(pulse * tickMax / 2550);
}

class HardwareServoTest : public ServoDriveTest {
 protected:
  std::shared_ptr<ServoDrive> MakeHardware(const ServoDriveConfig& c) {
    LoadConfig("hardware", c);
    // The bus has to be there before the servo is made, because creation already drives the output
    // to the start position.
    bus_ = &AddArmBus();
    auto [d, err] = NewHardwareServoDrive(ConfigOf(GTServo::ArrowA), {.Address = 0x40}, "mg996");
    EXPECT_FALSE(err) << err.Message();
    return d;
  }
  // Usable only after MakeHardware, which sets bus_. The cast is not checked at run time, so
  // address 0x40 must hold the PWM chip.
  tests::sim::Pca9685& Chip() { return *static_cast<tests::sim::Pca9685*>(bus_->ChipAt(0x40)); }
  // Waits until output 1 shows `counts` (the SDK moves on threads of its own).
  bool WaitForOutput1(uint16_t counts) {
    return Testbed().WaitForFrames([&](const auto&) { return Chip().ChannelAt(1).off == counts; }, 10s);
  }

  // Points to the bus AddArmBus returned and does not own it. A test that calls AddArmBus directly
  // leaves this null and must not use Chip().
  tests::sim::Bus* bus_ = nullptr;
};

TEST_F(HardwareServoTest, CreationDrivesToTheStartPosition) {
  auto config = Arrow();
  config.CalibrateValue = -5;
  config.IsCalibrate = true;
  auto d = MakeHardware(config);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->GetState());
  EXPECT_GE(d->GetDescriptor(), 0);
  EXPECT_EQ(d->String(), "Сервопривод (arrow [" + std::to_string(d->GetDescriptor()) + "])");
  EXPECT_EQ(d->GetCurrentAngle(), Angle(90));
  // The reported angle leaves the offset out while the pulse includes it: 90 with a calibration of
  // -5 is driven as 85.
  EXPECT_EQ(Chip().ChannelAt(1), (tests::sim::Pca9685::Channel{0, Counts(85)})) << "the calibrated start";
}

// The register bytes of a step, a turn and a stop on output 1 (LED1 at 0x0A).
TEST_F(HardwareServoTest, StepTurnAndStopRegisterBytes) {
  auto d = MakeHardware(Arrow());
  ASSERT_NE(d, nullptr);
  // Drops the writes made during creation, so that PwmWrites shows only those of the step.
  Testbed().ClearFrames();
  ASSERT_FALSE(d->RotateOnMinStep(0, 60));
  EXPECT_EQ(d->GetCurrentAngle(), Angle(91));
  EXPECT_EQ(Chip().ChannelAt(1), (tests::sim::Pca9685::Channel{0, Counts(91)}));
  const auto steps = PwmWrites();
  // Calling back() on an empty vector is undefined, so the test has to end here if nothing was
  // written.
  ASSERT_FALSE(steps.empty());
  // The register address is followed by the on count and the off count, each with its low byte
  // first. 91° is 330 counts, or 0x14A, so the expected write is [0A 00 00 4A 01]. Only the last
  // write is compared, so intermediate pulses are allowed.
  EXPECT_EQ(steps.back(), fmt::format("[0A 00 00 {:02X} {:02X}]", Counts(91) & 0xFF, Counts(91) >> 8));

  Testbed().ClearFrames();
  ASSERT_FALSE(d->Turn(-11, 60));
  EXPECT_EQ(d->GetCurrentAngle(), Angle(80));
  // Turn already reports the target angle when it returns, but the output may still be on its way,
  // so the pulse has to be waited for. The step above is checked without waiting.
  ASSERT_TRUE(WaitForOutput1(Counts(80)));
  EXPECT_EQ(PwmWrites().back(), fmt::format("[0A 00 00 {:02X} {:02X}]", Counts(80) & 0xFF, Counts(80) >> 8));

  // Cleared only after the turn has arrived, so that its writes do not count against the single
  // one expected from Stop.
  Testbed().ClearFrames();
  ASSERT_FALSE(d->Stop());
  EXPECT_THAT(PwmWrites(), ::testing::ElementsAre("[0A 00 00 00 00]")) << "output 1 switched off, nothing else";
  EXPECT_EQ(Chip().ChannelAt(1), tests::sim::Pca9685::Channel{});
  ASSERT_FALSE(d->CurrentPosition());
  EXPECT_EQ(Chip().ChannelAt(1), (tests::sim::Pca9685::Channel{0, Counts(80)})) << "back at the remembered position";
}

// A turn never lets the joint go limp: a turn by 0° writes nothing and keeps
// the output at its position, and a turn starts from the held pulse, never
// from 0.
TEST_F(HardwareServoTest, TurnsKeepTheOutputDriven) {
  auto d = MakeHardware(Arrow());
  ASSERT_NE(d, nullptr);
  Testbed().ClearFrames();
  ASSERT_FALSE(d->Turn(0, 60));
  EXPECT_EQ(d->GetCurrentAngle(), Angle(90));
  EXPECT_THAT(PwmWrites(), ::testing::IsEmpty());
  EXPECT_EQ(Chip().ChannelAt(1), (tests::sim::Pca9685::Channel{0, Counts(90)}));

  ASSERT_FALSE(d->Turn(5, 60));
  ASSERT_TRUE(WaitForOutput1(Counts(95)));
  // The frames were last cleared before the turn by 0°, so this covers both turns. The string is
  // the write with which Stop switches the output off.
  EXPECT_THAT(PwmWrites(), ::testing::Not(::testing::Contains("[0A 00 00 00 00]"))) << "switched off on the way";
}

// A turn the SDK refuses leaves the position where it was.
TEST_F(HardwareServoTest, FailedTurnKeepsThePosition) {
  auto config = Arrow();
  config.CalibrateValue = 50;  // the SDK's servo stands at 140° of its 220°
  config.IsCalibrate = true;
  auto d = MakeHardware(config);
  ASSERT_NE(d, nullptr);
  // The driver's own check passes, since 90 + 85 = 175 is within 180. For the SDK the target is
  // 140 + 85 = 225, beyond its 220, so the refusal comes from there, and the driver must not take
  // over the new angle before the SDK has accepted the turn.
  auto err = d->Turn(85, 60);
  EXPECT_THAT(err.Message(),
              StartsWith("не удалось осуществить поворот сервопривода на заданный угол 85° с заданной скоростью "
                         "60°/sec: errorCode:"));
  EXPECT_EQ(d->GetCurrentAngle(), Angle(90));
}

TEST_F(HardwareServoTest, DisconnectAndConnect) {
  auto d = MakeHardware(Arrow());
  ASSERT_NE(d, nullptr);
  ASSERT_FALSE(d->Turn(10, 60));
  ASSERT_TRUE(WaitForOutput1(Counts(100)));
  const int64_t old = d->GetDescriptor();
  EXPECT_FALSE(d->Connect()) << "connected already: nothing happens";
  EXPECT_EQ(d->GetDescriptor(), old);

  ASSERT_FALSE(d->Disconnect());
  EXPECT_FALSE(d->GetState());
  EXPECT_EQ(d->GetDescriptor(), -1);
  EXPECT_FALSE(d->Disconnect()) << "disconnected already: nothing happens";
  // Nothing moves, and the callers hear so.
  EXPECT_EQ(d->Turn(10, 60).Message(), "[Сервопривод (arrow [-1])] сервопривод не подключен");
  EXPECT_EQ(d->StartPosition().Message(), "[Сервопривод (arrow [-1])] сервопривод не подключен");
  // The angle has to outlive the disconnect, because Connect drives the new component back to it.
  EXPECT_EQ(d->GetCurrentAngle(), Angle(100));
  EXPECT_THAT(d->Stop().Message(), StartsWith("[Сервопривод (arrow [-1])] не удалось прекратить поворот сервоприводом "));
  EXPECT_THAT(d->RotateOnMinStep(0, 30).Message(),
              StartsWith("Сервопривод (arrow [-1]) не удалось выполнить поворот на минимальный шаг сервоприводом "));
  EXPECT_EQ(d->GetCurrentAngle(), Angle(100)) << "a failed step keeps the position";

  // Clears the simulated chip, so the pulse found after Connect must have been written by Connect.
  Chip().Reset();
  ASSERT_FALSE(d->Connect());
  EXPECT_TRUE(d->GetState());
  EXPECT_GE(d->GetDescriptor(), 0);
  EXPECT_NE(d->GetDescriptor(), old);
  EXPECT_EQ(Chip().ChannelAt(1), (tests::sim::Pca9685::Channel{0, Counts(100)})) << "back at its position";

  // Made anew for a servo that stays off: the output the old components left
  // driven goes off, and no pulse reaches it on the way.
  ASSERT_FALSE(d->Disconnect());
  Testbed().ClearFrames();
  ASSERT_FALSE(d->Connect(/*holdPosition=*/false));
  std::vector<std::string> output1;
  // Other registers may be written while the components are made; only writes that begin at LED1
  // say anything about this output.
  for (const auto& w : PwmWrites()) {
    if (w.starts_with("[0A")) output1.push_back(w);
  }
  EXPECT_THAT(output1, ::testing::ElementsAre("[0A 00 00 00 00]"));
  EXPECT_EQ(Chip().ChannelAt(1), tests::sim::Pca9685::Channel{});
  EXPECT_EQ(d->GetCurrentAngle(), Angle(100)) << "the position is still known";
}

// After a real plugin reset the old descriptors are refused with 110001; a
// disconnect and connect make the components on the new plugin, whose SDK the
// adapter driver initialises first.
TEST_F(HardwareServoTest, RecoversAcrossAPluginReset) {
  auto d = MakeHardware(Arrow());
  ASSERT_NE(d, nullptr);
  const int64_t old = d->GetDescriptor();
  ResetClient();
  EXPECT_THAT(d->Stop().Message(), HasSubstr("errorCode:110001 - errorText:ComponentRegisterNotDefined"));
  EXPECT_THAT(d->Turn(5, 60).Message(), HasSubstr("errorCode:110001"));
  EXPECT_EQ(d->GetCurrentAngle(), Angle(90));

  Chip().Reset();
  // Connect does nothing on a driver that believes it is connected, and the reset did not tell the
  // driver otherwise. The disconnect has to come first and must succeed although the old
  // descriptors are no longer accepted.
  ASSERT_FALSE(d->Disconnect());
  ASSERT_FALSE(d->Connect());
  EXPECT_GT(qxsdk_client::launcher::DescriptorGeneration(d->GetDescriptor()),
            qxsdk_client::launcher::DescriptorGeneration(old));
  EXPECT_EQ(Chip().ChannelAt(1), (tests::sim::Pca9685::Channel{0, Counts(90)}));
  // A step proves that the new component can be moved, not only that it was made: 90 goes down to
  // 89, which is 324 counts.
  ASSERT_FALSE(d->RotateOnMinStep(1, 60));
  EXPECT_EQ(Chip().ChannelAt(1), (tests::sim::Pca9685::Channel{0, Counts(89)}));
}

TEST_F(HardwareServoTest, ComponentThatCannotBeMade) {
  LoadConfig("hardware", Arrow());
  AddArmBus();
  auto [d, err] = NewHardwareServoDrive(ConfigOf(GTServo::ArrowA), {.Address = 0x40}, "no_such_model");
  ASSERT_NE(d, nullptr) << "the driver comes back with the error";
  EXPECT_THAT(err.Message(), StartsWith("не удалось создать компонент сервопривода: errorCode:"));
  EXPECT_FALSE(d->GetState());

  auto config = Arrow();
  // The PCA9685 has outputs 0 to 15, so 16 cannot be attached. The model is valid this time, so
  // the failure comes at the later stage and has a different text.
  config.Pin = 16;
  LoadConfig("hardware", config);
  // The settings were loaded again just before, so ConfigOf now gives the bad pin. The assignment
  // also lets go of the first driver.
  std::tie(d, err) = NewHardwareServoDrive(ConfigOf(GTServo::ArrowA), {.Address = 0x40}, "mg996");
  ASSERT_NE(d, nullptr);
  EXPECT_THAT(err.Message(), StartsWith("не удалось подключить сервопривод к ШИМ контроллеру при создании компонента "
                                        "сервопривода: errorCode:"));
  EXPECT_EQ(d->GetDescriptor(), -1);
}

}  // namespace
}  // namespace gripton_remote_control::drivers::servodrive
