/*
 * Pins the values other code relies on: the named colours, their JSON form in both directions, and
 * the units and widths of the light programs.
 */
#include "gripton_remote_control/drivers/led/light_measurement/light_measurement.h"

#include <gtest/gtest.h>

namespace gripton_remote_control::drivers::led::light_measurement {
namespace {

namespace json = lmf_lib::helpers::json;
using namespace std::chrono_literals;

TEST(LightMeasurement, NamedColours) {
  EXPECT_EQ(Red, (Color{200, 0, 0}));
  EXPECT_EQ(Green, (Color{0, 200, 0}));
  EXPECT_EQ(Blue, (Color{0, 0, 200}));
}

TEST(LightMeasurement, ColorJson) {
  EXPECT_EQ(json::Marshal(Red).value(), R"({"R":200,"G":0,"B":0})");
  EXPECT_EQ(json::Marshal(Color{1, 2, 255}).value(), R"({"R":1,"G":2,"B":255})");

  // Keys match without regard to case and unknown members are skipped, so lower-case "b" and "r"
  // still fill Blue and Red.
  auto c = json::Unmarshal<Color>(R"({"b":3,"r":1,"G":2,"extra":true})");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(*c, (Color{1, 2, 3}));

  // Members the text lacks keep their values; out-of-range channels are refused.
  Color keep = Blue;
  EXPECT_FALSE(json::UnmarshalInto(R"({"R":7})", keep));
  EXPECT_EQ(keep, (Color{7, 0, 200}));
  // One text per refusal: above 255, below 0, a fraction, a string, and an array where an object
  // is needed.
  for (const char* bad : {R"({"R":256})", R"({"G":-1})", R"({"B":1.5})", R"({"R":"1"})", "[1,2,3]"}) {
    Color before = Green;
    EXPECT_TRUE(json::UnmarshalInto(bad, before)) << bad;
  }
}

TEST(LightMeasurement, LightPrograms) {
  Flashing f{.Color = Red, .PulseDuration = 250ms, .Pause = 250ms, .Frequency = 2};
  EXPECT_EQ(f.PulseDuration.count(), 250'000'000);
  EXPECT_EQ(f.Frequency, 2u);
  Flicker fl{.Color = Green, .Duration = 1s};
  EXPECT_EQ(fl.Duration, 1'000'000'000ns);
  // The LED driver casts Frequency and Pulses to 64-bit integers, and Bright's single byte limits
  // a channel to 255.
  static_assert(sizeof(Frequency) == 8 && sizeof(Pulses) == 8 && sizeof(Bright) == 1);
}

}  // namespace
}  // namespace gripton_remote_control::drivers::led::light_measurement
