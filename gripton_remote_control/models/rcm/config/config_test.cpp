/*
 * Pins two properties of GriptonConfig: the exact JSON text that Marshal produces, and that its
 * queues are nil until something assigns them. The JSON test compares the whole string, so key
 * order, zero values and left-out members all count.
 */
#include <gtest/gtest.h>

#include "gripton_remote_control/models/rcm/config/config.h"
#include "lmf_lib/helpers/json/json.h"

namespace gripton_remote_control::models::rcm::config {
namespace {

TEST(GriptonConfigJson, ServosOnlyEmptyOnesIncluded) {
  GriptonConfig c;
  c.BaseSD.Token = "t-base";
  c.BaseSD.MaxAngle = 180;
  c.BaseSD.MaxSpeed = 60;
  c.BaseSD.Name = "base";
  c.BaseSD.StartPosition = 90;
  c.BaseSD.Position = 91;
  c.BaseSD.Reversed = true;
  // A live queue, a component name and a sensor name are set here, yet none of them has a key in
  // the expected text.
  c.BaseSD.DispatcherChan = Chan<types::ServodriveCommand>();
  c.SystemComponent.Name = "system_component";
  c.CurrentSensor.Name = "Sensor";
  // An untouched servo is written with all its keys and zero values instead of being dropped.
  const std::string empty =
      R"({"token":"","min_angle":0,"max_angle":0,"max_speed":0,"name":"","start_position":0,"position":0,)"
      R"("reversed":false})";
  auto text = lmf_lib::helpers::json::Marshal(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"base_sd":{"token":"t-base","min_angle":0,"max_angle":180,"max_speed":60,"name":"base",)"
                   R"("start_position":90,"position":91,"reversed":true},"arrow_a":)" +
                       empty + R"(,"arrow_b":)" + empty + R"(,"claw":)" + empty + R"(,"claw_rotate":)" + empty +
                       R"(,"claw_up_down":)" + empty + "}");
}

TEST(GriptonConfig, QueuesStartNil) {
  GriptonConfig c;
  // A default-constructed Chan is live, so nil here has to come from the config's own member
  // initialisers.
  EXPECT_TRUE(c.ArrowA.DispatcherChan.IsNil());
  EXPECT_TRUE(c.ArrowA.Feedback.IsNil());
  EXPECT_TRUE(c.SystemFeedback.Feedback.IsNil());
  EXPECT_TRUE(c.Checker.ConnectionCheckerDispatcher.IsNil());
  EXPECT_TRUE(c.CurrentSensor.OutSensorEvents.IsNil());
  EXPECT_TRUE(c.LED.Dispatcher.IsNil());
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::config
