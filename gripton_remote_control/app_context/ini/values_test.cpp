/*
 * Checks the value parsers against tables of accepted and refused texts, then runs a small record
 * through the field table in both directions. The table cases concentrate on the edges: type
 * limits, bare prefixes, missing digits and unknown units. The record tests go through Document,
 * so they also cover inheritance from a parent section and the layout of the written text.
 */
#include "gripton_remote_control/app_context/ini/values.h"

#include <gtest/gtest.h>

#include "gripton_remote_control/app_context/ini/fields.h"

namespace gripton_remote_control::app_context::ini {
namespace {

using namespace std::chrono_literals;

TEST(IniValues, Booleans) {
  for (const char* t : {"1", "t", "T", "y", "true", "TRUE", "True", "yes", "YES", "Yes", "on", "ON", "On"}) {
    EXPECT_EQ(ParseBool(t), true) << t;
  }
  for (const char* t : {"0", "f", "F", "n", "false", "FALSE", "False", "no", "NO", "No", "off", "OFF", "Off"}) {
    EXPECT_EQ(ParseBool(t), false) << t;
  }
  // Near misses: mixed case, capital single letters and a leading space are all refused, not read
  // as false.
  for (const char* t : {"", "tRUE", "Y", "N", "2", "enabled", " true"}) EXPECT_FALSE(ParseBool(t).has_value()) << t;
}

TEST(IniValues, Integers) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // An empty want stands for nullopt, a refused text. The last four entries sit on and just past
  // both ends of int64_t.
  const Case cases[] = {
      {"42", 42},       {"-42", -42},     {"+7", 7},         {"0x40", 64},      {"0X1f", 31},
      {"0o17", 15},     {"017", 15},      {"0b101", 5},      {"-0x10", -16},    {"0", 0},
      {"-0", 0},        {"08", {}},       {"0x", {}},        {"", {}},          {"1.5", {}},
      {"12a", {}},      {" 1", {}},       {"--1", {}},       {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", {}}, {"-9223372036854775809", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt<int64_t>(c.text), c.want) << c.text;
  EXPECT_EQ(ParseInt<int16_t>("32767"), int16_t{32767});
  EXPECT_EQ(ParseInt<int16_t>("-32768"), int16_t{-32768});
  // A narrow type must refuse what does not fit; a plain cast would turn 32768 into -32768.
  EXPECT_FALSE(ParseInt<int16_t>("32768").has_value());
  EXPECT_FALSE(ParseInt<int8_t>("-129").has_value());
  EXPECT_EQ(ParseInt<int8_t>("-1"), int8_t{-1});
  EXPECT_EQ(ParseUint<uint8_t>("255"), uint8_t{255});
  EXPECT_FALSE(ParseUint<uint8_t>("256").has_value());
  EXPECT_FALSE(ParseUint<uint8_t>("-1").has_value());
}

TEST(IniValues, Floats) {
  EXPECT_EQ(ParseFloat32("2.8"), 2.8f);
  EXPECT_EQ(ParseFloat64("-0.5"), -0.5);
  EXPECT_EQ(ParseFloat64("1e3"), 1000.0);
  for (const char* t : {"", "abc", "1.0x", "inf", "nan", "1e999"}) EXPECT_FALSE(ParseFloat64(t).has_value()) << t;
  // A float32 is widened before it is written.
  EXPECT_EQ(ValueCodec<float>::Format(2.8f), "2.799999952316284");
  // The long text must still give back the identical float, so saving and loading does not shift
  // the value.
  EXPECT_EQ(ParseFloat32(ValueCodec<float>::Format(2.8f)), 2.8f);
  EXPECT_EQ(ValueCodec<double>::Format(1e21), "1000000000000000000000");
  EXPECT_EQ(ValueCodec<double>::Format(0.1), "0.1");
}

TEST(IniValues, Durations) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  // "5" is valid here because ParseDuration takes bare digits as nanoseconds. The long hour text
  // adds up to exactly INT64_MAX, and "2562048h" lies just beyond it.
  const Case cases[] = {
      {"5000", 5000ns},
      {"-3", -3ns},
      {"5s", 5s},
      {"60s", 60s},
      {"0.5s", 500ms},
      {"1h30m", 90min},
      {"1.5m", 90s},
      {"-20ms", -20ms},
      {"3us", 3us},
      {"3\u00b5s", 3us},
      {"7ns", 7ns},
      {"0", 0ns},
      {".5s", 500ms},
      {"s", {}},
      {"", {}},
      {"5", 5ns},
      {"5x", {}},
      {"5 s", {}},
      {".s", {}},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
      {"2562048h", {}},
      {"99999999999999999999ns", {}},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    if (c.want) {
      // ASSERT leaves the test before *d is read; the message, with its d.error(), is only
      // evaluated on failure.
      ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Message();
      EXPECT_EQ(*d, *c.want) << c.text;
    } else {
      EXPECT_FALSE(d.has_value()) << c.text;
    }
  }
  EXPECT_EQ(ParseDurationText("s").error().Message(), "time: invalid duration \"s\"");
  // Calls ParseDurationText directly, since ParseDuration would accept "5" and never reach this
  // error.
  EXPECT_EQ(ParseDurationText("5").error().Message(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDurationText("5x").error().Message(), "time: unknown unit \"x\" in duration \"5x\"");
}

// The member names serve as the keys in the texts below, so renaming one changes the key it is
// read from and written to.
struct Rec {
  std::string Name;
  int16_t Angle = 0;
  bool Flag = false;
  float Current = 0;
  std::chrono::nanoseconds Wait{0};
};

// The order here is the order in which ReflectSection writes the keys, which the expected text
// further down depends on.
constexpr Field<Rec> kRecFields[] = {
    GR_INI_FIELD(Rec, Name), GR_INI_FIELD(Rec, Angle), GR_INI_FIELD(Rec, Flag),
    GR_INI_FIELD(Rec, Current), GR_INI_FIELD(Rec, Wait),
};

TEST(IniFields, MapAndReflect) {
  // "P.R" has no Name of its own, so the value must come from its parent "P".
  auto doc = Document::Parse("[P]\nName = parent\n[P.R]\nAngle = 0x10\nFlag = yes\nCurrent = bad\nWait = 2s\n");
  ASSERT_TRUE(doc.has_value());
  Rec r;
  // Set to something other than the default, so that an untouched field can be told from one reset
  // to 0.
  r.Current = 1.5f;
  MapSection<Rec>(*doc, "P.R", r, kRecFields);
  EXPECT_EQ(r.Name, "parent");
  EXPECT_EQ(r.Angle, 16);
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.Current, 1.5f) << "a value that does not parse leaves the field";
  EXPECT_EQ(r.Wait, 2s);

  // 40000 exceeds the int16_t maximum of 32767; narrowing it would store -25536 in place of the 5
  // set below.
  auto overflow = Document::Parse("[R]\nAngle = 40000\n");
  Rec o;
  o.Angle = 5;
  MapSection<Rec>(*overflow, "R", o, kRecFields);
  EXPECT_EQ(o.Angle, 5) << "a value outside the field's width leaves the field";

  Document out;
  Rec w{"arm", -3, true, 2.8f, 1500ns};
  ReflectSection<Rec>(out, "R", w, kRecFields);
  // If serializing fails, "refused" is compared instead, and the test fails without reading an
  // absent value. Keys are padded to the width of the longest, "Current".
  EXPECT_EQ(out.Serialize().value_or("refused"),
            "[R]\n"
            "Name    = arm\n"
            "Angle   = -3\n"
            "Flag    = true\n"
            "Current = 2.799999952316284\n"
            "Wait    = 1500\n");
  // Starts from defaults, so matching values can only have come from the document. Wait was
  // written as bare 1500 and returns through the nanosecond path.
  Rec back;
  MapSection<Rec>(out, "R", back, kRecFields);
  EXPECT_EQ(back.Name, "arm");
  EXPECT_EQ(back.Angle, -3);
  EXPECT_EQ(back.Current, 2.8f);
  EXPECT_EQ(back.Wait, 1500ns);
}

}  // namespace
}  // namespace gripton_remote_control::app_context::ini
