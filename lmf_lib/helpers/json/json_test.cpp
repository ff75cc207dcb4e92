/*
 * Checks the JSON helpers through their public functions: exact output text, conversion of records
 * both ways, key look-up, refusal of bad numbers and texts, and the ordered object on both sides
 * of its index threshold. Most expectations compare whole strings, so a change in escaping, member
 * order or float format shows up here. A platform::Error tests true when it holds a failure, which
 * is why EXPECT_FALSE around Read or UnmarshalInto means success. The tests share no state and can
 * run in any order.
 */
#include "lmf_lib/helpers/json/json.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "platform/gofmt.h"

namespace lmf_lib::helpers::json {
namespace {

using namespace std::chrono_literals;

// A failed dump is recorded without ending the test, and the empty string returned then makes the
// caller's comparison fail as well.
std::string MustDump(const Json& j) {
  auto r = Dump(j);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r.value_or("");
}

TEST(Dump, EscapesStringsAsPeersExpect) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {std::string("\n\r\t\b\f\x01\x1f", 7) + std::string(1, '\0'), R"("\n\r\t\b\f\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"привет сontext €𝄞", "\"привет сontext €𝄞\""},
      // Every byte that does not start a valid sequence becomes one U+FFFD.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},               // truncated
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"ok\xe2\x82\xac\xe2", R"("ok€\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustDump(Json(c.in)), c.want) << c.in;
    // The prefix shows that AppendString adds to the buffer instead of replacing its content.
    std::string out = "x";
    AppendString(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
  // Keys follow the same rules.
  Json j = Json::object();
  j["<k>"] = 1;
  EXPECT_EQ(MustDump(j), R"({"\u003ck\u003e":1})");
}

TEST(Dump, EscapedTextReadsBackToTheSameString) {
  const std::string s = "a<b>&c\u2028\"\\\n\x01 ж";
  auto parsed = Parse(MustDump(Json(s)));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->get<std::string>(), s);
  auto replaced = Parse(MustDump(Json(std::string("x\xffy"))));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->get<std::string>(), "x\uFFFDy");
}

// The float cases pass through Serializer<float>, which stores the double nearest to the short
// float text. The last case widens 0.1f by hand, skips that step and so prints the long double
// form. The pair 1e20 and 1e21 marks where exponent notation starts for large numbers.
TEST(Dump, FloatsInShortestForm) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {0.1f, "0.1"},
      {1.1f, "1.1"},
      {-2.5f, "-2.5"},
      {0.25f, "0.25"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-7f, "1e-7"},
      {0.0f, "0"},
      {0.1, "0.1"},
      {100.0, "100"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustDump(c.value), c.want);
}

TEST(Dump, Float32MatchesItsShortestTextAcrossTheRange) {
  // A spread of bit patterns over the positive finite floats, both signs.
  for (uint32_t bits = 1; bits < 0x7f800000u; bits += 0x00a3d71u) {
    // The step of 0xa3d71 gives 3188 bit patterns, starting at the smallest subnormal and ending
    // below 0x7f800000, the pattern of infinity.
    for (float f : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) {
      ASSERT_EQ(MustDump(Json(f)), platform::FormatFloatJSON(f, 32).value()) << std::hex << bits;
    }
  }
}

TEST(Dump, ValuesThatCannotBeWritten) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  // Matched to `bad` by index, so the two arrays must keep the same order.
  const char* texts[] = {"json: unsupported value: NaN", "json: unsupported value: +Inf",
                         "json: unsupported value: -Inf"};
  for (int i = 0; i < 3; ++i) {
    Json j = Json::object();
    j["ok"] = 1;
    // The bad number comes after valid members, so the writer has already produced {"ok":1,"v":[1,
    // when it fails.
    j["v"] = Json::array({1, bad[i]});
    auto r = Dump(j);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), texts[i]);
    std::string out = "keep";
    // AppendJSON has to cut that partial text off again, back to the length `out` had on entry.
    EXPECT_TRUE(AppendJSON(out, j));
    EXPECT_EQ(out, "keep");
  }
  // Float32 hands a NaN through unchanged, so the refusal comes from the writer and not from the
  // conversion.
  EXPECT_FALSE(Dump(Json(std::numeric_limits<float>::quiet_NaN())).has_value());
  EXPECT_FALSE(Marshal(std::nanf("")).has_value());
}

struct Inner {
  std::string name;
};
// A list of pairs whose first items are strings becomes an object, here {"name":...}.
void to_json(Json& j, const Inner& v) { j = Json{{"name", v.name}}; }

struct Record {
  std::string z;
  int a = 0;
  float f = 0;
  std::chrono::milliseconds timeout{};
  std::optional<int> maybe;
  std::shared_ptr<Inner> ref;
  std::vector<float> list;
};
// The order of these assignments is the order of the keys in the text; z before a tells insertion
// order from sorted order.
void to_json(Json& j, const Record& r) {
  j = Json::object();
  j["z"] = r.z;
  j["a"] = r.a;
  j["f"] = r.f;
  j["timeout"] = r.timeout;
  j["maybe"] = r.maybe;
  j["ref"] = r.ref;
  j["list"] = r.list;
}
// `ref` is not read, since the Serializer for shared_ptr has no from_json.
void from_json(const Json& j, Record& r) {
  Get(j, "z", r.z);
  Get(j, "a", r.a);
  Get(j, "f", r.f);
  Get(j, "timeout", r.timeout);
  Get(j, "maybe", r.maybe);
  Get(j, "list", r.list);
}

TEST(Marshal, RecordOrderNullsDurationsAndFloat32Members) {
  // 1500ms is stored as nanoseconds, hence 1500000000 in the text, while the empty optional and
  // the null pointer both give null.
  Record r{.z = "<z>", .a = 2, .f = 0.1f, .timeout = 1500ms, .maybe = {}, .ref = nullptr, .list = {0.2f, 1.5f}};
  EXPECT_EQ(Marshal(r).value(),
            R"({"z":"\u003cz\u003e","a":2,"f":0.1,"timeout":1500000000,"maybe":null,"ref":null,"list":[0.2,1.5]})");
  r.maybe = 7;
  r.ref = std::make_shared<Inner>(Inner{"n"});
  EXPECT_EQ(Marshal(r).value(),
            R"({"z":"\u003cz\u003e","a":2,"f":0.1,"timeout":1500000000,"maybe":7,"ref":{"name":"n"},"list":[0.2,1.5]})");
  // Plain ordered JSON keeps its order and escapes too.
  nlohmann::ordered_json o;
  o["b"] = "&";
  o["a"] = nullptr;
  EXPECT_EQ(Dump(o).value(), R"({"b":"\u0026","a":null})");
  // The two kinds of value convert into each other.
  Json from_plain = o;
  EXPECT_EQ(Dump(from_plain).value(), R"({"b":"\u0026","a":null})");
  // The float was already turned into the double 0.1 when the Json was built, so the plain ordered
  // type prints it short too.
  nlohmann::ordered_json back = Json{{"x", 0.1f}};
  EXPECT_EQ(Dump(back).value(), R"({"x":0.1})");
}

TEST(Unmarshal, ReadsRecordsBack) {
  // Keys in other letter case still reach their members through the folded look-up, and 2000000
  // nanoseconds come back as 2ms.
  auto r = Unmarshal<Record>(
      R"({"Z":"x","A":3,"F":0.1,"TIMEOUT":2000000,"Maybe":5,"list":[0.2],"unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->z, "x");
  EXPECT_EQ(r->a, 3);
  EXPECT_EQ(r->f, 0.1f);
  EXPECT_EQ(r->timeout, 2ms);
  EXPECT_EQ(r->maybe, 5);
  EXPECT_EQ(r->list, std::vector<float>{0.2f});

  // Members the text lacks, and nulls, keep what the record had.
  Record keep{.z = "old", .a = 9};
  // Get returns early on null, before any conversion could touch `z`.
  ASSERT_FALSE(UnmarshalInto(R"({"z":null})", keep));
  EXPECT_EQ(keep.z, "old");
  EXPECT_EQ(keep.a, 9);

  // Two different failures: the first text parses but "text" cannot become an int, the second is
  // cut short and fails in Parse before the record is touched.
  EXPECT_TRUE(UnmarshalInto(R"({"a":"text"})", keep));
  EXPECT_TRUE(UnmarshalInto(R"({"a":)", keep));
}

TEST(Find, ExactMatchThenCaseInsensitive) {
  // Both spellings of the token key are stored, because folding applies to look-ups and not to the
  // keys of an object.
  auto j = Parse(R"({"Servo_Token":1,"servo_token":2,"ID":3,"Сontext":4,"Straße":5})").value();
  struct Case {
    std::string key;
    std::optional<int> want;
  } cases[] = {
      {"servo_token", 2},     // exact wins although a folded match comes first
      {"Servo_Token", 1},
      {"SERVO_TOKEN", 1},     // first folded match
      {"id", 3},
      {"сontext", 4},         // Cyrillic с folds with С
      {"context", std::nullopt},  // Latin c is another letter
      {"STRASSE", std::nullopt},  // simple folding only, as peers do
      {"straße", 5},
      {"missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json* m = Find(j, c.key);
    if (!c.want) {
      EXPECT_EQ(m, nullptr) << c.key;
    } else {
      ASSERT_NE(m, nullptr) << c.key;
      EXPECT_EQ(m->get<int>(), *c.want) << c.key;
    }
  }
  // Values that are not objects give nullptr instead of a type error.
  EXPECT_EQ(Find(Json::array({1}), "a"), nullptr);
  EXPECT_EQ(Find(Json("s"), "a"), nullptr);

  // The non-const overload returns a pointer into the object itself, so writing through it changes
  // the member under its stored spelling.
  Json mutable_obj = Json{{"Key", 1}};
  *Find(mutable_obj, "key") = 2;
  EXPECT_EQ(mutable_obj["Key"], 2);
}

TEST(Find, EqualFoldTable) {
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_TRUE(EqualFold("AbC", "aBc"));
  EXPECT_TRUE(EqualFold("ЖУК", "жук"));
  // One byte against three: strings of different byte length can be equal, so lengths must not be
  // compared up front.
  EXPECT_TRUE(EqualFold("k", "\u212A"));  // Kelvin sign folds to k
  EXPECT_FALSE(EqualFold("ab", "abc"));
  // Invalid bytes become 0x110000 plus their value, here 0x1100ff and 0x1100fe, so they equal
  // neither each other nor a real character.
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));
  EXPECT_TRUE(EqualFold("a\xff", "A\xff"));
}

TEST(Read, AbsentNullAndWrongType) {
  auto j = Parse(R"({"Count":4,"name":null,"flag":"yes"})").value();
  int count = 0;
  EXPECT_FALSE(Read(j, "count", count));
  EXPECT_EQ(count, 4);
  std::string name = "keep";
  EXPECT_FALSE(Read(j, "name", name));
  EXPECT_FALSE(Read(j, "absent", name));
  EXPECT_EQ(name, "keep");
  bool flag = true;
  // Read catches the type error and puts the key into the message, which lets a caller tell which
  // member was wrong.
  platform::Error err = Read(j, "flag", flag);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("\"flag\""), std::string::npos);
  EXPECT_TRUE(flag);
}

// Numbers that do not fit an integer member are refused, never converted
// (1e20 into a 64-bit integer would be undefined); what fits is read.
TEST(Read, NumbersMustFitIntegerMembers) {
  auto j = Parse(R"({"huge":1e20,"big":9223372036854775807,"over":9223372036854775808,"neg":-1,)"
                 R"("wide":300,"frac":60.5,"low":-9223372036854775808,"lowf":-9.3e18})")
               .value();
  // Each refusal takes another branch of CheckFits: 1e20 is a float not below 2^63, "over" is an
  // unsigned 2^63, one above the maximum, and -9.3e18 is a float below -2^63.
  int64_t i64 = 7;
  EXPECT_TRUE(Read(j, "huge", i64));
  EXPECT_TRUE(Read(j, "over", i64));
  EXPECT_TRUE(Read(j, "lowf", i64));
  EXPECT_EQ(i64, 7) << "a refused number leaves the member as it was";
  EXPECT_FALSE(Read(j, "big", i64));
  EXPECT_EQ(i64, INT64_MAX);
  EXPECT_FALSE(Read(j, "low", i64));
  EXPECT_EQ(i64, INT64_MIN);
  // A fraction is no reason to refuse: 60.5 is in range and the conversion truncates it to 60.
  EXPECT_FALSE(Read(j, "frac", i64));
  EXPECT_EQ(i64, 60);
  uint8_t u8 = 0;
  // -1 fails on its sign, and 300 is above both 255 and, further down, the int8_t maximum of 127.
  EXPECT_TRUE(Read(j, "neg", u8));
  EXPECT_TRUE(Read(j, "wide", u8));
  int8_t i8 = 0;
  EXPECT_TRUE(Read(j, "wide", i8));
  EXPECT_FALSE(Read(j, "neg", i8));
  EXPECT_EQ(i8, -1);
  double d = 0;
  // CheckFits does nothing for a destination that is not an integer, so the same 1e20 is read
  // here.
  EXPECT_FALSE(Read(j, "huge", d));
  EXPECT_EQ(d, 1e20);
  // Inside a record's from_json the refusal is the record's failure.
  struct Rec {
    int64_t timeout = 0;
  };
  auto rec = Parse(R"({"timeout":1e20})").value();
  Rec r;
  // Get lets the exception out where Read would return an error; the check runs before get_to, so
  // the member stays 0.
  EXPECT_THROW(Get(rec, "timeout", r.timeout), std::out_of_range);
  EXPECT_EQ(r.timeout, 0);
}

TEST(Parse, OutsideInputNeverThrows) {
  auto bad_utf8 = Parse("{\"k\":\"a\xff\xfe" "b\"}");
  ASSERT_TRUE(bad_utf8.has_value());
  EXPECT_EQ((*bad_utf8)["k"].get<std::string>(), "a\uFFFD\uFFFDb");

  // The lone 0xff is first replaced by U+FFFD and then refused by the parser, as that character is
  // not valid outside a string.
  for (std::string_view text : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\xff", "{\"a\":1}x"}) {
    auto r = Parse(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      // rfind with position 0 can match at the start alone, so this tests for the prefix.
      EXPECT_EQ(r.error().Message().rfind("json: ", 0), 0u);
    }
  }

  // One level over the limit is refused by the scan that precedes parsing; exactly 10000 levels
  // pass.
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  auto r = Parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: exceeded max depth");
  std::string ok(10000, '[');
  ok += std::string(10000, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parse("[\"" + std::string(20000, '[') + "\\\"\"]").has_value());
}

// Large objects are indexed; order, first-key-wins, erasure and copies must
// behave as the plain ordered map did, on both sides of the index threshold.
TEST(Objects, KeepOrderAndLookUpAcrossTheIndexThreshold) {
  // Sizes 3 and 16 stay unindexed. At 17 the last insertion builds the index and the first
  // erasure, back to 16, drops it; 40 and 5000 remain indexed after both erasures.
  for (const int n : {3, 16, 17, 40, 5000}) {
    Json j = Json::object();
    // Inserted from the highest number down, so an object sorted by key would not pass the check
    // of the first member.
    for (int i = n - 1; i >= 0; --i) j["k" + std::to_string(i)] = i;
    ASSERT_EQ(j.size(), static_cast<size_t>(n));
    EXPECT_EQ(j.begin().key(), "k" + std::to_string(n - 1)) << n;
    for (int i = 0; i < n; ++i) ASSERT_EQ(j.at("k" + std::to_string(i)), i) << n;
    EXPECT_FALSE(j.contains("missing"));
    EXPECT_EQ(j.count("k0"), 1u);

    // This key is the first member, so its removal shifts all the others; the look-ups below fail
    // if old positions survive. The next line removes the last member, by iterator.
    j.erase("k" + std::to_string(n - 1));
    j.erase(j.find("k0"));
    ASSERT_EQ(j.size(), static_cast<size_t>(n - 2));
    for (int i = 1; i < n - 1; ++i) ASSERT_EQ(j["k" + std::to_string(i)], i) << n;
    EXPECT_EQ(j.size(), static_cast<size_t>(n - 2)) << "look-ups add nothing";

    // The copy must carry an index of its own: adding to it may not make "new" visible in `j`.
    Json copy = j;
    copy["new"] = true;
    EXPECT_EQ(copy.back(), true);
    EXPECT_FALSE(j.contains("new"));
    Json moved = std::move(copy);
    EXPECT_TRUE(moved.contains("new"));
    // An index left behind by clear would send the next look-up to positions that no longer exist.
    moved.clear();
    moved["a"] = 1;
    EXPECT_EQ(*Dump(moved), "{\"a\":1}");
  }
}

TEST(Objects, ParsedDuplicatesKeepTheFirstPlaceAndTheLastValue) {
  std::string text = "{";
  for (int i = 0; i < 30; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The repeated key arrives when 30 members are present, so it is found through the index; its
  // value is overwritten in place and the size stays 30.
  text += "\"k3\":99}";
  auto j = Parse(text);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->size(), 30u);
  EXPECT_EQ((*j)["k3"], 99);
  EXPECT_EQ(std::next(j->begin(), 3).key(), "k3");
}

TEST(Parse, BoundsTheNumberOfMembers) {
  // `members` entries hold members - 1 commas, and the opening brace adds one, so the count made
  // before parsing equals `members`.
  auto body = [](size_t members) {
    std::string text = "{";
    for (size_t i = 0; i < members; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return text + "}";
  };
  auto at = Parse(body(kMaxValues));
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->size(), kMaxValues);
  // Equal addresses show that both look-ups reach the same stored member, here the last one.
  EXPECT_EQ(Find(*at, "99999"), &(*at)["99999"]);
  auto over = Parse(body(kMaxValues + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "json: too many members");
  // Nor as array elements; separators inside strings do not count.
  std::string array = "[0";
  // The array ends up with 100002 elements, two over the limit.
  for (size_t i = 0; i < kMaxValues + 1; ++i) array += ",0";
  EXPECT_FALSE(Parse(array + "]").has_value());
  EXPECT_TRUE(Parse("[\"" + std::string(kMaxValues * 2, ',') + "\"]").has_value());
}

// Runs `f` on a thread whose stack is `bytes` long (smaller than the
// default, as a program's own tasks may have).
void OnSmallStack(std::size_t bytes, std::function<void()> f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto body = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &f), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Dump, WritesEveryDepthTheReaderAccepts) {
  // Arrays and objects as deep as Parse allows, read and written back on a
  // 1 MiB stack.
  std::string arrays(10000, '[');
  arrays += std::string(10000, ']');
  std::string objects;
  // 9998 objects plus the inner array and the innermost object make exactly 10000 levels.
  for (int i = 0; i < 9998; ++i) objects += "{\"k\":";
  objects += "[1,{\"a\":\"<\"}]";
  objects += std::string(9998, '}');
  for (const std::string* text : {&arrays, &objects}) {
    std::string written;
    // A failed ASSERT leaves just this lambda, and `written` then stays empty for the size check
    // to catch. The parsed value is also destroyed on the small stack.
    OnSmallStack(1 << 20, [&] {
      auto v = Parse(*text);
      ASSERT_TRUE(v.has_value());
      auto d = Dump(*v);
      ASSERT_TRUE(d.has_value());
      written = std::move(*d);
    });
    EXPECT_EQ(written.size(), text == &objects ? text->size() + 5 : text->size());
    if (text == &arrays) EXPECT_EQ(written, *text);
  }
  // Empty containers beside filled ones check that commas and closing brackets are placed
  // correctly when the writer returns to an outer level.
  EXPECT_EQ(MustDump(Json::parse(R"({"a":[1,[],{}],"b":{"c":[true,null]},"d":"x"})")),
            R"({"a":[1,[],{}],"b":{"c":[true,null]},"d":"x"})");
}

}  // namespace
}  // namespace lmf_lib::helpers::json
