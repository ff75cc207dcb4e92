// The LED executor on a virtual LED: the records it reports and the command in
// force, with real queues.
#include "gripton_remote_control/models/rcm/device/executor/led/led_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"

namespace gripton_remote_control::models::rcm::device::executor::led {
namespace {

using namespace std::chrono_literals;
using platform::Chan;
using platform::ChanStatus;
using types::LEDCommand;
namespace lm = drivers::led::light_measurement;

class LEDExecutorTest : public drivers::testing::DriverTest {
 protected:
  void Start() {
    // Comes before ExecuteCommands, which reads the device type from the settings once.
    LoadConfig("virtual");
    auto led = drivers::led::NewVirtualLED({.Name = "led", .RedPin = 13, .GreenPin = 14, .BluePin = 15});
    ASSERT_TRUE(led);
    ControlCommandExecutorConfig cfg;
    cfg.Feedback = feedback_;
    cfg.InCommandsLED = in_;
    cfg.LEDContext.Driver = *led;
    ASSERT_FALSE(executor_.ExecuteCommands(cfg));
  }
  // The next record: "type/R,G,B" for a colour record, the text for an error.
  std::string Next() {
    auto got = feedback_.RecvFor(5s);
    if (!got.ok()) return "<none>";
    if (!got->Error.Text.empty()) return got->Error.Text;
    const auto& c = got->LedCommand;
    return c.LEDCommandType + "/" + std::to_string(c.LEDColor.Red) + "," + std::to_string(c.LEDColor.Green) + "," +
           std::to_string(c.LEDColor.Blue);
  }
  // Waits the full 100 ms when nothing comes. A record that does arrive is consumed and makes the
  // result false.
  bool Quiet() { return feedback_.RecvFor(100ms).status == ChanStatus::kTimedOut; }

  Chan<types::Feedback> feedback_;
  Chan<LEDCommand> in_;
  // Declared last and so destroyed first: its threads are joined while the fixture's queues still
  // exist.
  LEDCommandExecutor executor_;
};

TEST_F(LEDExecutorTest, MissingQueues) {
  LEDCommandExecutor e;
  // Both queues are nil here; the message names the input queue because that one is checked first.
  EXPECT_EQ(e.ExecuteCommands({}).Message(),
            "входящий канал исполнителя не инициализирован, невозможно запустить работу исполнителя команд");
  ControlCommandExecutorConfig cfg;
  cfg.InCommandsLED = in_;
  EXPECT_EQ(e.ExecuteCommands(cfg).Message(),
            "канал обратной связи LED-светодиода не инициализирован, невозможно запустить работу исполнителя команд");
}

TEST_F(LEDExecutorTest, ShowsReportsAndRemembers) {
  Start();
  EXPECT_EQ(Next(), "SET_COLOR/0,200,0") << "steady green first";
  ASSERT_EQ(in_.Send({"FLASHING", lm::Blue, "a"}), ChanStatus::kOk);
  EXPECT_EQ(Next(), "FLASHING/0,0,200");
  // The command is stored before its record is sent, so reading it after Next() cannot race with
  // the worker.
  EXPECT_EQ(executor_.GetExucutableCommand(), (types::LedCommand{"FLASHING", lm::Blue})) << "on a virtual LED too";

  ASSERT_EQ(in_.Send({"POWER_UNIT_DISCONNECTED", lm::Red, ""}), ChanStatus::kOk);
  // The receiving task sends the first record before it queues the flicker; the second comes from
  // the worker running that step.
  EXPECT_EQ(Next(), "FLICKER/200,0,0");
  EXPECT_EQ(Next(), "FLICKER/200,0,0");
  ASSERT_EQ(in_.Send({"SET_COLOR", lm::Blue, "b"}), ChanStatus::kOk);
  EXPECT_TRUE(Quiet()) << "while the power is off a wish is only remembered";
  // The green sent along is ignored: the remembered blue is what returns.
  ASSERT_EQ(in_.Send({"POWER_UNIT_CONNECTED", lm::Green, ""}), ChanStatus::kOk);
  EXPECT_EQ(Next(), "SET_COLOR/0,0,200");

  ASSERT_EQ(in_.Send({"BLINK", lm::Red, ""}), ChanStatus::kOk);
  // An unknown type still goes through the queue, and the worker answers with an error text
  // instead of a colour record.
  EXPECT_EQ(Next(), "LED-светодиод: Неизвестный тип команды: BLINK");

  // On a virtual LED this pair closes and reopens the worker's gate and clears the queue, but puts
  // no command back. The red command that follows proves that the gate is open again.
  ASSERT_EQ(in_.Send({"DEVICE_DISCONNECTED", {}, ""}), ChanStatus::kOk);
  ASSERT_EQ(in_.Send({"DEVICE_CONNECTED", {}, ""}), ChanStatus::kOk);
  EXPECT_TRUE(Quiet()) << "nothing to re-show and no error";
  ASSERT_EQ(in_.Send({"SET_COLOR", lm::Red, ""}), ChanStatus::kOk);
  EXPECT_EQ(Next(), "SET_COLOR/200,0,0");
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::executor::led
