/*
 * Checks how DecodeResult and DecodeProgram fill a record from JSON text: key matching, null,
 * wrong types, texts that are no object and unpaired surrogates. Both return an error that tests
 * as true on failure, so ASSERT_FALSE stands for success.
 */
#include "gripton_remote_control/program_handler/types/result_decoding.h"

#include <gtest/gtest.h>

namespace gripton_remote_control::program_handler {
namespace {

TEST(ProgramResult, DecodesLikeThePeers) {
  ProgramResultMessageFromDevice r;
  // Keys match without regard to case; "error_QXSDK" is no key of the record.
  ASSERT_FALSE(DecodeResult(R"({"messages":["a","b"],"error_JS":"boom","error_QXSDK":"x","other":1})", r));
  EXPECT_EQ(r.Messages, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.ErrorJs, "boom");
  EXPECT_EQ(r.ErrorQxSDK, "");
  // The same record is passed again, so the old value staying shows that null does not reset it.
  ASSERT_FALSE(DecodeResult("null", r));
  EXPECT_EQ(r.ErrorJs, "boom");
  ProgramResultMessageFromDevice partial;
  // "messages" is visited before "error_js", so the kept text shows that reading goes on after the
  // failure.
  auto err = DecodeResult(R"({"error_js":"kept","messages":5})", partial);
  EXPECT_TRUE(err);
  EXPECT_EQ(partial.ErrorJs, "kept");
  for (const char* bad : {"5", "\"text\"", "[object Object]", "[1]"}) {
    ProgramResultMessageFromDevice x;
    EXPECT_TRUE(DecodeResult(bad, x)) << bad;
  }
}

// What JSON.stringify writes for unpaired surrogates reads as U+FFFD; pairs,
// other escapes and an escaped backslash before "u" stay as they are.
TEST(ProgramResult, LoneSurrogatesReadAsReplacementCharacter) {
  const struct {
    const char* json;
    std::vector<std::string> messages;
  } cases[] = {
      {R"({"messages":["a\ud800b"]})", {"a\xef\xbf\xbd" "b"}},
      {R"({"messages":["\udc00","\ud83d"]})", {"\xef\xbf\xbd", "\xef\xbf\xbd"}},
      {R"({"messages":["\ud800\ud800\udc00"]})", {"\xef\xbf\xbd\xf0\x90\x80\x80"}},
      {R"({"messages":["\ud83d\ude00 ok"]})", {"\xf0\x9f\x98\x80 ok"}},
      {R"({"messages":["\\ud800 \"\\\u0041"]})", {"\\ud800 \"\\A"}},
  };
  for (const auto& c : cases) {
    ProgramResultMessageFromDevice r;
    ASSERT_FALSE(DecodeResult(c.json, r)) << c.json;
    EXPECT_EQ(r.Messages, c.messages) << c.json;
  }
}

TEST(ProgramMessage, Decodes) {
  ProgramMessageToDevice p;
  ASSERT_FALSE(DecodeProgram(R"({"program_id":"7","blockly":{"code":"c","xml_workspace":"x"},"LANGUAGE":"blockly"})", p));
  EXPECT_EQ(p.ProgramId, "7");
  EXPECT_EQ(p.Blockly.Code, "c");
  EXPECT_EQ(p.Language, "blockly");
}

}  // namespace
}  // namespace gripton_remote_control::program_handler
