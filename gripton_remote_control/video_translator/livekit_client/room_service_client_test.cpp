/*
 * Checks the room-service client end to end against a fake server running on a local port, after a
 * few plain checks of URL rewriting, empty credentials and the authorization header. The fixture
 * starts the server with a known key and secret; tests script its replies with Command, make a
 * call, then read what the server recorded through NextCall. A scripted reply has to be confirmed
 * by a "done" event before the call that depends on it.
 */
#include "gripton_remote_control/video_translator/livekit_client/room_service_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/fake_livekit/fake_livekit.h"

namespace gripton_remote_control::video_translator::livekit_client {
namespace {

using tests::fake_livekit::Json;

TEST(ToHttpURL, RewritesOnlyWebSocketSchemes) {
  // Besides the two rewritten schemes, the table covers text with no scheme and inputs shorter
  // than the two letters compared, "w" and "", which must come back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"wss://media.example:7880/base", "https://media.example:7880/base"},
      {"ws://127.0.0.1:7880", "http://127.0.0.1:7880"},
      {"https://media.example", "https://media.example"},
      {"http://media.example", "http://media.example"},
      {"media.example:7880", "media.example:7880"},
      {"w", "w"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToHttpURL(in), want) << in;
}

TEST(AccessToken, EmptyKeyOrSecretIsRefused) {
  EXPECT_TRUE(AccessToken("", "secret").ToJWT().error().Is(ErrKeysMissing()));
  EXPECT_TRUE(AccessToken("key", "").ToJWT().error().Is(ErrKeysMissing()));
  EXPECT_EQ(ErrKeysMissing().Message(), "missing API key or secret key");
}

TEST(NewHeaderWithToken, OneAuthorizationEntry) {
  EXPECT_EQ(newHeaderWithToken("abc"), (Header{{"Authorization", "Bearer abc"}}));
}

// Each test gets its own server, so recorded calls and scripted replies do not carry over from one
// test to the next.
class RoomServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "APIkey1";
  static constexpr const char* kSecret = "a-secret-long-enough-for-hs256-signing";

  void SetUp() override {
    server_ = tests::fake_livekit::StartFakeLivekit(kKey, kSecret);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null server.
    ASSERT_TRUE(server_);
    // The ws scheme is deliberate: every call through this URL also depends on the constructor's
    // rewrite to http.
    url_ = "ws://127.0.0.1:" + std::to_string(server_->port());
  }

  // Takes the next recorded call, so tests must read events in the order they made the calls. It
  // uses EXPECT, since ASSERT cannot be used in a function that returns a value; without an event
  // the caller gets a null Json.
  Json NextCall() {
    auto ev = server_->WaitEvent("twirp");
    EXPECT_TRUE(ev);
    return ev ? *ev : Json();
  }

  std::unique_ptr<tests::fake_cloud::FakeCloud> server_;
  std::string url_;
};

// Every method posts to its Twirp path with a token that the server's own
// token library accepts, carrying exactly the grant of the method.
TEST_F(RoomServiceTest, EachCallCarriesItsGrant) {
  RoomServiceClient client(url_, kKey, kSecret);
  const platform::Context ctx;
  struct Case {
    const char* method;
    std::function<platform::Error()> call;
    Json grant;
  };
  livekit::RoomParticipantIdentity who;
  who.set_room("broadcast-7");
  who.set_identity("camera-0");
  livekit::ListParticipantsRequest list;
  list.set_room("broadcast-7");
  livekit::CreateRoomRequest create;
  create.set_name("broadcast-7");
  livekit::DeleteRoomRequest del;
  del.set_room("broadcast-7");
  // Reduces the differing std::expected results to a plain error, so that one table can hold calls
  // with different response types. An empty Error, which tests as false, means success.
  auto err = [](auto r) { return r ? platform::Error() : r.error(); };
  const Case cases[] = {
      {"CreateRoom", [&] { return err(client.CreateRoom(ctx, create)); }, Json{{"roomCreate", true}}},
      {"ListRooms", [&] { return err(client.ListRooms(ctx, {})); }, Json{{"roomList", true}}},
      {"DeleteRoom", [&] { return err(client.DeleteRoom(ctx, del)); }, Json{{"roomCreate", true}}},
      {"ListParticipants", [&] { return err(client.ListParticipants(ctx, list)); },
       Json{{"roomAdmin", true}, {"room", "broadcast-7"}}},
      {"RemoveParticipant", [&] { return err(client.RemoveParticipant(ctx, who)); },
       Json{{"roomAdmin", true}, {"room", "broadcast-7"}}},
      {"GetParticipant", [&] { return err(client.GetParticipant(ctx, who)); },
       Json{{"roomAdmin", true}, {"room", "broadcast-7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_FALSE(c.call());
    Json ev = NextCall();
    EXPECT_EQ(ev["method"], c.method);
    EXPECT_EQ(ev["contentType"], "application/protobuf");
    ASSERT_TRUE(ev.contains("claims")) << ev.dump();
    const Json& claims = ev["claims"];
    EXPECT_EQ(claims["iss"], kKey);
    // The token authorises a service call and not a participant, so it carries no subject.
    EXPECT_FALSE(claims.contains("sub"));
    // The validity window is 6 * 3600 = 21600 seconds, measured between the token's own two times
    // so that the test's clock does not matter.
    EXPECT_EQ(claims["exp"].get<int64_t>() - claims["nbf"].get<int64_t>(), 6 * 3600);
    // Compares the whole object: an extra permission or a stray room name fails as surely as a
    // missing one.
    EXPECT_EQ(claims["video"], c.grant);
  }
  // The request body arrives whole.
  EXPECT_TRUE(client.RemoveParticipant(ctx, who));
  EXPECT_EQ(NextCall()["request"], (Json{{"room", "broadcast-7"}, {"identity", "camera-0"}}));
}

TEST_F(RoomServiceTest, AnswersAreDecoded) {
  Json rooms = Json::array();
  rooms.push_back(Json{{"sid", "RM_1"}, {"name", "a"}});
  rooms.push_back(Json{{"name", "b"}});
  Json reply = Json::object();
  reply["rooms"] = rooms;
  // The second room has no sid, so the reply also covers a field left out.
  server_->Command(Json{{"cmd", "twirp_reply"}, {"method", "ListRooms"}, {"json", reply}});
  // Without this wait the call could overtake the command and get the server's ordinary answer.
  ASSERT_TRUE(server_->WaitEvent("done"));
  RoomServiceClient client(url_, kKey, kSecret);
  auto r = client.ListRooms({}, {});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->rooms_size(), 2);
  EXPECT_EQ(r->rooms(0).sid(), "RM_1");
  EXPECT_EQ(r->rooms(1).name(), "b");
}

// A server may answer with more than any answer needs: the call ends with
// an error once the reply passes its bound, instead of taking it all in.
TEST_F(RoomServiceTest, AnOversizedAnswerIsRefused) {
  // 20 << 20 is 20971520 bytes of metadata, above the bound of 16777216 (16 << 20) that the
  // expected message names.
  server_->Command(Json{{"cmd", "twirp_reply"}, {"method", "ListRooms"}, {"metadataBytes", 20 << 20}});
  ASSERT_TRUE(server_->WaitEvent("done"));
  RoomServiceClient client(url_, kKey, kSecret);
  auto r = client.ListRooms({}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "twirp error internal: reply larger than 16777216 bytes");
}

TEST_F(RoomServiceTest, MissingKeySendsNothing) {
  // One half of the credentials is blank in each round, since either one missing must stop the
  // call before the network.
  for (auto [key, secret] : {std::pair{"", kSecret}, std::pair{kKey, ""}}) {
    RoomServiceClient client(url_, key, secret);
    livekit::DeleteRoomRequest del;
    del.set_room("r");
    auto r = client.DeleteRoom({}, del);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrKeysMissing()));
  }
  // The next call the server sees is this one: nothing went out before.
  RoomServiceClient good(url_, kKey, kSecret);
  ASSERT_TRUE(good.ListRooms({}, {}));
  EXPECT_EQ(NextCall()["method"], "ListRooms");
}

TEST_F(RoomServiceTest, RefusalsComeBackAsTwirpErrors) {
  // The key matches the server's, so only the signature can be at fault.
  RoomServiceClient wrongSecret(url_, kKey, "another-secret-of-sufficient-length");
  auto r = wrongSecret.ListRooms({}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("twirp error unauthenticated: ")) << r.error().Message();

  server_->Command(Json{{"cmd", "twirp_error"}, {"method", "DeleteRoom"}, {"status", 404}, {"code", "not_found"},
                        {"msg", "room not found"}});
  ASSERT_TRUE(server_->WaitEvent("done"));
  RoomServiceClient client(url_, kKey, kSecret);
  // The empty request is enough, because the scripted error answers by method name; the code and
  // message must come through in the client's text.
  auto d = client.DeleteRoom({}, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "twirp error not_found: room not found");
}

TEST_F(RoomServiceTest, TwoCallsCarryTwoTokens) {
  RoomServiceClient client(url_, kKey, kSecret);
  ASSERT_TRUE(client.ListRooms({}, {}));
  const Json first = NextCall()["claims"];
  // Tokens carry whole seconds: the second call is signed a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(client.ListRooms({}, {}));
  const Json second = NextCall()["claims"];
  // The 1100 ms pause exceeds one second, so the whole-second start time must move on; a cached
  // token would repeat the first value.
  EXPECT_GT(second["nbf"].get<int64_t>(), first["nbf"].get<int64_t>());
  EXPECT_EQ(second["exp"].get<int64_t>() - second["nbf"].get<int64_t>(), 6 * 3600);
}

TEST_F(RoomServiceTest, CancelledContextEndsTheCall) {
  RoomServiceClient client(url_, kKey, kSecret);
  auto ctx = platform::WithCancel({});
  // Cancelled before the call starts, so the result does not depend on how fast the server
  // answers.
  ctx.Cancel();
  auto r = client.ListRooms(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::ErrCanceled()));
}

// https is verified: a server whose certificate no trusted CA signed is refused.
TEST(RoomServiceTls, UntrustedCertificateIsRefused) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
  char tmpl[] = "/tmp/lk_tls_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  ASSERT_TRUE(tests::fake_cloud::MakeTestCertificates(dir, "localhost"));
  auto server = tests::fake_livekit::StartFakeLivekit("k", "s", dir + "/server.pem", dir + "/server.key");
  ASSERT_TRUE(server);
  RoomServiceClient client("wss://localhost:" + std::to_string(server->port()), "k", "s");
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(client.BaseURL().rfind("https://localhost:", 0), 0u);
  auto r = client.ListRooms({}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("SSL"), std::string::npos) << r.error().Message();
  // The handshake fails before the HTTP request, so the server records no call and the token is
  // never sent.
  EXPECT_EQ(server->Count("twirp"), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::livekit_client
