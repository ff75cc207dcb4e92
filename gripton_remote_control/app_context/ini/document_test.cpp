#include "gripton_remote_control/app_context/ini/document.h"

#include <gtest/gtest.h>

#include <string>

namespace gripton_remote_control::app_context::ini {
namespace {

Document MustParse(std::string_view text) {
  auto doc = Document::Parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Message());
  return doc ? std::move(*doc) : Document();
}

TEST(IniRead, Values) {
  const Document doc = MustParse(
      "top = root value\n"
      "[S]\n"
      "plain =   spaced value   \n"
      "colon: by colon\n"
      "comment = before # after\n"
      "semicolon = before ; after\n"
      "dq = \"  kept blanks  \"\n"
      "sq = 'single'\n"
      "inner = a\"b\"c\n"
      "half = \"open\n"
      "bq = `has # and ; inside`\n"
      "bq_tail = `x` # comment\n"
      "tq = \"\"\"one \"quoted\" # word\"\"\"\n"
      "multi = \"\"\"first line\n"
      "  second # line\n"
      "last\"\"\"\n"
      "bqmulti = `a\n"
      "b`\n"
      "cont = one \\\n"
      "   two \\\n"
      "three\n"
      "empty =\n"
      "eq = a=b:c\n"
      "case = lower\n"
      "Case = upper\n"
      "dup = first\n"
      "dup = second\n");
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "spaced value"},
      {"colon", "by colon"},
      {"comment", "before"},
      {"semicolon", "before"},
      {"dq", "  kept blanks  "},
      {"sq", "single"},
      {"inner", "a\"b\"c"},
      {"half", "\"open"},
      {"bq", "has # and ; inside"},
      {"bq_tail", "x"},
      {"tq", "one \"quoted\" # word"},
      {"multi", "first line\n  second # line\nlast"},
      {"bqmulti", "a\nb"},
      {"cont", "one two three"},
      {"empty", ""},
      {"eq", "a=b:c"},
      {"case", "lower"},
      {"Case", "upper"},
      {"dup", "second"},
  };
  for (const auto& c : cases) {
    auto v = doc.Get("S", c.key);
    ASSERT_TRUE(v.has_value()) << c.key;
    EXPECT_EQ(*v, c.want) << c.key;
  }
  EXPECT_EQ(doc.Get("", "top"), "root value");
  EXPECT_FALSE(doc.Get("S", "CASE").has_value());
  EXPECT_FALSE(doc.Get("S", "top").has_value()) << "the part before the first section is not a parent";
  EXPECT_FALSE(doc.Get("s", "plain").has_value()) << "section names are case-sensitive";
}

TEST(IniRead, SubSectionsSeeTheirAncestors) {
  const Document doc = MustParse(
      "[GT]\nName = arm\nCount = 4\n"
      "[GT.Led]\nRedPin = 1\n"
      "[GT.Led.Deep]\nOwn = x\n"
      "[Orphan.Child]\nK = v\n");
  EXPECT_EQ(doc.Get("GT.Led", "Name"), "arm");
  EXPECT_EQ(doc.Get("GT.Led", "RedPin"), "1");
  EXPECT_EQ(doc.Get("GT.Led.Deep", "Name"), "arm");
  EXPECT_EQ(doc.Get("GT.Led.Deep", "RedPin"), "1");
  EXPECT_FALSE(doc.Get("GT", "RedPin").has_value()) << "a parent does not see its children";
  EXPECT_EQ(doc.Get("Orphan.Child", "K"), "v");
  EXPECT_FALSE(doc.Get("GT.Missing", "Name").has_value()) << "a missing section has no keys";
}

TEST(IniRead, Interpolation) {
  const Document doc = MustParse(
      "base = /opt\n"
      "[P]\n"
      "name = app\n"
      "dir = %(base)s/%(name)s\n"
      "log = %(dir)s/log\n"
      "unknown = %(nope)s!\n"
      "self = x%(self)s\n"
      "ping = %(pong)s\n"
      "pong = %(ping)s\n"
      "unclosed = %(name\n"
      "[P.C]\n"
      "sub = %(name)s-child\n");
  EXPECT_EQ(doc.Get("P", "dir"), "/opt/app");
  EXPECT_EQ(doc.Get("P", "log"), "/opt/app/log");
  EXPECT_EQ(doc.Get("P", "unknown"), "%(nope)s!");
  EXPECT_EQ(doc.Get("P", "unclosed"), "%(name");
  EXPECT_EQ(doc.Get("P.C", "sub"), "app-child");
  // A reference to itself expands as often as the depth limit allows, then stays as written.
  std::string self = *doc.Get("P", "self");
  EXPECT_EQ(self, std::string(kMaxInterpolationDepth + 1, 'x') + "%(self)s");
  auto ping = doc.Get("P", "ping");
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(*ping == "%(ping)s" || *ping == "%(pong)s") << *ping;
}

TEST(IniRead, InterpolationThatDoublesStopsGrowing) {
  const Document doc = MustParse("[B]\na = %(b)s%(b)s\nb = %(a)s%(a)s\n");
  auto v = doc.Get("B", "a");
  ASSERT_TRUE(v.has_value());
  EXPECT_LE(v->size(), 2 * kMaxInterpolatedSize + 16);
}

TEST(IniRead, Malformed) {
  const char* bad[] = {
      "[open\nk = v\n",
      "[S]\njust a line\n",
      "[S]\n= value\n",
      "[]\n",
      "[S]\nk = \"\"\"never closed\nmore\n",
      "[S]\nk = `never closed\n",
  };
  for (const char* text : bad) EXPECT_FALSE(Document::Parse(text).has_value()) << text;
  // The message names the line, never its text, which may hold a secret.
  auto err = Document::Parse("[VideoConfig]\nLivekitApiSecret topsecret\n");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "no \"=\" or \":\" at line 2");
}

TEST(IniWrite, RoundTripKeepsCommentsAndOrder) {
  const std::string text =
      "; file header\n"
      "[Settings]\n"
      "# the port\n"
      "Port=8080\n"
      "WSDeadline   :  5000 ; milliseconds\n"
      "\n"
      "\n"
      "[GTDeviceConfig]\n"
      "Name = arm\n"
      "[GTDeviceConfig.Led]\n"
      "RedPin = 13\n"
      "; trailing words\n";
  Document doc = MustParse(text);
  const std::string want =
      "; file header\n"
      "[Settings]\n"
      "# the port\n"
      "Port       = 8080\n"
      "WSDeadline = 5000 ; milliseconds\n"
      "\n"
      "[GTDeviceConfig]\n"
      "Name = arm\n"
      "\n"
      "[GTDeviceConfig.Led]\n"
      "RedPin = 13\n"
      "\n"
      "; trailing words\n";
  EXPECT_EQ(doc.Serialize(), want);
  // The written form reads back to itself.
  EXPECT_EQ(MustParse(want).Serialize(), want);

  doc.Set("Settings", "Port", "9090");
  doc.Set("Settings", "LongerKeyName", "x");
  doc.Set("New", "K", "v");
  EXPECT_EQ(doc.Serialize(),
            "; file header\n"
            "[Settings]\n"
            "# the port\n"
            "Port          = 9090\n"
            "WSDeadline    = 5000 ; milliseconds\n"
            "LongerKeyName = x\n"
            "\n"
            "[GTDeviceConfig]\n"
            "Name = arm\n"
            "\n"
            "[GTDeviceConfig.Led]\n"
            "RedPin = 13\n"
            "\n"
            "[New]\n"
            "K = v\n"
            "\n"
            "; trailing words\n");
}

TEST(IniWrite, SetReachesTheAncestorThatHoldsTheKey) {
  Document doc = MustParse("[GT]\nName = arm\n[GT.Led]\nRedPin = 1\n[GT.Led.X]\n");
  doc.Set("GT.Led", "Name", "led");  // the Led section lacks Name: its parent's key is the one it sees
  doc.Set("GT.Led", "GreenPin", "2");
  doc.Set("GT.Led.X", "RedPin", "7");
  EXPECT_EQ(doc.Get("GT", "Name"), "led");
  EXPECT_EQ(doc.FindSection("GT.Led")->Find("Name"), nullptr);
  EXPECT_EQ(doc.FindSection("GT.Led")->Find("GreenPin")->value, "2");
  EXPECT_EQ(doc.Get("GT.Led", "RedPin"), "7");
  EXPECT_TRUE(doc.FindSection("GT.Led.X")->keys.empty());
}

TEST(IniWrite, EveryValueReadsBackUnchanged) {
  const std::string values[] = {
      "plain",
      "",
      " leading",
      "trailing ",
      "has # hash",
      "has ; semicolon",
      "back`quote",
      "two\nlines",
      "ends with backslash\\",
      "\"quoted\"",
      "'single'",
      "\"\"\"triple",
      "\"x",
      "x'",
      "a = b",
      "%percent",
      "tab\tinside",
      "\"",
  };
  for (const auto& v : values) {
    Document doc;
    doc.Set("S", "k", v);
    doc.Set("S", "after", "next");
    const std::string text = doc.Serialize();
    auto back = Document::Parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->Get("S", "k"), v) << "written as: " << text;
    EXPECT_EQ(back->Get("S", "after"), "next") << text;
  }
}

TEST(IniWrite, QuotingFollowsTheValue) {
  EXPECT_EQ(QuoteValue("a b"), "a b");
  EXPECT_EQ(QuoteValue("a\nb"), "\"\"\"a\nb\"\"\"");
  EXPECT_EQ(QuoteValue("a`b"), "\"\"\"a`b\"\"\"");
  EXPECT_EQ(QuoteValue("a#b"), "`a#b`");
  EXPECT_EQ(QuoteValue("a;b"), "`a;b`");
  EXPECT_EQ(QuoteValue(" a"), "\" a\"");
}

}  // namespace
}  // namespace gripton_remote_control::app_context::ini
