/*
 * Checks that settings text is read by the dialect's rules and that a changed document is written
 * as text which the same reader takes back unchanged. The reading tests parse a literal and query
 * it mostly through Get, so section lookup, the climb through ancestors and reference expansion
 * are exercised together. The writing tests change a document with Set, serialize it and parse the
 * output again, which makes the reader the judge of the writer. A refusal to write is a valid
 * outcome for some values, and those tests then check the message instead. Documents are built
 * afresh in each test, so no state passes between tests.
 */
#include "gripton_remote_control/app_context/ini/document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace gripton_remote_control::app_context::ini {
namespace {

// A parse failure is recorded without ending the test, and an empty document is returned so that
// the caller never moves from an expected holding an error. The conditional in the message
// likewise calls error() only when there is one.
Document MustParse(std::string_view text) {
  auto doc = Document::Parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Message());
  return doc ? std::move(*doc) : Document();
}

// A refused document yields an empty string after the failure is recorded, so comparisons in the
// caller still run.
std::string SerializeOf(const Document& doc) {
  auto text = doc.Serialize();
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Message());
  return text.value_or("");
}

TEST(IniRead, Values) {
  // Several entries sit on a rule's edge. "eq" splits at the first "=" only, so "a=b:c" stays
  // whole. "half" keeps its quote because the last character does not match the first. In "cont"
  // the blank before each backslash survives, since trimming happens before the backslash is
  // dropped: "one " + "two " + "three".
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
    // Must be fatal: the next line dereferences the optional.
    ASSERT_TRUE(v.has_value()) << c.key;
    EXPECT_EQ(*v, c.want) << c.key;
  }
  EXPECT_EQ(doc.Get("", "top"), "root value");
  EXPECT_FALSE(doc.Get("S", "CASE").has_value());
  // "S" has no point in its name, so Lookup stops after S itself. The part before the first
  // section serves S only when Expand resolves a reference.
  EXPECT_FALSE(doc.Get("S", "top").has_value()) << "the part before the first section is not a parent";
  EXPECT_FALSE(doc.Get("s", "plain").has_value()) << "section names are case-sensitive";
}

// "[DEFAULT]" names the part before the first section: one section, wherever
// the header stands, whose keys the references of every section reach.
TEST(IniRead, ExplicitDefaultSectionIsTheDefaultSection) {
  const Document doc = MustParse(
      "top = 1\n"
      "[S]\n"
      "path = %(base)s/%(top)s\n"
      "[DEFAULT]\n"
      "base = /opt\n"
      "[DEFAULT.Child]\n"
      "own = c\n");
  EXPECT_EQ(doc.Get("", "base"), "/opt");
  EXPECT_EQ(doc.Get("DEFAULT", "top"), "1");
  EXPECT_EQ(doc.Get("S", "path"), "/opt/1");
  EXPECT_EQ(doc.Get("DEFAULT.Child", "base"), "/opt") << "a sub-section of the default section sees its keys";
  ASSERT_NE(doc.FindSection("DEFAULT"), nullptr);
  // Equal addresses show that both names lead to one Section object, not to two with equal
  // content.
  EXPECT_EQ(doc.FindSection("DEFAULT"), doc.FindSection(""));

  Document written = doc;
  written.Set("DEFAULT", "base", "/srv");
  // The late "[DEFAULT]" header vanishes: "base" joined "top" in the first section, and "top" is
  // padded to the four characters of "base". The references in "path" are written unexpanded.
  EXPECT_EQ(SerializeOf(written), "top  = 1\nbase = /srv\n\n[S]\npath = %(base)s/%(top)s\n\n[DEFAULT.Child]\nown = c\n");
}

// A value of exactly three double quotes is a plain value: the quotes around
// its middle one are removed, and the next lines stay keys.
TEST(IniRead, ThreeDoubleQuotesAloneAreAPlainValue) {
  // The blanks after the quotes of "b" must not count as content. If "a" opened a multi-line
  // value, it would run to the quotes on the next line and swallow the key "b".
  const Document doc = MustParse("[S]\na = \"\"\"\nb = \"\"\"   \nd = next\n");
  EXPECT_EQ(doc.Get("S", "a"), "\"");
  EXPECT_EQ(doc.Get("S", "b"), "\"");
  EXPECT_EQ(doc.Get("S", "d"), "next");
}

TEST(IniRead, SubSectionsSeeTheirAncestors) {
  // "Orphan.Child" has no "[Orphan]" section. Lookup passes over an ancestor that does not exist,
  // so such a section is still usable.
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
  // Get checks that the section exists before it searches. Without that check Lookup would climb
  // from "GT.Missing" to "GT" and answer "arm".
  EXPECT_FALSE(doc.Get("GT.Missing", "Name").has_value()) << "a missing section has no keys";
}

TEST(IniRead, Interpolation) {
  // "log" needs two passes: the first gives "%(base)s/%(name)s/log", the second "/opt/app/log".
  // "unknown" and "unclosed" change nothing in a pass, which ends the expansion at once.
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
  // The stored value already has one "x" and each of the 99 passes adds another, which gives 100.
  EXPECT_EQ(self, std::string(kMaxInterpolationDepth + 1, 'x') + "%(self)s");
  auto ping = doc.Get("P", "ping");
  ASSERT_TRUE(ping.has_value());
  // The two values swap on every pass, so which one remains depends on whether the depth limit is
  // odd or even. Accepting both keeps the test independent of that.
  EXPECT_TRUE(*ping == "%(ping)s" || *ping == "%(pong)s") << *ping;
}

TEST(IniRead, InterpolationThatDoublesStopsGrowing) {
  const Document doc = MustParse("[B]\na = %(b)s%(b)s\nb = %(a)s%(a)s\n");
  auto v = doc.Get("B", "a");
  ASSERT_TRUE(v.has_value());
  // The size is checked after a pass, so the result may exceed the limit by less than one
  // doubling. Here 10 bytes double to 655360 after 16 passes, still under 1048576, and the 17th
  // ends at 1310720.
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
  // Blank lines are not stored: the two before "[GTDeviceConfig]" become one, and one appears
  // before the sub-section that had none. "Port" is padded to the ten characters of "WSDeadline".
  // The header comment belongs to the section after it, while the last comment has no key or
  // section to follow and is kept apart.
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
  EXPECT_EQ(SerializeOf(doc), want);
  // The written form reads back to itself.
  EXPECT_EQ(SerializeOf(MustParse(want)), want);

  doc.Set("Settings", "Port", "9090");
  doc.Set("Settings", "LongerKeyName", "x");
  doc.Set("New", "K", "v");
  // "Port" changes in place, and the 13 characters of "LongerKeyName" widen the column for its
  // whole section. "[New]" is appended after the existing sections, yet the trailing comment still
  // comes last.
  EXPECT_EQ(SerializeOf(doc),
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
  // Find sees a section's own keys only, unlike Get, so a null result proves that Set made no copy
  // in the sub-section.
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
    // A second key shows whether the value ran into the next line, as a plain value ending in a
    // backslash would.
    doc.Set("S", "after", "next");
    const std::string text = SerializeOf(doc);
    auto back = Document::Parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->Get("S", "k"), v) << "written as: " << text;
    EXPECT_EQ(back->Get("S", "after"), "next") << text;
  }
}

// Values made of the pieces the reader treats specially, in every order: the
// written document reads back as exactly the values set (and their comments),
// or the write is refused. Only a value with a line break, or one that refers
// to a key (which the reader would expand), may be refused.
TEST(IniWrite, AwkwardValuesReadBackOrAreRefused) {
  const std::string_view pieces[] = {"\"", "'", "`", "\"\"\"", "''", "``", "#", ";", "\r", "\n", "\r\n", " ",
                                     "\t", "\\", "a", "%(k)s", "=", ":", "[x]", "\f"};
  // Some comments hold quote marks on purpose. A quoted value runs to the last closing mark on its
  // line, so a mark in the comment can be taken for the end of the value.
  const std::string comments[] = {"", "# note", "; \"\"\" three", "# `back` '", "#\"\"\""};
  // A fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1), count(0, 5),
      comment(0, std::size(comments) - 1);
  std::vector<std::string> values = {"", "\"\" ", " \"\"", "\"\"\"", "a\rb", "a\rb # \"\"\"", "\r", "\"\"\"\"",
                                     "``", "`", "'\"", "\"'"};
  for (const auto& a : pieces) {
    for (const auto& b : pieces) values.push_back(std::string(a) + std::string(b));
  }
  for (int i = 0; i < 4000; ++i) {
    std::string v;
    for (size_t n = count(rng); n > 0; --n) v += pieces[piece(rng)];
    values.push_back(v);
  }
  size_t refused = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    const std::string& c = comments[i % std::size(comments)];
    // Set replaces the value but keeps the inline comment, so the writer must find a form that
    // suits both.
    Document doc = MustParse("[S]\nbefore = 1\nk = x " + c + "\nafter = next\n");
    doc.Set("S", "k", v);
    auto text = doc.Serialize();
    if (!text) {
      ++refused;
      // Refusal is allowed here, not required. "%(k)s" alone expands to itself and passes, while
      // "a%(k)s" would be read as 100 letters "a" before the reference.
      EXPECT_TRUE(v.find('\n') != std::string::npos || v.find("%(k)s") != std::string::npos)
          << "refused a one-line value: " << testing::PrintToString(v);
      EXPECT_NE(text.error().Message().find("\"k\""), std::string::npos) << text.error().Message();
      EXPECT_EQ(text.error().Message().find(v), std::string::npos) << "the message leaves the value out";
      continue;
    }
    auto back = Document::Parse(*text);
    ASSERT_TRUE(back.has_value()) << testing::PrintToString(*text);
    const Section* s = back->FindSection("S");
    ASSERT_NE(s, nullptr);
    // A value that leaked out of its form would add a key or swallow one.
    ASSERT_EQ(s->keys.size(), 3u) << testing::PrintToString(*text);
    ASSERT_NE(s->Find("k"), nullptr);
    // Compares the stored text, because Get would expand references.
    EXPECT_EQ(s->Find("k")->value, v) << "written as " << testing::PrintToString(*text);
    EXPECT_EQ(back->Get("S", "before"), "1");
    EXPECT_EQ(back->Get("S", "after"), "next");
    if (!c.empty()) {
      // The comment stays, after the value or on a line of its own above it.
      bool kept = s->Find("k")->inline_comment == c;
      for (const auto& line : s->Find("k")->comments) kept = kept || line == c;
      EXPECT_TRUE(kept) << testing::PrintToString(*text);
    }
  }
  // Refused values skip the checks after the write, so their number is bounded. With 12 fixed
  // values, 400 pairs and 4000 random ones, fewer than 1103 may be refused.
  EXPECT_LT(refused, values.size() / 4);
}

// A value set by the program is checked as it will be read, references
// expanded against the real document, not only in a section of its own.
TEST(IniWrite, SetValueThatWouldExpandIsRefused) {
  const struct {
    const char* value;
    bool refused;
  } cases[] = {
      {"%(Autodetect)s", true},   // a key of the same section
      {"%(Top)s", true},          // a key before the first section
      {"%(Missing)s", false},     // refers to nothing: read as written
      {"Microsoft_X_Box_One_S_pad", false},
  };
  for (const auto& c : cases) {
    Document doc = MustParse("Top = t\n[GamePadConfig]\nAutodetect = false\nSelectedDeviceName = x\n");
    doc.Set("GamePadConfig", "SelectedDeviceName", c.value);
    auto text = doc.Serialize();
    // "%(Autodetect)s" would be read as "false" and "%(Top)s" as "t", so neither comes out as it
    // was set.
    EXPECT_EQ(!text.has_value(), c.refused) << c.value;
    if (!text) {
      EXPECT_NE(text.error().Message().find("\"SelectedDeviceName\""), std::string::npos) << text.error().Message();
      continue;
    }
    EXPECT_EQ(MustParse(*text).Get("GamePadConfig", "SelectedDeviceName"), c.value);
  }
  // References the file itself holds are kept as written.
  Document doc = MustParse("[S]\na = 1\nb = %(a)s\n");
  // Only "a" is marked as set by the program. "b" came from the file, so its reference is exempt
  // from the check and follows the new value.
  doc.Set("S", "a", "2");
  auto text = doc.Serialize();
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(MustParse(*text).Get("S", "b"), "2");
}

TEST(IniWrite, RefusedValueLeavesTheFileAsItWas) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/grc_ini_refuse_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl, p = dir / "conf.ini";
  {
    Document doc = MustParse("[S]\nk = old\n");
    ASSERT_TRUE(doc.Save(p).ok());
    // A CR before a line break: the reader takes both as the break.
    doc.Set("S", "k", "a\r\nb");
    auto err = doc.Save(p);
    EXPECT_FALSE(err.ok());
    // The reader drops the CR at the end of the first line, so even three double quotes give
    // "a\nb". Save returns this error before the file is touched.
    EXPECT_EQ(err.Message(), "value of key \"k\" in section \"S\" has no form that reads back unchanged");
  }
  auto back = Document::Load(p);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Get("S", "k"), "old");
  std::filesystem::remove_all(dir);
}

TEST(IniWrite, QuotingFollowsTheValue) {
  EXPECT_EQ(QuoteValue("a b"), "a b");
  EXPECT_EQ(QuoteValue("a\nb"), "\"\"\"a\nb\"\"\"");
  // The plain form would read back too; this pins the preferred form, not just a readable one.
  EXPECT_EQ(QuoteValue("a`b"), "\"\"\"a`b\"\"\"");
  EXPECT_EQ(QuoteValue("a#b"), "`a#b`");
  EXPECT_EQ(QuoteValue("a;b"), "`a;b`");
  EXPECT_EQ(QuoteValue(" a"), "\" a\"");
}

}  // namespace
}  // namespace gripton_remote_control::app_context::ini
