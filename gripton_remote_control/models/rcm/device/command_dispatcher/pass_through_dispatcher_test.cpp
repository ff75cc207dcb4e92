/*
 * Exercises both PassThroughDispatcher aliases, first with incomplete configs and then with
 * running tasks. The refusal test fills in queues step by step to reach each check, while the
 * second starts both dispatchers from one config and sends commands through their separate queue
 * pairs.
 */
#include "gripton_remote_control/models/rcm/device/command_dispatcher/pass_through_dispatcher.h"

#include <gtest/gtest.h>

namespace gripton_remote_control::models::rcm::device::command_dispatcher {
namespace {

// Bounds each wait, so a stuck task fails the test instead of hanging it.
constexpr auto kFail = std::chrono::seconds(30);

TEST(PassThroughDispatchers, RefuseMissingQueuesInOrder) {
  SensorCommandDispatcher sensor;
  ControlCommandDispatcherConfig cfg;
  EXPECT_EQ(sensor.DispatchCommand(cfg).Message(), SensorTexts::kIn);
  cfg.InCommandsSensor = platform::Chan<types::SensorCommand>();
  EXPECT_EQ(sensor.DispatchCommand(cfg).Message(), SensorTexts::kOut);
  cfg.OutCommandsSensor = platform::Chan<types::SensorCommand>();
  EXPECT_EQ(sensor.DispatchCommand(cfg).Message(), SensorTexts::kFeedback);

  CheckerConnectionCommandDispatcher checker;
  ControlCommandDispatcherConfig c2;
  // Written out in full, so an edit to CheckerTexts::kIn fails here; comparisons against the
  // constants would follow the edit.
  EXPECT_EQ(checker.DispatchCommand(c2).Message(),
            "входящий канал диспетчера не инициализирован, запуск работы диспетчера команд, проверяющему "
            "соединения, невозможен");
  c2.InCommandsChecker = platform::Chan<types::CheckerCommand>();
  // Both queues are now present, which leaves feedback as the missing one.
  c2.OutCommandsChecker = platform::Chan<types::CheckerCommand>();
  EXPECT_EQ(checker.DispatchCommand(c2).Message(), CheckerTexts::kFeedback);
}

TEST(PassThroughDispatchers, HandEveryCommandOnUnchanged) {
  platform::Chan<types::SensorCommand> in, out;
  platform::Chan<types::CheckerCommand> cin, cout;
  ControlCommandDispatcherConfig cfg;
  cfg.InCommandsSensor = in;
  cfg.OutCommandsSensor = out;
  cfg.InCommandsChecker = cin;
  cfg.OutCommandsChecker = cout;
  cfg.Feedback = platform::Chan<types::Feedback>();
  SensorCommandDispatcher sensor;
  CheckerConnectionCommandDispatcher checker;
  ASSERT_FALSE(sensor.DispatchCommand(cfg));
  ASSERT_FALSE(checker.DispatchCommand(cfg));
  // The word "anything" shows that the command type is not checked against a list. Reading after
  // each send ties every result to its own input.
  for (const char* w : {"READ_CURRENT", "DEVICE_CONNECTED", "anything"}) {
    ASSERT_EQ(in.SendFor(types::SensorCommand{w}, kFail), platform::ChanStatus::kOk);
    auto got = out.RecvFor(kFail);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->CommandType, w);
  }
  ASSERT_EQ(cin.SendFor(types::CheckerCommand{"CHECK_STATE"}, kFail), platform::ChanStatus::kOk);
  auto got = cout.RecvFor(kFail);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->CommandType, "CHECK_STATE");
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::command_dispatcher
