#include "platform/gofmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace platform {
namespace {

TEST(GoSprintf, VerbsAndFlags) {
  struct Case {
    std::string got, want;
  };
  Error e = Error::New("boom");
  const Case cases[] = {
      {GoSprintf("%d|%5d|%-4d|%05d", 7, 42, 3, -12), "7|   42|3   |-0012"},
      {GoSprintf("%s %v %q", "a", std::string("b"), "c\"\n"), "a b \"c\\\"\\n\""},
      {GoSprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {GoSprintf("%v %v %v", 1.0, 0.1, 1e6), "1 0.1 1e+06"},
      {GoSprintf("%v %v", 123456.0, 0.0001), "123456 0.0001"},
      {GoSprintf("%v", 0.00001), "1e-05"},
      {GoSprintf("%v", 0.1f), "0.1"},
      {GoSprintf("%.2f %f %6.1f", 3.14159, 2.5, 9.99), "3.14 2.500000   10.0"},
      {GoSprintf("%t %v", true, false), "true false"},
      {GoSprintf("%v / %w", e, e), "boom / boom"},
      {GoSprintf("%v", Error()), "<nil>"},
      {GoSprintf("100%% %d", 1), "100% 1"},
      {GoSprintf("%d"), "%!d(MISSING)"},
      {GoSprintf("x", 1, "y"), "x%!(EXTRA int32=1, string=y)"},
      {GoSprintf("%d", "s"), "%!d(string=s)"},
      {GoSprintf("%v", std::vector<int>{1, 2}), "[1 2]"},
      {GoSprintf("%.3s|%5s|%-5s|", "абвгд", "ж", "ж"), "абв|    ж|ж    |"},
      {GoSprintf("%d %d", std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()),
       "-9223372036854775808 18446744073709551615"},
      {GoSprintf("%c%c", 'h', 'i'), "hi"},
      {GoSprintf("%T %T", 1.5, "x"), "float64 string"},
      {GoSprintf("%v", std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {GoSprintf("%q", std::string("\xff")), "\"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A number with a text form, as the drivers' units are.
struct Meters {
  int value = 0;
  std::string String() const { return std::to_string(value) + " m"; }
};

TEST(GoSprintf, UnitsTakeNumberVerbsAsNumbersAndTextVerbsAsText) {
  EXPECT_EQ(GoSprintf("%d|%v|%s|%q|%03d|%#v", Meters{7}, Meters{7}, Meters{7}, Meters{7}, Meters{7}, Meters{7}),
            "7|7 m|7 m|\"7 m\"|007|7");
  EXPECT_EQ(GoSprintf("%t", Meters{7}), "%!t(int32=7)");
  EXPECT_EQ(GoSprint(Meters{1}, Meters{2}), "1 m 2 m");
}

TEST(GoSprint, SpacesOnlyBetweenNonTextOperands) {
  EXPECT_EQ(GoSprint(1, 2, "x", 3, "y", "z"), "1 2x3yz");
  EXPECT_EQ(GoSprint(), "");
}

// Infinities and NaN at both widths, including doubles that only overflow as
// float32, written as Go writes them; JSON refuses them as the JSON writer does.
TEST(FormatFloat, SpecialValuesAtBothWidths) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double dmax = std::numeric_limits<double>::max(), fmax = std::numeric_limits<float>::max();
  struct Case {
    double v;
    int bits;
    const char* go;
    const char* json;  // nullptr: refused
  };
  const Case cases[] = {
      {inf, 64, "+Inf", nullptr},     {inf, 32, "+Inf", nullptr},       {-inf, 64, "-Inf", nullptr},
      {-inf, 32, "-Inf", nullptr},    {nan, 64, "NaN", nullptr},        {nan, 32, "NaN", nullptr},
      {-nan, 32, "NaN", nullptr},     {1e39, 32, "+Inf", nullptr},      {-1e39, 32, "-Inf", nullptr},
      {dmax, 32, "+Inf", nullptr},    {-dmax, 32, "-Inf", nullptr},     {1e39, 64, "1e+39", "1e+39"},
      {dmax, 64, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {fmax, 32, "3.4028235e+38", "3.4028235e+38"},
      {1e-46, 32, "0", "0"},          {-0.0, 64, "-0", "-0"},           {-0.0, 32, "-0", "-0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GoFloatV(c.v, c.bits), c.go) << c.v << " at " << c.bits;
    auto json = FormatFloatJSON(c.v, c.bits);
    if (c.json != nullptr) {
      EXPECT_EQ(json.value_or("refused"), c.json) << c.v << " at " << c.bits;
    } else {
      ASSERT_FALSE(json.has_value()) << c.v << " at " << c.bits;
      EXPECT_EQ(json.error().Message(), std::string("json: unsupported value: ") + c.go);
    }
  }
  const float finf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(GoSprintf("%v %f %e %g %.2f %G", inf, inf, inf, inf, inf, inf), "+Inf +Inf +Inf +Inf +Inf +Inf");
  EXPECT_EQ(GoSprintf("%v %v %v %v", -inf, nan, finf, -finf), "-Inf NaN +Inf -Inf");
  // Flags as Go: a blank replaces the plus of +Inf, NaN shows a sign only when
  // asked, and zero padding becomes blanks.
  EXPECT_EQ(GoSprintf("%+v|% v|%+v|% v|%05v|%-6v|%06.2f", inf, inf, nan, nan, nan, -inf, finf),
            "+Inf| Inf|+NaN| NaN|  NaN|-Inf  |  +Inf");
}

TEST(FormatFloat, JsonAndGoForms) {
  struct Case {
    double v;
    int bits;
    const char* json;
  };
  const Case cases[] = {
      {0.1f, 32, "0.1"},      {0.1f, 64, "0.10000000149011612"}, {1e21, 64, "1e+21"},
      {1e20, 64, "100000000000000000000"}, {1e-7, 64, "1e-7"}, {-2.5, 64, "-2.5"},
      {0, 64, "0"},           {6.552f, 32, "6.552"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatJSON(c.v, c.bits).value(), c.json) << c.v;
}

TEST(Error, WrapKeepsIdentityAndType) {
  struct Coded : ErrorBase {
    int code;
    explicit Coded(int c) : code(c) {}
    std::string Message() const override { return "code " + std::to_string(code); }
  };
  Error inner(std::make_shared<Coded>(42));
  Error outer = Error::Wrap("outer: " + inner.Message(), inner);
  EXPECT_EQ(outer.Message(), "outer: code 42");
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(inner.Is(outer));
  ASSERT_NE(outer.As<Coded>(), nullptr);
  EXPECT_EQ(outer.As<Coded>()->code, 42);
  EXPECT_EQ(Error::New("x").As<Coded>(), nullptr);
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error().Is(Error()));
}

}  // namespace
}  // namespace platform
