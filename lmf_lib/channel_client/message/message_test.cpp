/*
 * Pins the envelope's wire text, the builder's results, the date form, the reader's verdicts and
 * the order of the validation rules. Most cases start from the valid business envelope that
 * Business() gives, which they serialise, break in one place or mutate at random. Group and data
 * type names are spelled out instead of taken from the header's constants, so changing the text of
 * SERVICE_ERROR_GROUP, for example, fails a test here.
 */
#include "lmf_lib/channel_client/message/message.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lmf_lib/log/errors.h"
#include <regex>

namespace lmf_lib::channel_client::message {
namespace {

// Must stay valid under every rule of DefaultValidator: RulesInOrder passes it unchanged once and
// otherwise expects exactly the reason for what a case breaks. Data holds quotes, <, > and &,
// which GoldenJson expects to find escaped on the wire.
Message Business() {
  Message m;
  m.Header = Header{"business", "dev-1", std::vector<ChannelIdentifier>{"svc"}, "2024-05-14 09:05:30 +0300 MSK m=+1.000000000"};
  m.BusinessMessage = BusinessMessage{"PROGRAMING_GROUP", "PROGRAM", R"({"code":"a<b && c>d"})"};
  return m;
}

TEST(CloudEnvelope, GoldenJson) {
  auto text = Marshal(Business());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"header":{"message_type":"business","sender":"dev-1","destination":["svc"],)"
            R"("date_send":"2024-05-14 09:05:30 +0300 MSK m=+1.000000000"},)"
            R"("business_message":{"group_message":"PROGRAMING_GROUP","data_type":"PROGRAM",)"
            R"("data":"{\"code\":\"a\u003cb \u0026\u0026 c\u003ed\"}"},"acknowledgement_message":null})");
  // Reading has to undo the escapes, so Data comes back with its plain characters. Equality also
  // covers Local, which is false on both sides because it does not travel in the text.
  auto back = Unmarshal(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Business());

  Message empty;
  // Even an envelope with nothing set writes all three keys.
  EXPECT_EQ(*Marshal(empty), R"({"header":null,"business_message":null,"acknowledgement_message":null})");
}

TEST(CloudEnvelope, BuilderChains) {
  auto b = Builder();
  Message m = b->SetHeader("business", "").SetData("ROUTING_GROUP", "X", "").Message();
  ASSERT_TRUE(m.Header);
  // Leaving out the destinations gives an optional without a value, not an empty list, and that is
  // why the text below holds null and not [].
  EXPECT_FALSE(m.Header->Destination.has_value());
  EXPECT_FALSE(m.AcknowledgementMessage);
  const std::string text = *Marshal(m);
  EXPECT_NE(text.find(R"("destination":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("acknowledgement_message":null})"), std::string::npos) << text;

  // The temporary builder dies at the end of this statement. Message() returns the envelope by
  // value, so ack stays valid after it.
  Message ack = Builder()->SetHeader("acknowledgement", "s", {"a", "b"}).SetAcknowledgementMessage(DeliveryStatus::Error, "no").Message();
  EXPECT_EQ(ack.Header->Destination, (std::vector<ChannelIdentifier>{"a", "b"}));
  EXPECT_EQ(*Marshal(ack).value().rbegin(), '}');
  // The status travels as the number behind the enum, so DeliveryStatus::Error is written as 1.
  EXPECT_NE(Marshal(ack)->find(R"("acknowledgement_message":{"status":1,"text":"no"})"), std::string::npos);
}

TEST(CloudEnvelope, DateSendForm) {
  const std::string d = DateSendNow();
  // The fraction may be missing, but when present it has one to nine digits and does not end in
  // zero: ".12" matches and ".120" does not. The part after "m=+" is stricter and needs nine
  // decimals, as in "12.345678901".
  EXPECT_TRUE(std::regex_match(d, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9})"))) << d;
}

TEST(CloudEnvelope, Reading) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Unknown members are skipped and missing ones tolerated, but a wrong type anywhere refuses the
  // whole text. The status has to be an integer that fits int64_t: 1.5 and "1" fail, and so does
  // 18446744073709551615, which is 2^64 - 1. The last two entries are cut-off text and empty text,
  // neither of which is JSON.
  const Case cases[] = {
      {"null", true},
      {R"({"HEADER":{"Sender":"x"},"extra":[1,2]})", true},
      {R"({"acknowledgement_message":{"status":1,"text":"t"}})", true},
      {R"({"acknowledgement_message":{"status":1.5}})", false},
      {R"({"acknowledgement_message":{"status":"1"}})", false},
      {R"({"acknowledgement_message":{"status":18446744073709551615}})", false},
      {R"({"header":{"destination":"x"}})", false},
      {R"({"header":{"sender":5}})", false},
      {R"({"header":[]})", false},
      {R"([1])", false},
      {R"({"header":)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Unmarshal(c.text).has_value(), c.ok) << c.text;
  // The table only shows that differently cased keys are accepted; this shows that their values
  // also land in the right members. An explicit null leaves the part absent.
  auto m = Unmarshal(R"({"HEADER":{"Sender":"x"},"business_message":null})");
  ASSERT_TRUE(m && m->Header);
  EXPECT_EQ(m->Header->Sender, "x");
  EXPECT_FALSE(m->BusinessMessage);
}

TEST(CloudEnvelopeValidator, RulesInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(Message&);
    const char* reason;
  };
  const Case cases[] = {
      {"valid business", [](Message&) {}, ""},
      {"valid acknowledgement",
       [](Message& m) {
         // The business part has to go when the acknowledgement comes in, or the rule against
         // having both would fire.
         m.BusinessMessage.reset();
         m.AcknowledgementMessage = AcknowledgementMessage{DeliveryStatus::Success, "Ack"};
       },
       ""},
      {"1 header", [](Message& m) { m.Header.reset(); }, "Header cannot be nil"},
      {"2 neither part", [](Message& m) { m.BusinessMessage.reset(); },
       "BusinessMessage or AcknowledgementMessage cannot be nil"},
      {"3 both parts", [](Message& m) { m.AcknowledgementMessage = AcknowledgementMessage{}; },
       "BusinessMessage or AcknowledgementMessage cannot be initialized at the same time"},
      {"4 date before sender",
       [](Message& m) {
         // With both members empty, the reason names only the date, which fixes the date rule
         // ahead of the sender rule.
         m.Header->DateSend.clear();
         m.Header->Sender.clear();
       },
       "DateSend cannot be empty"},
      {"5 null destination", [](Message& m) { m.Header->Destination.reset(); }, "Destination cannot be empty"},
      {"5 empty destination", [](Message& m) { m.Header->Destination->clear(); }, "Destination cannot be empty"},
      {"6 message type", [](Message& m) { m.Header->MessageType.clear(); }, "MessageType cannot be empty"},
      {"7 sender", [](Message& m) { m.Header->Sender.clear(); }, "Sender cannot be negative"},
      {"8 group", [](Message& m) { m.BusinessMessage->GroupMessage.clear(); }, "GroupMessage cannot be empty"},
      {"9 data type", [](Message& m) { m.BusinessMessage->DataType.clear(); }, "DataType cannot be empty"},
      {"8/9 not for acknowledgements",
       [](Message& m) {
         // A default acknowledgement has an empty Text and still passes, so an empty text is not
         // an error. It also shows that the group and data type rules are tied to the business
         // part.
         m.BusinessMessage.reset();
         m.AcknowledgementMessage = AcknowledgementMessage{};
       },
       ""},
      {"6 on an acknowledgement",
       [](Message& m) {
         // The header rules hold for both kinds of envelope, so an acknowledgement without a
         // message type is refused too.
         m.BusinessMessage.reset();
         m.AcknowledgementMessage = AcknowledgementMessage{};
         m.Header->MessageType.clear();
       },
       "MessageType cannot be empty"},
  };
  DefaultValidator v;
  for (const auto& c : cases) {
    // Each case changes its own fresh envelope, so no change carries over to the next one.
    Message m = Business();
    c.change(m);
    auto [ok, reason] = v.Validate(m);
    EXPECT_EQ(reason, c.reason) << c.name;
    // An empty expected reason doubles as the mark of a valid envelope, so the flag and the text
    // must agree.
    EXPECT_EQ(ok, std::string(c.reason).empty()) << c.name;
  }
}

TEST(CloudEnvelopeBuilder, MakeErrorMessageClassifies) {
  struct Case {
    platform::Error err;
    const char* type;
  };
  // The type is found by searching the error's text, so wrapped errors and plain ones with the
  // same words are classified alike. In the first entry "Routing error" stands earlier in the
  // text, yet TRANSLATION_ERROR is expected: the order of the checks decides, not the position.
  // Text with none of the known phrases falls to UNKNOWN_ERROR.
  const Case cases[] = {
      {platform::Error::New("x Routing error y Translation error"), "TRANSLATION_ERROR"},
      {log::Errorf("run: %w", ErrRouting()), "ROUTING_ERROR"},
      {ErrValidation(), "VALIDATION_ERROR"},
      {log::Errorf("bad: %w", ErrInterpreter()), "INTERPRETER_ERROR"},
      {platform::Error::New("something"), "UNKNOWN_ERROR"},
  };
  for (const auto& c : cases) {
    auto b = Builder();
    // Set before the error so that the last check can show that MakeErrorMessage keeps an existing
    // header.
    b->SetHeader("business", "me", {"you"});
    Message m = b->MakeErrorMessage(c.err);
    ASSERT_TRUE(m.BusinessMessage);
    EXPECT_EQ(m.BusinessMessage->GroupMessage, "SERVICE_ERROR_GROUP");
    EXPECT_EQ(m.BusinessMessage->DataType, c.type) << c.err.Message();
    // Data carries the whole text including what wrapping added, such as "run: ", not just the
    // phrase that decided the type.
    EXPECT_EQ(m.BusinessMessage->Data, c.err.Message());
    EXPECT_TRUE(m.Header);
  }
}

// Random and mutated inputs: reading never crashes, and what it reads writes
// back to JSON that reads the same.
TEST(CloudEnvelope, FuzzReader) {
  // The fixed seed gives the same sequence on every run, so a failing input can be reproduced.
  std::mt19937 rng(12345);
  const std::string seed = *Marshal(Business());
  const std::string alphabet = "{}[]\",:0123456789.-eE truefalsnul\\u00c3\xff\x80";
  for (int i = 0; i < 20000; ++i) {
    std::string s = seed;
    const int edits = 1 + static_cast<int>(rng() % 8);
    // One to eight edits are made. Erasing can use up the string, and the check for empty then
    // prevents a remainder by zero in the next line.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t pos = rng() % s.size();
      // Replaces one byte, erases one to four, or inserts one. An erase that reaches past the end
      // is cut short by std::string.
      switch (rng() % 3) {
        case 0: s[pos] = alphabet[rng() % alphabet.size()]; break;
        case 1: s.erase(pos, 1 + rng() % 4); break;
        default: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    auto m = Unmarshal(s);
    // Refusing a mutated text is a correct outcome; only accepted texts go through the round trip.
    if (!m) continue;
    auto again = Marshal(*m);
    ASSERT_TRUE(again.has_value()) << s;
    auto back = Unmarshal(*again);
    ASSERT_TRUE(back.has_value()) << *again;
    // Compares the two envelopes, not the texts: s may hold unknown members, other spacing or
    // differently cased keys that are not written back.
    EXPECT_EQ(*back, *m) << s;
    (void)DefaultValidator().Validate(*m);
  }
}

}  // namespace
}  // namespace lmf_lib::channel_client::message
