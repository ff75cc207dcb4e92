/*
 * Checks the text formatting functions against expected strings, and the error type by searching a
 * wrapped chain. The larger sets of cases are tables, so a new case is one more row. GoSprintf
 * rows are formatted while the table is built, and the loop after it only compares. The tests
 * share no state.
 */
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
  // With %v a float takes exponent form from a decimal exponent of 6: 123456.0 stays plain, 1e6
  // becomes 1e+06. The extra int is named int32 because the name follows the argument's size.
  // Width and precision count characters, not bytes: %.3s keeps three Cyrillic letters, six bytes
  // in UTF-8.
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
  // A verb that does not fit reports the number and its type, not the text form.
  EXPECT_EQ(GoSprintf("%t", Meters{7}), "%!t(int32=7)");
  EXPECT_EQ(GoSprint(Meters{1}, Meters{2}), "1 m 2 m");
}

TEST(GoSprint, SpacesOnlyBetweenNonTextOperands) {
  // A blank needs non-text on both sides: 1 and 2 get one, 2 and "x" do not.
  EXPECT_EQ(GoSprint(1, 2, "x", 3, "y", "z"), "1 2x3yz");
  EXPECT_EQ(GoSprint(), "");
}

TEST(FormatFloat, JsonAndGoForms) {
  struct Case {
    double v;
    int bits;
    const char* json;
  };
  // The bits choose the precision to preserve: 0.1f widened to double needs 0.10000000149011612 at
  // 64, while 0.1 is enough at 32.
  const Case cases[] = {
      {0.1f, 32, "0.1"},      {0.1f, 64, "0.10000000149011612"}, {1e21, 64, "1e+21"},
      {1e20, 64, "100000000000000000000"}, {1e-7, 64, "1e-7"}, {-2.5, 64, "-2.5"},
      {0, 64, "0"},           {6.552f, 32, "6.552"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatJSON(c.v, c.bits), c.json) << c.v;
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
  // The match runs from the wrapper inwards, so the reverse check below must fail.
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
