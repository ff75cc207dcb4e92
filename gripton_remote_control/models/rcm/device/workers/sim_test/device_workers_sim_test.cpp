// The device workers of the arm the manager wires from the settings, on the
// simulated bus with the real plugin: commands reach the PCA9685, and the
// adapter's removal and return travel as system events and leave the servos
// working.
#include <gtest/gtest.h>

#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"
#include "gripton_remote_control/models/rcm/device/feedback/manual_clock_testing.h"
#include "gripton_remote_control/models/rcm/device/servodrive_dispatcher/servodrive_dispatcher.h"
#include "gripton_remote_control/models/rcm/device/workers/device_workers.h"
#include "gripton_remote_control/models/rcm/manager/manager.h"

namespace gripton_remote_control::models::rcm::device::workers {
namespace {

using namespace std::chrono_literals;
namespace ev = types::event;
using platform::Chan;
using platform::ChanStatus;
using types::Feedback;

// Applies to each single wait, not to the test as a whole; a wait returns as soon as its record,
// frame or free slot arrives, so only a failing run spends it.
constexpr auto kFail = 30s;

class DeviceWorkersSimTest : public drivers::testing::DriverTest {
 protected:
  void TearDown() override {
    // The workers end before the base fixture takes down what it set up, also when an assertion
    // left the test body early.
    device.reset();
    DriverTest::TearDown();
  }

  // Reads records until one carries `event` and drops the others, so events of one channel must be
  // awaited in the order they arrive. A failed receive or 5000 foreign records add a test failure
  // and give back an empty record; the caller carries on.
  Feedback AwaitEvent(Chan<types::SharedFeedback>& writer, std::string_view event) {
    for (int n = 0; n < 5000; ++n) {
      auto got = writer.RecvFor(kFail);
      if (!got.ok()) break;
      if ((*got)->Event == event) return **got;
    }
    ADD_FAILURE() << "no record: " << event;
    return {};
  }
  // The handle is passed by value while the test keeps reading from its own copy: both refer to
  // one queue. The token matches the one in StepAndSeeTheFrame's commands.
  void Register(Chan<types::ServiceMessage>& to, Chan<types::SharedFeedback> writer) {
    types::ServiceMessage m;
    m.Body.SessionToken = "writer";
    m.Body.Client = std::move(writer);
    // In a helper a failed ASSERT leaves only the helper; the test body still runs on.
    ASSERT_EQ(to.SendFor(std::move(m), kFail), ChanStatus::kOk);
  }
  void Check(config::GriptonConfig& wiring) {
    ASSERT_EQ(wiring.Checker.ConnectionCheckerDispatcher.SendFor(
                  types::CheckerCommand{std::string(types::checker_command::CHECK_STATE)}, kFail),
              ChanStatus::kOk);
  }
  void StepAndSeeTheFrame(config::GriptonConfig& wiring, Chan<types::SharedFeedback>& writer, int64_t angle) {
    // Without this, a frame left from an earlier move would satisfy the wait below.
    Testbed().ClearFrames();
    types::ServodriveCommand c;
    c.SessionToken = "writer";
    c.CommandType = std::string(types::servodrive_command::MIN_STEP);
    c.SpeedPercent = 50;
    ASSERT_EQ(wiring.ArrowA.DispatcherChan.SendFor(std::move(c), kFail), ChanStatus::kOk);
    EXPECT_EQ(AwaitEvent(writer, ev::ROTATE).Angle, angle);
    EXPECT_TRUE(Testbed().WaitForFrames(
        [](const std::vector<tests::sim::Frame>& frames) {
          for (const auto& f : frames) {
            // Only a write that succeeded counts, so an attempt that failed on the bus cannot pass
            // for a move.
            if (f.address == 0x40 && f.direction == tests::sim::Direction::kWrite && f.error == 0) return true;
          }
          return false;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kFail)))
        << "no PCA9685 frame";
  }

  std::unique_ptr<GriptonDevice> device;
};

TEST_F(DeviceWorkersSimTest, CommandsMoveServosAndTheAdapterComesBack) {
  auto& bus = AddArmBus();
  LoadConfig("hardware");
  auto [wiring, err] = parseConfigs();
  ASSERT_FALSE(err) << err.Message();

  app_context::context_types::BlockAction blocks;
  feedback::testing::ManualClock clock;
  servodrive_dispatcher::ServodriveDispatcher limiter(0);
  DeviceWorkersOptions o;
  o.Blocks = &blocks;
  o.Clock = &clock;
  o.Limiter = &limiter;
  auto [d, buildErr] = DeviceWorkersFactory(o).BuildDeviceWorkers(wiring);
  ASSERT_FALSE(buildErr) << buildErr.Message();
  device = std::move(d);

  // Roomy buffers, because the test reads one channel at a time: the servo's STOP may arrive while
  // it still waits for DEVICE_CONNECT on the other.
  Chan<types::SharedFeedback> system(1024), arrow(1024);
  Register(wiring.SystemFeedback.ServiceMessage, system);
  Register(wiring.ArrowA.ServiceMessage, arrow);

  // The first check finds the CH341 adapter. The third check's hand-off
  // completes only once the checker's executor has finished the first.
  for (int i = 0; i < 3; ++i) Check(wiring);
  EXPECT_EQ(device->GetI2CModel(), "ch341");
  const int64_t start = wiring.ArrowA.StartPosition.value;
  StepAndSeeTheFrame(wiring, arrow, start + 1);

  bus.Unplug();
  // No manager clock runs here, so the removal is noticed through a check the test sends itself.
  Check(wiring);
  AwaitEvent(system, ev::DEVICE_DISCONNECT);

  bus.Plug();
  Check(wiring);
  AwaitEvent(system, ev::DEVICE_CONNECT);
  // Reconnected, the servo resumes its stop and takes commands again.
  AwaitEvent(arrow, ev::STOP);
  // Expecting start + 2 shows that the angle reached before the removal was kept.
  StepAndSeeTheFrame(wiring, arrow, start + 2);
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::workers
