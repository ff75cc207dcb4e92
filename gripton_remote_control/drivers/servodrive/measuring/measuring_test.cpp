/*
 * Checks the servo units from three sides: the text they print, their 16-bit arithmetic, and the
 * JSON they write and accept. The table tests build every string first and then compare, so one
 * run reports all the mismatches. The reading tests go through json::Read, whose result is true on
 * failure, and they also check what the target holds afterwards.
 */
#include "gripton_remote_control/drivers/servodrive/measuring/measuring.h"

#include <gtest/gtest.h>

#include "lmf_lib/helpers/json/json.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::drivers::servodrive::measuring {
namespace {

namespace json = lmf_lib::helpers::json;

TEST(Measuring, TextForms) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Angle(90).String(), "90°"},
      {Angle(-5).String(), "-5°"},
      {AngularSpeed(0).String(), "0°/sec"},
      {AngularSpeed(30).String(), "30°/sec"},
      {PositiveDirection.String(), "Positive"},
      {NegativeDirection.String(), "Negative"},
      {AngleDirection(2).String(), "Negative"},
      {Perсent(50).String(), "50"},
      {State(true).String(), "ENABLED"},
      {State(false).String(), "DISABLED"},
      {fmt::format("{}", Angle(12)), "12°"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Messages pass units directly: number verbs print the bare number, the text
// verbs the text form.
TEST(Measuring, UnitsInGoVerbs) {
  using platform::GoSprintf;
  // With %x the text form is encoded, not the number: Angle(255) is "255°", whose bytes are 32 35
  // 35 c2 b0. In %05d the width includes the sign, so -5 becomes -0005.
  struct Case {
    std::string got, want;
  } cases[] = {
      {GoSprintf("%d", Angle(90)), "90"},
      {GoSprintf("%v|%s|%q", Angle(90), Angle(90), Angle(90)), "90°|90°|\"90°\""},
      {GoSprintf("%5d|%-4d|%+d|%05d|%x", Angle(-5), Angle(7), Angle(7), Angle(-5), Angle(255)),
       "   -5|7   |+7|-0005|323535c2b0"},
      {GoSprintf("%d %v", AngularSpeed(30), AngularSpeed(30)), "30 30°/sec"},
      {GoSprintf("%d %v %d %v", PositiveDirection, PositiveDirection, AngleDirection(7), AngleDirection(7)),
       "0 Positive 7 Negative"},
      {GoSprintf("%d%% %v %3d", Perсent(50), Perсent(50), Perсent(5)), "50% 50   5"},
      {GoSprintf("%t %v %s", State(true), State(true), State(false)), "true ENABLED DISABLED"},
      {GoSprintf("[%8v]", AngularSpeed(30)), "[ 30°/sec]"},  // width counts runes
      {GoSprintf("%v %d", std::vector<Angle>{90, -5}, std::vector<Angle>{90, -5}), "[90° -5°] [90 -5]"},
      {platform::GoSprint(Angle(1), Angle(2)), "1° 2°"},
      // A verb the number does not take shows the number, not the text.
      {GoSprintf("%f", Angle(3)), "%!f(int16=3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Measuring, SixteenBitArithmetic) {
  // 32767 + 1 is computed as the int 32768, and the cast back to int16_t brings it to -32768.
  EXPECT_EQ(Angle(32767) + Angle(1), Angle(-32768));
  EXPECT_EQ(Angle(-32768) - Angle(1), Angle(32767));
  EXPECT_EQ(Angle(10) + Angle(-15), Angle(-5));
  EXPECT_EQ(-Angle(5), Angle(-5));
  Angle a = 100;
  a += 20;
  a -= 30;
  EXPECT_EQ(a, 90);
  EXPECT_LT(Angle(-1), Angle(0));
  EXPECT_GT(AngularSpeed(31), AngularSpeed(30));
}

TEST(Measuring, PlainNumbersInJson) {
  json::Json j = json::Json::object();
  j["angle"] = Angle(-5);
  j["speed"] = AngularSpeed(30);
  j["direction"] = NegativeDirection;
  j["percent"] = Perсent(100);
  j["state"] = State(true);
  EXPECT_EQ(json::Dump(j).value(), R"({"angle":-5,"speed":30,"direction":1,"percent":100,"state":true})");

  Angle angle;
  State state;
  Perсent percent;
  // Two of the keys differ in case from those asked for and still match. 255 is accepted as a
  // percentage because only the range of uint8_t bounds it.
  auto in = json::Parse(R"({"Angle":-90,"STATE":true,"percent":255})").value();
  EXPECT_FALSE(json::Read(in, "angle", angle));
  EXPECT_FALSE(json::Read(in, "state", state));
  EXPECT_FALSE(json::Read(in, "percent", percent));
  EXPECT_EQ(angle, -90);
  EXPECT_EQ(state, State(true));
  EXPECT_EQ(percent, 255);
}

TEST(Measuring, ValuesOutsideTheRepresentationAreRefused) {
  auto in = json::Parse(R"({"a":32768,"b":-32769,"c":1.5,"d":"1","p":256,"n":-1,"ok":-32768})").value();
  Angle angle = 7;
  // One key per kind of refusal: above 32767, below -32768, a fraction and a quoted number.
  // from_json throws before it assigns, so the angle keeps its 7.
  for (const char* key : {"a", "b", "c", "d"}) {
    EXPECT_TRUE(json::Read(in, key, angle)) << key;
    EXPECT_EQ(angle, 7);
  }
  Perсent p = 1;
  // 256 is one past the uint8_t range and -1 is below it.
  EXPECT_TRUE(json::Read(in, "p", p));
  EXPECT_TRUE(json::Read(in, "n", p));
  EXPECT_EQ(p, 1);
  EXPECT_FALSE(json::Read(in, "ok", angle));
  EXPECT_EQ(angle, -32768);
}

}  // namespace
}  // namespace gripton_remote_control::drivers::servodrive::measuring
