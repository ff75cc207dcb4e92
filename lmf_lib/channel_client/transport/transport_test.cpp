/*
 * Checks the transport client against a fake cloud running on the local host, from failed dial to
 * closed link. The main test is one ordered scenario: connect, receive pushed envelopes, send with
 * planned replies, then close and count the disconnects. Events reach the test through the
 * process-wide dispatcher, so handlers are registered before the dial and their results are kept
 * under a mutex. Commands to the fake cloud are followed by a wait for its event, which keeps each
 * answer paired with its request.
 */
#include "lmf_lib/channel_client/transport/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "lmf_lib/channel_client/event/event.h"
#include "tests/support/fake_cloud/fake_cloud.h"

namespace lmf_lib::channel_client::transport {
namespace {

using namespace std::chrono_literals;
using helpers::json::Json;
using tests::fake_cloud::FakeCloud;

// Secure and the mode fields keep their defaults, which is why the handshake query is expected to
// carry programmingMode "0".
ClientConfig For(const FakeCloud& fc) {
  ClientConfig c;
  c.Host = "127.0.0.1";
  c.Port = std::to_string(fc.port());
  c.SoftwareVersion = "2.1";
  c.ProtocolVersion = "1.0.0";
  c.DeviceModel = "m1";
  return c;
}

std::shared_ptr<const message::MessageValidator> Validator() { return std::make_shared<message::DefaultValidator>(); }

TEST(CloudTransportClient, InitFailureTexts) {
  ClientConfig c;
  c.Host = "127.0.0.1";
  c.Port = "1";
  c.TokenParam = "secret";
  auto r = Init(c, Validator());
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().Message();
  // The two spaces before the dash show that the caller name itself ends in a space, as the format
  // adds just one. Only the start is compared; the dial error that follows is left open.
  EXPECT_TRUE(text.starts_with("transport::Init()  - Ошибка инициализации подключения с хостом[{Secure:false "
                               "Host:127.0.0.1 Port:1 TokenParam:*** SoftwareVersion: ProtocolVersion: "
                               "ProgrammingMode:0 VideoTranslationMode:0 RemoteDesktopMode:0 RealtimeControlMode:0 "
                               "DeviceModel: DefaultNetworkProtocol:SOCKET_IO}]: connection::New()  - Ошибка "
                               "подключения к серверу: "))
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

struct Disconnects {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<message::Message> got;
};

// The static initialiser registers the handler once, however often this is called. The object is
// never deleted, so the pointer held by the handler stays valid for a disconnect that arrives
// late.
Disconnects& Ends() {
  static Disconnects* d = [] {
    auto* d = new Disconnects();
    event::GetDispatcher().On(event::DISCONNECT, [d](const platform::Context&, const event::Event& e) {
      std::lock_guard lock(d->mu);
      d->got.push_back(e.Message);
      d->cv.notify_all();
    });
    return d;
  }();
  return *d;
}

TEST(CloudTransportClient, EnvelopesBothWays) {
  auto fc = FakeCloud::Start();
  ASSERT_TRUE(fc);
  std::vector<message::Message> data;
  std::mutex mu;
  event::GetDispatcher().On(event::DATA, [&](const platform::Context&, const event::Event& e) {
    std::lock_guard lock(mu);
    data.push_back(e.Message);
  });
  // Called for its side effect: the DISCONNECT handler has to be in place before a link exists
  // that could end.
  Ends();
  auto client = Init(For(*fc), Validator());
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto conn = fc->WaitEvent("connection");
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)["query"]["protocolVersion"], "1.0.0");
  EXPECT_EQ((*conn)["query"]["programmingMode"], "0");
  const std::string sid = (*conn)["sid"];
  // The identifier may still be empty when Init returns, so this polls for up to 500 x 10 ms = 5
  // s.
  for (int i = 0; i < 500 && (*client)->Main().GetChannelIdentifier().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*client)->Main().GetChannelIdentifier(), sid);

  // From the service: valid, invalid, without header, null.
  message::Message good = message::Builder()
                              ->SetHeader("business", "svc", {sid})
                              .SetData("PROGRAMING_GROUP", "PROGRAM", "{}")
                              .Message();
  Json goodJson;
  to_json(goodJson, good);
  struct Case {
    Json envelope;
    int status;
    const char* text;
    const char* to;
  };
  // Differs from the valid envelope in the send date alone, so the refusal can come only from that
  // field.
  Json noDate = goodJson;
  noDate["header"]["date_send"] = "";
  // The last two envelopes have no header and therefore name no sender; their acknowledgements
  // must carry UNKNOWN_SENDER instead of "svc".
  const Case cases[] = {
      {goodJson, 0, "Ack", "svc"},
      {noDate, 1, "Message is not valid", "svc"},
      {Json{{"business_message", goodJson["business_message"]}}, 1, "Message is not valid", "UNKNOWN_SENDER"},
      {Json(), 1, "Message is not valid", "UNKNOWN_SENDER"},
  };
  for (const auto& c : cases) {
    fc->Command({{"cmd", "push"}, {"envelope", c.envelope}, {"ack", true}});
    auto ack = fc->WaitEvent("ack");
    ASSERT_TRUE(ack);
    const Json& reply = (*ack)["reply"];
    EXPECT_EQ(reply["acknowledgement_message"]["status"], c.status) << reply.dump();
    EXPECT_EQ(reply["acknowledgement_message"]["text"], c.text);
    EXPECT_EQ(reply["header"]["sender"], c.to);
    EXPECT_EQ(reply["header"]["message_type"], "acknowledgement");
    if (c.status == 1) EXPECT_EQ(reply["header"]["destination"], Json::array({c.to}));
  }
  {
    // Four envelopes were pushed and three refused; the lock is needed because the handler writes
    // the same vector.
    std::lock_guard lock(mu);
    ASSERT_EQ(data.size(), 1u) << "only the valid envelope is handed on";
    EXPECT_EQ(data[0], good);
  }

  // From the device: the answers the service may give.
  struct Reply {
    Json plan;
    bool err;
    int status;
    std::string text;
  };
  // Well formed but negative: the header passes validation, so Send must hand back status 1 and
  // the text without an Err.
  Json refused = {{"header", {{"message_type", "acknowledgement"}, {"sender", "svc"}, {"destination", {"d"}}, {"date_send", "x"}}},
                  {"business_message", nullptr},
                  {"acknowledgement_message", {{"status", 1}, {"text", "Message is not valid"}}}};
  Json invalid = refused;
  invalid["header"]["sender"] = "";
  // An empty plan yields the plain "Ack". The refusal is a valid reply, so it sets no Err. With
  // the sender blanked, validation fails and its reason becomes Err. A bare string is no envelope
  // at all, so the error comes from the network layer before validation. In the rows with err set,
  // text is the expected Err message rather than the result's Text.
  const Reply replies[] = {
      {Json::object(), false, 0, "Ack"},
      {{{"reply", refused}}, false, 1, "Message is not valid"},
      {{{"reply", invalid}}, true, 1, "Sender cannot be negative"},
      {{{"reply", "text"}}, true, 1, "ClientStrategy::send() err:json: envelope is not an object"},
  };
  for (const auto& r : replies) {
    fc->Command({{"cmd", "acks"}, {"plan", Json::array({r.plan})}});
    // The plan must have been taken up before Send runs, or the reply would not be the one this
    // row expects.
    ASSERT_TRUE(fc->WaitEvent("acks"));
    auto res = (*client)->Main().Send(platform::Context(), good);
    EXPECT_EQ(static_cast<bool>(res.Err), r.err) << r.text;
    EXPECT_EQ(static_cast<int>(res.Status), r.status) << r.text;
    if (r.err) {
      EXPECT_EQ(res.Err.Message(), r.text);
    } else {
      EXPECT_EQ(res.Text, r.text);
    }
  }

  // Closing from the device: one DISCONNECT with an empty reason.
  ASSERT_TRUE((*client)->Destroy().ok());
  {
    // No wait is needed before counting, since Destroy returns after the end-of-link handling has
    // run.
    std::lock_guard lock(Ends().mu);
    ASSERT_EQ(Ends().got.size(), 1u);
    const auto& m = Ends().got[0];
    EXPECT_EQ(m.BusinessMessage->DataType, "DISCONNECTION_DETAILS");
    EXPECT_EQ(m.BusinessMessage->Data, "");
    EXPECT_EQ(m.Header->Sender, sid);
  }
  // Destroys the client and so closes the connection a second time; the count must stay at one.
  client->reset();
  EXPECT_EQ(Ends().got.size(), 1u);
  EXPECT_TRUE(fc->WaitEvent("disconnect"));
}

}  // namespace
}  // namespace lmf_lib::channel_client::transport
