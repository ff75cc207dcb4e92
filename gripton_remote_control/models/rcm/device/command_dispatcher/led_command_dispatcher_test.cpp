// The LED dispatcher's priority rule, directly and through its task.
#include "gripton_remote_control/models/rcm/device/command_dispatcher/led_command_dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "gripton_remote_control/drivers/led/light_measurement/light_measurement.h"

namespace gripton_remote_control::models::rcm::device::command_dispatcher {
namespace {

using namespace std::chrono_literals;
using platform::Chan;
using platform::ChanStatus;
using types::LEDCommand;
namespace lm = drivers::led::light_measurement;

LEDCommand C(const char* type, lm::Color color, const char* token) { return {type, color, token}; }

// Each call supplies one more queue than the last, so the next check in the fixed order is the one
// that refuses.
TEST(LEDCommandDispatcherTest, MissingQueues) {
  LEDCommandDispatcher d;
  Chan<LEDCommand> in, out;
  Chan<types::Feedback> fb;
  EXPECT_EQ(d.DispatchCommand({}).Message(),
            "входящий канал диспетчера не инициализирован, запуск диспетчера команд для LED-светодиоида невозможен");
  EXPECT_EQ(d.DispatchCommand({.InCommandsLED = in}).Message(),
            "исходящий канал диспетчера не инициализирован, запуск диспетчера команд для LED-светодиоида невозможен");
  EXPECT_EQ(d.DispatchCommand({.InCommandsLED = in, .OutCommandsLED = out}).Message(),
            "канал обратной связи не инициализирован, запуск диспетчера команд для LED-светодиоида невозможен");
}

// Wishes of several senders, one after another: what is passed on.
TEST(LEDCommandDispatcherTest, HighestPriorityWins) {
  // No task is started, so calling analysisCommand from the test thread does not race with run.
  LEDCommandDispatcher d;
  struct Step {
    // The expected wish is compared even when pass is false, since the winner is returned either
    // way.
    LEDCommand in;
    LEDCommand out;
    bool pass;
  };
  // The steps share one history, so their order matters. After the second, a holds green (0) and b
  // blue (2), so a's flashing blue (1) loses. The empty token is a sender of its own: its red (4)
  // beats a's flashing red (3), and once it turns green, a's flashing blue shows again. The last
  // color is not in the table, gets 0, ties with the greens and wins as the newcomer.
  const Step steps[] = {
      {C("SET_COLOR", lm::Green, "a"), C("SET_COLOR", lm::Green, "a"), true},  // first wish
      {C("SET_COLOR", lm::Blue, "b"), C("SET_COLOR", lm::Blue, "b"), true},    // b blocked
      {C("FLASHING", lm::Blue, "a"), C("SET_COLOR", lm::Blue, "b"), false},    // a rotates: blue stays
      {C("SET_COLOR", lm::Green, "b"), C("FLASHING", lm::Blue, "a"), true},    // b idle: a's flashing shows
      {C("FLASHING", lm::Red, "a"), C("FLASHING", lm::Red, "a"), true},        // a out of range
      {C("SET_COLOR", lm::Red, ""), C("SET_COLOR", lm::Red, ""), true},        // over-current countdown
      {C("FLASHING", lm::Blue, "a"), C("SET_COLOR", lm::Red, ""), false},
      {C("SET_COLOR", lm::Green, ""), C("FLASHING", lm::Blue, "a"), true},
      {C("SET_COLOR", lm::Green, "a"), C("SET_COLOR", lm::Green, "a"), true},
      {C("SET_COLOR", lm::Green, "b"), C("SET_COLOR", lm::Green, "b"), false},
      {C("SET_COLOR", lm::Color{1, 2, 3}, "c"), C("SET_COLOR", lm::Color{1, 2, 3}, "c"), true},  // priority 0
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(n++);
    auto [out, pass] = d.analysisCommand(s.in);
    EXPECT_EQ(out, s.out);
    EXPECT_EQ(pass, s.pass);
  }
}

TEST(LEDCommandDispatcherTest, TaskPassesOnAndRepeatsGreen) {
  // All seven commands are sent before anything is read, and they produce eight outputs. Room for
  // 16 keeps the task from blocking on out, which could stall the sends.
  Chan<LEDCommand> in, out(16);
  Chan<types::Feedback> fb;
  // Declared after the queues, so its destructor joins the task before they are destroyed.
  LEDCommandDispatcher d;
  ASSERT_FALSE(d.DispatchCommand({.Feedback = fb, .InCommandsLED = in, .OutCommandsLED = out}));
  // The green in POWER_UNIT_CONNECTED is not doubled, because that command leaves the loop pass
  // before the repeat.
  const LEDCommand sent[] = {
      C("SET_COLOR", lm::Blue, "a"),        C("SET_COLOR", lm::Green, "a"),  // change to green: twice
      C("SET_COLOR", lm::Green, "b"),                                        // green, no change: once
      C("POWER_UNIT_DISCONNECTED", lm::Red, ""), C("POWER_UNIT_CONNECTED", lm::Green, ""),
      C("DEVICE_DISCONNECTED", {}, ""),     C("DEVICE_CONNECTED", {}, ""),
  };
  for (const auto& c : sent) ASSERT_EQ(in.Send(c), ChanStatus::kOk);
  const LEDCommand expected[] = {
      C("SET_COLOR", lm::Blue, "a"),
      C("SET_COLOR", lm::Green, "a"),
      C("SET_COLOR", lm::Green, "a"),
      C("SET_COLOR", lm::Green, "b"),
      C("POWER_UNIT_DISCONNECTED", lm::Red, ""),
      C("POWER_UNIT_CONNECTED", lm::Green, ""),
      C("DEVICE_DISCONNECTED", {}, ""),
      C("DEVICE_CONNECTED", {}, ""),
  };
  for (const auto& e : expected) {
    // An upper bound for a stuck task; a working one answers sooner.
    auto got = out.RecvFor(5s);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, e);
  }
  // Catches a surplus output, such as a third copy of a's green.
  EXPECT_EQ(out.RecvFor(50ms).status, ChanStatus::kTimedOut);
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::command_dispatcher
