/*
 * Pins down how current and voltage readings appear: six decimals and a unit as text, the bare
 * float32 under the float verbs, and the shortest float32 digits in JSON. The tests share no
 * state, so each can run alone.
 */
#include "gripton_remote_control/drivers/sensor/sensor_measuring/sensor_measuring.h"

#include <gtest/gtest.h>

#include "platform/gofmt.h"

namespace gripton_remote_control::drivers::sensor::sensor_measuring {
namespace {

namespace json = lmf_lib::helpers::json;

TEST(SensorMeasuring, TextForms) {
  EXPECT_EQ(Ampere(0.25f).String(), "0.250000 A");
  EXPECT_EQ(Ampere(-1.5f).String(), "-1.500000 A");
  EXPECT_EQ(Volt(12.0f).String(), "12.000000 V");
  EXPECT_EQ(Volt(0.1f).String(), "0.100000 V");
  EXPECT_EQ(platform::GoSprintf("ток %v, напряжение %v", Ampere(3.2f), Volt(5)), "ток 3.200000 A, напряжение 5.000000 V");
}

// Float verbs take the reading's number; %v and %s its text form.
TEST(SensorMeasuring, UnitsInGoVerbs) {
  using platform::GoSprintf;
  EXPECT_EQ(GoSprintf("%.2f %f %g %e", Ampere(0.25f), Ampere(0.25f), Ampere(0.1f), Ampere(2.0f)),
            "0.25 0.250000 0.1 2.000000e+00");
  EXPECT_EQ(GoSprintf("%.1f %v %s", Volt(5), Volt(5), Volt(-0.5f)), "5.0 5.000000 V -0.500000 V");
  // 1.25 lies exactly between 1.2 and 1.3 and rounds to the even digit; the minus flag pads on the
  // right to six characters.
  EXPECT_EQ(GoSprintf("%6.2f|%-6.1f|", Volt(4.9f), Ampere(1.25f)), "  4.90|1.2   |");
  EXPECT_EQ(GoSprintf("%d", Volt(1.5f)), "%!d(float32=1.5)");
}

TEST(SensorMeasuring, ShortestFloat32InJson) {
  json::Json j = json::Json::object();
  // Widened to double, 0.1f would print as 0.10000000149011612, so the dump has to work from the
  // float32.
  j["current_value"] = Ampere(0.1f);
  j["voltage"] = Volt(4.9f);
  EXPECT_EQ(json::Dump(j).value(), R"({"current_value":0.1,"voltage":4.9})");

  Ampere a;
  EXPECT_FALSE(json::Read(json::Parse(R"({"Current_Value":0.1})").value(), "current_value", a));
  EXPECT_EQ(a, Ampere(0.1f));
}

}  // namespace
}  // namespace gripton_remote_control::drivers::sensor::sensor_measuring
