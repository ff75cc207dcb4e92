/*
 * Checks the packet codec against fixed texts in both directions, then by round trip and with
 * randomly changed packets. The tables hold the exact wire text and error messages, so a change to
 * either shows up here. No connection is involved; the tests call Encode and Decode directly.
 */
#include "lmf_lib/channel_client/socketio/protocol/protocol.h"

#include <gtest/gtest.h>

#include <random>

namespace lmf_lib::channel_client::socketio::protocol {
namespace {

TEST(SocketIoEncode, EveryKind) {
  struct Case {
    Message msg;
    const char* text;
  };
  const Case cases[] = {
      {{MessageTypeOpen, 0, "", R"({"sid":"a"})", ""}, R"(0{"sid":"a"})"},
      {{MessageTypeClose, 0, "", "x", ""}, "1x"},
      {{MessageTypePing, 9, "m", "a", ""}, "2"},
      {{MessageTypePong, 0, "", "", ""}, "3"},
      {{MessageTypeEmpty, 0, "", "", ""}, "40"},
      {{MessageTypeEmit, 0, "DATA", "{}", ""}, R"(42["DATA",{}])"},
      {{MessageTypeAckRequest, 12, "DATA", "{}", ""}, R"(4212["DATA",{}])"},
      {{MessageTypeAckRequest, 0, "DATA", "1", ""}, R"(420["DATA",1])"},
      {{MessageTypeEmit, 0, "a\"b<", "\"s\"", ""}, R"(42["a\"b\u003c","s"])"},
      {{MessageTypeAckResponse, 3, "", "X", ""}, "433[X]"},
      {{MessageTypeAckResponse, 0, "", "{}", ""}, "430[{}]"},
  };
  for (const auto& c : cases) {
    auto text = Encode(c.msg);
    ASSERT_TRUE(text.has_value()) << c.text;
    EXPECT_EQ(*text, c.text);
  }
  // The kinds run from 0 to 7, so these lie just below, just above and far above the range.
  for (int bad : {-1, 8, 100}) {
    auto r = Encode(Message{bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorWrongMessageType()));
  }
}

TEST(SocketIoDecode, Table) {
  struct Case {
    const char* text;
    int type;
    int64_t ack;
    const char* method;
    const char* args;
    const char* error;  // null: decodes
  };
  // The rows with an error text leave the other columns at zero or empty, and the loop does not
  // compare them. "42" followed by a bracket is an event, while "43" followed by a bracket is an
  // error, because only a response must have a number.
  const Case cases[] = {
      {R"(0{"sid":"x"})", MessageTypeOpen, 0, "", R"({"sid":"x"})", nullptr},
      {"1", MessageTypeClose, 0, "", "", nullptr},
      {"2", MessageTypePing, 0, "", "", nullptr},
      {"3probe", MessageTypePong, 0, "", "", nullptr},
      {"40", MessageTypeEmpty, 0, "", "", nullptr},
      {"40/admin,", MessageTypeEmpty, 0, "", "", nullptr},
      {R"(42["DATA",{}])", MessageTypeEmit, 0, "DATA", "{}", nullptr},
      {R"(425["DATA",{}])", MessageTypeAckRequest, 5, "DATA", "{}", nullptr},
      {R"(420["DATA",{"a":[1]}])", MessageTypeAckRequest, 0, "DATA", R"({"a":[1]})", nullptr},
      {R"(42["ev","a \"quoted\", text"])", MessageTypeEmit, 0, "ev", R"("a \"quoted\", text")", nullptr},
      {R"(42["ev"])", MessageTypeEmit, 0, "ev", "", nullptr},
      {"437[{}]", MessageTypeAckResponse, 7, "", "{}", nullptr},
      {"430[]", MessageTypeAckResponse, 0, "", "", nullptr},
      {"42", 0, 0, "", "", "Wrong packet"},
      {R"(42["a"b"c",1])", 0, 0, "", "", "Wrong packet"},
      {R"(42["a)", 0, 0, "", "", "Wrong packet"},
      {"43[{}]", 0, 0, "", "", "strconv.Atoi: parsing \"\": invalid syntax"},
      {"43x[{}]", 0, 0, "", "", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"4399999999999999999999[{}]", 0, 0, "", "", "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"437{}", 0, 0, "", "", "Wrong packet"},
      {"437", 0, 0, "", "", "Wrong packet"},
      {"41", 0, 0, "", "", "Wrong message type"},
      {"44{}", 0, 0, "", "", "Wrong message type"},
      {"4", 0, 0, "", "", "Wrong message type"},
      {"5", 0, 0, "", "", "Wrong message type"},
      {"6", 0, 0, "", "", "Wrong message type"},
      {"", 0, 0, "", "", "Wrong message type"},
  };
  for (const auto& c : cases) {
    auto m = Decode(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_EQ(m.error().Message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().Message();
    EXPECT_EQ(m->Type, c.type) << c.text;
    EXPECT_EQ(m->AckId, c.ack) << c.text;
    EXPECT_EQ(m->Method, c.method) << c.text;
    EXPECT_EQ(m->Args, c.args) << c.text;
    // Source keeps the whole text, including parts that the other fields drop, such as "probe".
    EXPECT_EQ(m->Source, c.text);
  }
}

TEST(SocketIoDecode, RoundTripsEncodedEvents) {
  for (int type : {MessageTypeEmit, MessageTypeAckRequest, MessageTypeAckResponse}) {
    // Emits carry no number and responses no name, so those fields hold the defaults that Decode
    // leaves. The argument contains a bracket, a comma and an escaped quote, which must not be
    // mistaken for the packet's own.
    Message m{type, type == MessageTypeEmit ? 0 : 41, type == MessageTypeAckResponse ? "" : "DATA", R"({"x":"[,\"]"})", ""};
    auto text = Encode(m);
    ASSERT_TRUE(text);
    auto back = Decode(*text);
    ASSERT_TRUE(back) << *text;
    // Only decoding fills Source, so it is set here before whole messages are compared.
    m.Source = *text;
    EXPECT_EQ(*back, m);
  }
}

// Mutated packets never crash the decoder (run under AddressSanitizer in CI).
TEST(SocketIoDecode, Fuzz) {
  // The fixed seed makes each run try the same packets, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string seeds[] = {R"(4212["DATA",{"a":"b"}])", R"(42["x","y"])", "437[{}]", R"(0{"sid":"1"})", "40"};
  // Digits, brackets, quotes and commas are the characters the decoder acts on, so edits made from
  // them reach more of its branches than arbitrary bytes would.
  const std::string alphabet = "0123456789[]\",{}-+ \\";
  for (int i = 0; i < 50000; ++i) {
    std::string s = seeds[rng() % std::size(seeds)];
    const int edits = static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // One past the end is a valid position too, so that text can be appended; erasing there is
      // ruled out by the next condition.
      const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      if (rng() % 2 && pos < s.size()) {
        s.erase(pos, 1);
      } else {
        s.insert(pos, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    auto m = Decode(s);
    // A decoded event has a known kind, so it must encode again. The text is not compared, since a
    // damaged argument need not be JSON.
    if (m && (m->Type == MessageTypeEmit || m->Type == MessageTypeAckRequest)) {
      auto again = Encode(*m);
      ASSERT_TRUE(again.has_value());
    }
  }
}

}  // namespace
}  // namespace lmf_lib::channel_client::socketio::protocol
