// The whole device layer of a virtual arm of 4, 5 and 6 servos, with the
// connection checker's adapters and the current sensor scripted by the test,
// which also plays the manager's clocks.
#include "gripton_remote_control/models/rcm/device/workers/device_workers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"
#include "gripton_remote_control/drivers/led/light_measurement/light_measurement.h"
#include "gripton_remote_control/drivers/servodrive/servodrive.h"
#include "gripton_remote_control/models/rcm/device/feedback/manual_clock_testing.h"
#include "gripton_remote_control/models/rcm/device/servodrive_dispatcher/servodrive_dispatcher.h"

namespace gripton_remote_control::models::rcm::device::workers {
namespace {

using namespace std::chrono_literals;
namespace cmd = types::servodrive_command;
namespace ev = types::event;
namespace cc = executor::connection_checker;
namespace lm = drivers::led::light_measurement;
using app_context::context_types::BlockAction;
using app_context::context_types::BlockActionType;
using app_context::context_types::GTServo;
using platform::Chan;
using platform::ChanStatus;
using types::Feedback;

// Only bounds the failure of a test; a passing run never waits this long.
constexpr auto kFail = 30s;

// An adapter that is plugged in or not, as the test says.
class FakeAdapter final : public cc::AdapterPort {
 public:
  explicit FakeAdapter(std::shared_ptr<std::atomic<bool>> present) : present_(std::move(present)) {}
  std::pair<bool, int64_t> CheckConnection() override { return {present_->load(), 0}; }
  platform::Error Open(uint8_t) override { return {}; }
  platform::Error Close(uint8_t) override { return {}; }
  platform::Error Reboot() override { return {}; }

 private:
  std::shared_ptr<std::atomic<bool>> present_;
};

// The INA219 as the sensor executor sees it: a current set by the test; the
// connection words it receives are kept in order.
struct SensorState {
  std::mutex mu;
  std::condition_variable changed;
  float current = 0.5f;
  bool holdConnect = false;
  std::vector<std::string> calls;

  void HoldConnect(bool hold) {
    std::lock_guard lk(mu);
    holdConnect = hold;
    changed.notify_all();
  }
  bool AwaitCalls(size_t n) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, kFail, [&] { return calls.size() >= n; });
  }

  bool AwaitLastCall(const std::string& call) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, kFail, [&] { return !calls.empty() && calls.back() == call; });
  }
};

class FakeSensor final : public executor::sensor::SensorPort {
 public:
  explicit FakeSensor(std::shared_ptr<SensorState> s) : s_(std::move(s)) {}
  std::pair<executor::sensor::Ampere, platform::Error> Current() override {
    std::lock_guard lk(s_->mu);
    return {executor::sensor::Ampere(s_->current), {}};
  }
  std::pair<executor::sensor::Volt, platform::Error> Voltage() override { return {executor::sensor::Volt(5.0f), {}}; }
  platform::Error Connect() override {
    {
      // A connection the test holds up stays in progress until it lets go.
      std::unique_lock lk(s_->mu);
      s_->changed.wait_for(lk, kFail, [&] { return !s_->holdConnect; });
    }
    return note("Connect");
  }
  platform::Error Disconnect() override { return note("Disconnect"); }
  int64_t GetDescriptor() const override { return 7; }

 private:
  platform::Error note(std::string call) {
    std::lock_guard lk(s_->mu);
    s_->calls.push_back(std::move(call));
    s_->changed.notify_all();
    return {};
  }
  std::shared_ptr<SensorState> s_;
};

struct Slot {
  config::ServoDriveConfig config::GriptonConfig::*member;
  GTServo servo;
  std::unique_ptr<DeviceComponentWorkers> GriptonDevice::*workers;
};
const Slot kSlots[] = {
    {&config::GriptonConfig::BaseSD, GTServo::BaseSD, &GriptonDevice::BaseSD},
    {&config::GriptonConfig::ArrowA, GTServo::ArrowA, &GriptonDevice::ArrowA},
    {&config::GriptonConfig::ArrowB, GTServo::ArrowB, &GriptonDevice::ArrowB},
    {&config::GriptonConfig::Claw, GTServo::Claw, &GriptonDevice::Claw},
    {&config::GriptonConfig::ClawRotate, GTServo::ClawRotate, &GriptonDevice::ClawRotate},
    {&config::GriptonConfig::ClawUpDown, GTServo::ClawUpDown, &GriptonDevice::ClawUpDown},
};

types::ServiceMessage Register(Chan<types::SharedFeedback> client) {
  types::ServiceMessage m;
  m.Body.SessionToken = "writer";
  m.Body.Client = std::move(client);
  return m;
}

types::ServodriveCommand Command(std::string_view type, uint8_t speed = 50) {
  types::ServodriveCommand c;
  c.SessionToken = "writer";
  c.CommandType = std::string(type);
  c.SpeedPercent = speed;
  return c;
}

class DeviceWorkersTest : public drivers::testing::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    LoadConfig("virtual");
  }

  // Builds the workers of an arm of `count` servos and registers one writer
  // with every servo, the LED and the system events.
  void Build(int64_t count) {
    for (size_t i = 0; i < std::size(kSlots); ++i) {
      auto& s = wiring.*kSlots[i].member;
      s = {};
      s.Token = "servo-" + std::to_string(i);
      s.Name = std::string(app_context::context_types::ServoSectionName(kSlots[i].servo));
      s.MinAngle = 0;
      s.MaxAngle = 180;
      s.StartPosition = 90;
      s.MaxSpeed = 60;
      auto [driver, err] = drivers::servodrive::NewVirtualServoDrive(drivers::servodrive::ConfigOf(kSlots[i].servo));
      ASSERT_FALSE(err);
      s.ServoDriver = driver;
    }
    wiring.CurrentSensor.Token = "sensor";
    wiring.CurrentSensor.PossibleCurrent = 2.0f;
    wiring.CurrentSensor.TimerServodriveEmergencyShutdown = 3s;
    wiring.CurrentSensor.TimerNormalizeServodrive = 5s;
    wiring.LED.Token = "led";

    DeviceWorkersOptions o;
    o.Blocks = &blocks;
    o.Clock = &clock;
    o.Limiter = &limiter;
    o.ServodriveCount = count;
    o.DeviceType = "hardware";
    o.NewCheckerDriver = [p = present] {
      return std::make_unique<cc::Driver>(std::make_unique<FakeAdapter>(p),
                                          std::make_unique<FakeAdapter>(std::make_shared<std::atomic<bool>>(false)));
    };
    o.NewSensorPort = [s = sensor](const config::SensorConfig&) { return std::make_unique<FakeSensor>(s); };
    auto [d, err] = DeviceWorkersFactory(o).BuildDeviceWorkers(wiring);
    ASSERT_FALSE(err) << err.Message();
    device = std::move(d);

    for (size_t i = 0; i < std::size(kSlots); ++i) {
      const bool present = i < static_cast<size_t>(count);
      const auto& s = wiring.*kSlots[i].member;
      EXPECT_EQ(!s.DispatcherChan.IsNil(), present) << s.Name;
      EXPECT_EQ(!s.ServiceMessage.IsNil(), present) << s.Name;
      EXPECT_EQ((*device.*kSlots[i].workers) != nullptr, present) << s.Name;
      if (!present) continue;
      servos.push_back(&s);
      writers.emplace_back(1024);
      ASSERT_EQ(s.ServiceMessage.SendFor(Register(writers.back()), kFail), ChanStatus::kOk);
    }
    ASSERT_EQ(wiring.LED.ServiceMessage.SendFor(Register(ledWriter), kFail), ChanStatus::kOk);
    ASSERT_EQ(wiring.SystemFeedback.ServiceMessage.SendFor(Register(systemWriter), kFail), ChanStatus::kOk);
  }

  void TearDown() override {
    device.reset();  // every task stops and is joined here
    DriverTest::TearDown();
  }

  void ToServo(size_t i, types::ServodriveCommand c) {
    ASSERT_EQ(servos[i]->DispatcherChan.SendFor(std::move(c), kFail), ChanStatus::kOk);
  }
  // The first record of writer `i` that `match` accepts; others are skipped.
  template <class F>
  Feedback Await(Chan<types::SharedFeedback>& writer, F match, const char* what) {
    for (int n = 0; n < 5000; ++n) {
      auto got = writer.RecvFor(kFail);
      if (!got.ok()) break;
      if (match(**got)) return **got;
    }
    ADD_FAILURE() << "no record: " << what;
    return {};
  }
  Feedback AwaitEvent(Chan<types::SharedFeedback>& writer, std::string_view event) {
    return Await(writer, [&](const Feedback& f) { return f.Event == event; }, std::string(event).c_str());
  }
  void ToSensor(std::string_view type) {
    ASSERT_EQ(wiring.CurrentSensor.Dispatcher.SendFor(types::SensorCommand{std::string(type)}, kFail), ChanStatus::kOk);
  }

  config::GriptonConfig wiring;
  BlockAction blocks;
  feedback::testing::ManualClock clock;
  servodrive_dispatcher::ServodriveDispatcher limiter{0};
  std::shared_ptr<std::atomic<bool>> present = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<SensorState> sensor = std::make_shared<SensorState>();
  std::vector<const config::ServoDriveConfig*> servos;
  std::vector<Chan<types::SharedFeedback>> writers;
  Chan<types::SharedFeedback> ledWriter{1024};
  Chan<types::SharedFeedback> systemWriter{1024};
  std::unique_ptr<GriptonDevice> device;
};

// Commands move every servo of the arm; each servo's writer hears its own
// servo, and the LED follows through the servo watcher.
TEST_F(DeviceWorkersTest, FourFiveAndSixServosMoveAndReport) {
  for (int64_t count : {4, 5, 6}) {
    SCOPED_TRACE(count);
    Build(count);
    ASSERT_EQ(servos.size(), static_cast<size_t>(count));
    for (size_t i = 0; i < servos.size(); ++i) {
      ToServo(i, Command(cmd::MIN_STEP));
      auto f = AwaitEvent(writers[i], ev::ROTATE);
      EXPECT_EQ(f.ServoDriveToken, servos[i]->Token);
      EXPECT_EQ(f.Angle, 91);
      EXPECT_EQ(servos[i]->ServoDriver->GetCurrentAngle(), drivers::servodrive::Angle(91));
      ToServo(i, Command(cmd::STOP));
      EXPECT_EQ(AwaitEvent(writers[i], ev::STOP).Angle, 91);
    }
    auto led = Await(
        ledWriter, [](const Feedback& f) { return f.LedCommand.LEDCommandType == "FLASHING"; }, "LED flashing");
    EXPECT_EQ(led.LedCommand.LEDColor, lm::Blue);
    EXPECT_EQ(device->GetI2CModel(), "");
    device.reset();
    servos.clear();
    writers.clear();
    ledWriter = Chan<types::SharedFeedback>(1024);
    systemWriter = Chan<types::SharedFeedback>(1024);
  }
}

// An over-current switches every servo off, rotating or not, and servo
// commands stay blocked for TimerNormalizeServodrive.
TEST_F(DeviceWorkersTest, OverCurrentStopsEveryServoAndBlocksForAWhile) {
  Build(5);
  // The first reading finds the power unit on; a rotation runs meanwhile.
  ToSensor(types::sensor_command::READ_CURRENT);
  ToServo(0, Command(cmd::ROTATE, 1));
  {
    std::lock_guard lk(sensor->mu);
    sensor->current = 5.0f;
  }
  // One reading: a second one, taken in by the watcher only after the
  // countdown ran out, would rightly stop again and move the end of the block.
  ToSensor(types::sensor_command::READ_CURRENT);
  EXPECT_EQ(AwaitEvent(systemWriter, ev::CURRENT_TIMER_START).CurrentTimer, 3s);
  for (int left = 2; left >= 0; --left) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(1s);
    EXPECT_EQ(AwaitEvent(systemWriter, ev::CURRENT_TIMER_TICK).CurrentTimer.count(), left);
  }
  AwaitEvent(systemWriter, ev::SERVODRIVE_EMERGENCY_SHUTDOWN);
  for (size_t i = 0; i < servos.size(); ++i) {
    SCOPED_TRACE(servos[i]->Name);
    auto stop = AwaitEvent(writers[i], ev::STOP);
    EXPECT_EQ(stop.Status, types::Status::SUCCESS);
  }
  // The watcher sets block 1 before it reports the end of the countdown.
  AwaitEvent(systemWriter, ev::CURRENT_TIMER_END);
  EXPECT_TRUE(blocks.IsBlocked());

  // Blocked: a step is dropped. Two connection words behind it (acted on
  // whatever the blocks) prove that the executor has decided on it.
  ToServo(1, Command(cmd::MIN_STEP));
  ToServo(1, Command(cmd::DEVICE_DISCONNECTED));
  ToServo(1, Command(cmd::DEVICE_DISCONNECTED));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(4s);
  EXPECT_TRUE(blocks.IsBlocked()) << "released before TimerNormalizeServodrive";
  clock.Advance(1s);
  const auto deadline = platform::Clock::now() + kFail;
  while (blocks.IsBlocked() && platform::Clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(blocks.IsBlocked());

  // Released: the next command moves the servo, from where it was.
  const int64_t before = servos[1]->ServoDriver->GetCurrentAngle().value;
  ToServo(1, Command(cmd::GET_START_POSITION, 77));
  auto marker = Await(writers[1], [](const Feedback& f) { return f.SpeedPercent == 77 || f.Event == ev::ROTATE; },
                      "start position");
  EXPECT_EQ(marker.Event, "") << "the blocked step was carried out";
  EXPECT_EQ(before, 90);
}

// The adapter comes and goes many times. Every change reaches the system
// events in order, the last one reaches the servos and the sensor, nothing
// deadlocks, and a stop afterwards reaches every servo.
TEST_F(DeviceWorkersTest, FlappingAdapterEndsConnectedAndResponsive) {
  Build(6);
  constexpr int kFlaps = 40;
  for (int i = 0; i < kFlaps; ++i) {
    present->store(i % 2 == 1);
    ASSERT_EQ(wiring.Checker.ConnectionCheckerDispatcher.SendFor(
                  types::CheckerCommand{std::string(types::checker_command::CHECK_STATE)}, kFail),
              ChanStatus::kOk);
    const auto want = i % 2 == 1 ? ev::DEVICE_CONNECT : ev::DEVICE_DISCONNECT;
    auto got = Await(
        systemWriter,
        [](const Feedback& f) { return f.Event == ev::DEVICE_CONNECT || f.Event == ev::DEVICE_DISCONNECT; },
        "connection event");
    ASSERT_EQ(got.Event, want) << "flap " << i;
  }
  // The last event was a connection: the sensor ends connected.
  EXPECT_TRUE(sensor->AwaitLastCall("Connect"));
  for (size_t i = 0; i < servos.size(); ++i) ToServo(i, Command(cmd::STOP, 42));
  for (size_t i = 0; i < servos.size(); ++i) {
    SCOPED_TRACE(servos[i]->Name);
    Await(writers[i], [](const Feedback& f) { return f.Event == ev::STOP && f.SpeedPercent == 42; }, "final stop");
  }
  EXPECT_EQ(device->GetI2CModel(), "ch341");
}

// The adapter goes and comes back twice while the components are still being
// made again after an earlier change. However the changes bunch up, a
// connection always follows the disconnection before it, so the components
// made for the adapter that went are made anew for the one that came back.
TEST_F(DeviceWorkersTest, ReconnectionWhileTheLastOneIsInProgressRemakesTheComponents) {
  Build(4);
  auto flap = [&](bool plugged) {
    present->store(plugged);
    ASSERT_EQ(wiring.Checker.ConnectionCheckerDispatcher.SendFor(
                  types::CheckerCommand{std::string(types::checker_command::CHECK_STATE)}, kFail),
              ChanStatus::kOk);
    AwaitEvent(systemWriter, plugged ? ev::DEVICE_CONNECT : ev::DEVICE_DISCONNECT);
  };
  // Each connection resumes every servo's stop: its record says the watcher
  // has handed that connection to the servos.
  auto servosResumed = [&] {
    for (size_t i = 0; i < servos.size(); ++i) AwaitEvent(writers[i], ev::STOP);
  };
  flap(false);
  ASSERT_TRUE(sensor->AwaitCalls(1));
  sensor->HoldConnect(true);  // the sensor's components take long to make
  flap(true);
  servosResumed();
  flap(false);
  flap(true);
  servosResumed();  // the watcher now waits on the sensor
  flap(false);
  flap(true);
  sensor->HoldConnect(false);
  EXPECT_TRUE(sensor->AwaitCalls(6));
  std::lock_guard lk(sensor->mu);
  EXPECT_EQ(sensor->calls, (std::vector<std::string>{"Disconnect", "Connect", "Disconnect", "Connect", "Disconnect",
                                                      "Connect"}));
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::workers
