/*
 * Checks URL building, the conversions and the whole life of a signalling connection, first
 * through plain calls and then against a fake LiveKit server on the loopback address. A fixture
 * test scripts the server, joins, and compares what the client returned or handed to a slot with
 * the events the server recorded. Values cross from the read task to the test thread through
 * bounded channels. The order matters: a script must be acknowledged before the join that meets
 * it, and slots are filled before Start.
 */
#include "gripton_remote_control/video_translator/livekit_client/signal_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/chan.h"
#include "tests/support/fake_livekit/fake_livekit.h"

namespace gripton_remote_control::video_translator::livekit_client {
namespace {

using tests::fake_livekit::Json;
using namespace std::chrono_literals;

// Whole strings are compared, so the order of the query parameters counts too. auto_subscribe is
// present in both states, as 1 or 0, while reconnect appears only when it is set.
TEST(JoinURL, QueryFollowsTheParameters) {
  EXPECT_EQ(JoinURL("https://media.example:7880", {.AutoSubscribe = true}),
            "wss://media.example:7880/rtc?protocol=8&sdk=cpp&version=0.10.2&auto_subscribe=1");
  EXPECT_EQ(JoinURL("https://media.example:7880", {.AutoSubscribe = true, .Reconnect = true}),
            "wss://media.example:7880/rtc?protocol=8&sdk=cpp&version=0.10.2&auto_subscribe=1&reconnect=1");
  EXPECT_EQ(JoinURL("http://h", {.AutoSubscribe = false, .Reconnect = true}),
            "ws://h/rtc?protocol=8&sdk=cpp&version=0.10.2&auto_subscribe=0&reconnect=1");
  // A WebSocket address passes through untouched, and "htt" is one letter short of the "http"
  // prefix, so a looser match would change it.
  EXPECT_EQ(ToWebsocketURL("wss://h"), "wss://h");
  EXPECT_EQ(ToWebsocketURL("htt"), "htt");
}

TEST(SessionDescriptionConversion, TypesByExactText) {
  // kUnknown has a text of its own, "unknown", so the round trip below holds for it as well.
  const std::pair<SDPType, const char*> cases[] = {{SDPType::kOffer, "offer"},
                                                   {SDPType::kPranswer, "pranswer"},
                                                   {SDPType::kAnswer, "answer"},
                                                   {SDPType::kRollback, "rollback"},
                                                   {SDPType::kUnknown, "unknown"}};
  for (const auto& [t, text] : cases) {
    auto p = ToProtoSessionDescription({t, "v=0\r\n"});
    EXPECT_EQ(p.type(), text);
    EXPECT_EQ(p.sdp(), "v=0\r\n");
    EXPECT_EQ(FromProtoSessionDescription(p), (SessionDescription{t, "v=0\r\n"}));
  }
  // The match is case-sensitive: "Offer" differs from "offer" in one letter and must give
  // kUnknown, not kOffer.
  livekit::SessionDescription odd;
  odd.set_type("Offer");
  EXPECT_EQ(FromProtoSessionDescription(odd).Type, SDPType::kUnknown);
}

TEST(CandidateInit, JsonBothWays) {
  // The line index 0 is a present value and must be written as 0, while the absent last field
  // becomes null. Testing for non-zero instead of for presence would mix up the two.
  ICECandidateInit c{"candidate:1 1 udp 2 10.0.0.1 5000 typ relay", "0", 0, std::nullopt};
  EXPECT_EQ(CandidateInitJSON(c),
            R"({"candidate":"candidate:1 1 udp 2 10.0.0.1 5000 typ relay","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})");
  EXPECT_EQ(CandidateInitFromJSON(CandidateInitJSON(c)), c);
  EXPECT_EQ(CandidateInitFromJSON("not json"), ICECandidateInit{});
}

// Without a join there is no connection, so reading and sending must return an error at once, each
// with its own text.
TEST(SignalClientNew, OperationsBeforeJoinFail) {
  SignalClient c;
  EXPECT_EQ(c.ReadResponse().error().Message(), "cannot read response before join");
  EXPECT_EQ(c.SendLeave().Message(), "client is not connected");
  EXPECT_TRUE(c.Join("", "t", {}).error().Is(ErrURLNotProvided()));
  // Nothing is expected to listen on port 1, so the dial itself fails. The error must both match
  // ErrSignalError and carry the dial prefix in its text.
  auto refused = c.Join("ws://127.0.0.1:1", "t", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrSignalError()));
  EXPECT_TRUE(refused.error().Message().starts_with("signal error dial error: ")) << refused.error().Message();
}

// A join response in the JSON form of Protocol Buffers, hence the camelCase names: "iceServers" is
// read back as ice_servers. Every fixture test that needs a successful join sends this one.
const Json kJoin = {{"join",
                     {{"room", {{"sid", "RM_1"}, {"name", "broadcast"}}},
                      {"participant", {{"sid", "PA_self"}, {"identity", "camera-0"}}},
                      {"iceServers", Json::array({{{"urls", {"turn:127.0.0.1:3478?transport=udp"}},
                                                   {"username", "u"},
                                                   {"credential", "c"}}})},
                      {"subscriberPrimary", true}}}};

class SignalClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "APIkey1";
  static constexpr const char* kSecret = "a-secret-long-enough-for-hs256-signing";

  // The token is signed with the key and secret the server was started with, and its grant covers
  // just the room "broadcast".
  void SetUp() override {
    server_ = tests::fake_livekit::StartFakeLivekit(kKey, kSecret);
    ASSERT_TRUE(server_);
    url_ = "http://127.0.0.1:" + std::to_string(server_->port());
    VideoGrant g;
    g.RoomJoin = true;
    g.Room = "broadcast";
    token_ = *AccessToken(kKey, kSecret).SetIdentity("camera-0").AddGrant(g).ToJWT();
  }

  // Waits for the server's "done", so the command has been handled before the test goes on. A
  // failed ASSERT here leaves only this helper, not the calling test.
  void Command(const Json& cmd) {
    server_->Command(cmd);
    ASSERT_TRUE(server_->WaitEvent("done"));
  }
  // Sets what the server sends once a client connects, in list order. Each entry pairs a response
  // with whether it goes as JSON text or as binary.
  void OnConnect(std::vector<Json> responses, bool text = false) {
    Json list = Json::array();
    for (auto& r : responses) list.push_back({{"json", r}, {"text", text}});
    Command({{"cmd", "on_connect"}, {"send", list}});
  }
  void Send(const Json& response, bool text = false) {
    Command({{"cmd", "send"}, {"json", response}, {"text", text}});
  }

  // The fixture outlives the locals of a test body, so a client declared in a test is destroyed
  // while this server still exists, unless the test resets it.
  std::unique_ptr<tests::fake_cloud::FakeCloud> server_;
  std::string url_;
  std::string token_;
};

TEST_F(SignalClientTest, JoinDialsWithTheBearerTokenAndReturnsTheJoinResponse) {
  OnConnect({kJoin});
  SignalClient c;
  auto j = c.Join(url_, token_, {.AutoSubscribe = true});
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(j->room().name(), "broadcast");
  EXPECT_EQ(j->participant().sid(), "PA_self");
  ASSERT_EQ(j->ice_servers_size(), 1);
  EXPECT_EQ(j->ice_servers(0).credential(), "c");
  EXPECT_TRUE(j->subscriber_primary());
  auto ev = server_->WaitEvent("rtc_connect");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["query"], "?protocol=8&sdk=cpp&version=0.10.2&auto_subscribe=1");
  ASSERT_TRUE(ev->contains("claims")) << ev->dump();
  EXPECT_EQ((*ev)["claims"]["sub"], "camera-0");
  // The grant is compared as a whole, so a field that was not set, written out as false for
  // example, would fail here.
  EXPECT_EQ((*ev)["claims"]["video"], (Json{{"roomJoin", true}, {"room", "broadcast"}}));
}

// A server that takes the socket and never answers: the join ends at its
// bound with a time-out error, and the server sees the socket go.
TEST_F(SignalClientTest, JoinWithoutAnswerEndsAtTheBound) {
  Command({{"cmd", "stall_join"}, {"on", true}});
  SignalClient c;
  // Replaces the default of 15 s so that the test reaches the bound quickly.
  c.JoinTimeout = 300ms;
  auto j = c.Join(url_, token_, {});
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().Is(ErrConnectionTimeout())) << j.error().Message();
  // A time-out must not match the general signal error as well, or the two could not be told
  // apart.
  EXPECT_FALSE(j.error().Is(ErrSignalError()));
  EXPECT_TRUE(server_->WaitEvent("rtc_connect"));
  EXPECT_TRUE(server_->WaitEvent("rtc_close"));
  // A resume that is accepted and never answered ends the same way.
  auto resumed = c.Join(url_, token_, {.Reconnect = true});
  // The same client is used again, so a join that timed out must leave it able to dial. The stall
  // is still switched on, which makes this one time out too.
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().Is(ErrConnectionTimeout()));
}

// A Close from another thread ends a join wherever it waits: on a server
// that takes the request and never answers the upgrade, and on one that
// upgrades and never sends the join response. Neither waits for the join's
// own bound.
TEST_F(SignalClientTest, CloseEndsAJoinInProgress) {
  const struct {
    const char* cmd;
    const char* stalled;
  } cases[] = {{"stall_upgrade", "rtc_upgrade_stalled"}, {"stall_join", "rtc_stalled"}};
  for (const auto& c : cases) {
    Command({{"cmd", c.cmd}, {"on", true}});
    SignalClient client;
    client.JoinTimeout = 10min;  // far beyond the bound of the wait below
    // Room for one result lets the joiner leave it behind and end, even if nobody is receiving
    // yet.
    platform::Chan<platform::Error> joined(1);
    std::thread joiner([&] {
      auto j = client.Join(url_, token_, {});
      // A join that succeeds is passed on as an empty error, which the check of *r after the join
      // of the thread reports as a failure.
      joined.TrySend(j ? platform::Error() : j.error());
    });
    // The outcome is kept and asserted only after joiner.join(). An ASSERT here would return with
    // the thread still joinable, and destroying such a std::thread ends the process.
    const bool stalled = server_->WaitEvent(c.stalled).has_value();
    client.Close();
    auto r = joined.RecvFor(30s);
    if (!r) server_.reset();  // the server's end ends the join, so the thread can be joined
    joiner.join();
    ASSERT_TRUE(stalled) << c.cmd;
    ASSERT_TRUE(r) << c.cmd << ": the join did not end at the close";
    EXPECT_TRUE(*r) << c.cmd;
    EXPECT_FALSE(r->Is(ErrConnectionTimeout())) << c.cmd << ": " << r->Message();
    // Switched off before the next case, since a connection stalled at the upgrade would never get
    // as far as the stalled join.
    Command({{"cmd", c.cmd}, {"on", false}});
  }
}

TEST_F(SignalClientTest, FirstMessageOtherThanJoinFailsButKeepsTheConnection) {
  // Two messages are queued: the join takes the leave and fails, and the refresh token is left for
  // the ReadResponse below.
  OnConnect({{{"leave", Json::object()}}, {{"refreshToken", "secret-refresh"}}});
  SignalClient c;
  auto j = c.Join(url_, token_, {});
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "unexpected response: leave");
  // Start was never called, so the test reads by hand. This shows that a wrong first message does
  // not close the connection.
  auto next = c.ReadResponse();
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->refresh_token(), "secret-refresh");
  // An error converts to true when it holds a failure, so EXPECT_FALSE on a send means that it
  // succeeded.
  EXPECT_FALSE(c.SendLeave());
  EXPECT_EQ((*server_->WaitEvent("signal"))["kind"], "leave");
}

TEST_F(SignalClientTest, TextAndBinaryResponsesReachTheSameSlots) {
  OnConnect({kJoin});
  SignalClient c;
  platform::Chan<std::vector<livekit::ParticipantInfo>> updates(4);
  platform::Chan<std::pair<ICECandidateInit, livekit::SignalTarget>> trickles(4);
  platform::Chan<SessionDescription> offers(4);
  platform::Chan<std::monostate> closed(1);
  c.OnParticipantUpdate = [&](const auto& list) { updates.TrySend(list); };
  c.OnTrickle = [&](const auto& init, auto target) { trickles.TrySend({init, target}); };
  c.OnOffer = [&](const auto& sd) { offers.TrySend(sd); };
  c.OnClose = [&] { closed.TrySend({}); };
  ASSERT_TRUE(c.Join(url_, token_, {}));
  c.Start();
  EXPECT_TRUE(c.IsStarted());
  c.Start();  // a running task: nothing more starts
  const Json update = {{"update", {{"participants", Json::array({{{"sid", "PA_2"}, {"identity", "viewer"}, {"state", "ACTIVE"}}})}}}};
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    Send(update, text);
    auto u = updates.RecvFor(10s);
    ASSERT_TRUE(u);
    ASSERT_EQ(u->size(), 1u);
    EXPECT_EQ((*u)[0].identity(), "viewer");
    EXPECT_EQ((*u)[0].state(), livekit::ParticipantInfo::ACTIVE);
  }
  // A candidate that is not valid JSON does not end the read task: the slot still runs, with an
  // empty init and the right target.
  Send({{"trickle", {{"candidateInit", "{not json"}, {"target", "SUBSCRIBER"}}}});
  auto t = trickles.RecvFor(10s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, ICECandidateInit{});
  EXPECT_EQ(t->second, livekit::SUBSCRIBER);
  Send({{"offer", {{"type", "offer"}, {"sdp", "v=0"}}}}, true);
  auto o = offers.RecvFor(10s);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (SessionDescription{SDPType::kOffer, "v=0"}));
  // A text message naming a field the client does not know ends the read task.
  Command({{"cmd", "send_text"}, {"data", R"({"noSuchKind":{}})"}});
  ASSERT_TRUE(closed.RecvFor(10s));
  // The flag is read as soon as OnClose has been seen, so it has to be cleared before that slot
  // runs.
  EXPECT_FALSE(c.IsStarted());
}

TEST_F(SignalClientTest, CloseEndsTheReadTaskOnce) {
  OnConnect({kJoin});
  SignalClient c;
  // Room for more than one entry, so that a second OnClose would be stored and found by the last
  // check.
  platform::Chan<std::monostate> closed(4);
  c.OnClose = [&] { closed.TrySend({}); };
  ASSERT_TRUE(c.Join(url_, token_, {}));
  c.Start();
  c.Close();
  c.Close();
  ASSERT_TRUE(closed.RecvFor(10s));
  EXPECT_FALSE(c.IsStarted());
  // A closed connection reads as "EOF", unlike a client that never joined, which gives the "before
  // join" text.
  EXPECT_EQ(c.ReadResponse().error().Message(), "EOF");
  EXPECT_FALSE(closed.RecvFor(200ms));  // bounded check that no second close fires
}

// Here the server ends the connection and the client never calls Close, yet OnClose must run all
// the same.
TEST_F(SignalClientTest, DroppedConnectionEndsTheReadTask) {
  OnConnect({kJoin});
  SignalClient c;
  platform::Chan<std::monostate> closed(1);
  c.OnClose = [&] { closed.TrySend({}); };
  ASSERT_TRUE(c.Join(url_, token_, {}));
  c.Start();
  Command({{"cmd", "drop"}});
  ASSERT_TRUE(closed.RecvFor(10s));
}

// A second join (a resume) ends the first connection's reader before the
// new one is read: every later message is handled exactly once.
TEST_F(SignalClientTest, RejoinLeavesOneReader) {
  OnConnect({kJoin});
  SignalClient c;
  platform::Chan<std::string> rooms(8);
  c.OnRoomUpdate = [&](const livekit::Room& r) { rooms.TrySend(r.metadata()); };
  ASSERT_TRUE(c.Join(url_, token_, {.AutoSubscribe = true}));
  c.Start();
  // No Close comes first: Join itself has to end the running reader. It does not start a new one,
  // so Start is called again below.
  auto again = c.Join(url_, token_, {.Reconnect = true});
  ASSERT_TRUE(again) << again.error().Message();
  c.Start();
  auto ev = server_->WaitEvent("rtc_connect");
  // Events are taken in order, so the first wait consumes the first join's connect and this one
  // gets the resume's.
  ev = server_->WaitEvent("rtc_connect");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["query"], "?protocol=8&sdk=cpp&version=0.10.2&auto_subscribe=0&reconnect=1");
  // Were each message handled twice, the six entries would still fit in the channel's eight
  // places, and the order check or the final TryRecv would find the extras.
  for (int i = 0; i < 3; ++i) Send({{"roomUpdate", {{"room", {{"metadata", std::to_string(i)}}}}}});
  for (int i = 0; i < 3; ++i) {
    auto m = rooms.RecvFor(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, std::to_string(i));
  }
  EXPECT_FALSE(rooms.TryRecv());
}

TEST_F(SignalClientTest, ConcurrentSendsStayWhole) {
  OnConnect({kJoin});
  SignalClient c;
  ASSERT_TRUE(c.Join(url_, token_, {}));
  constexpr int kPerThread = 50;
  // Large messages make it likely that two writes overlap. With the one-letter prefix each
  // description is 20001 bytes, the size checked below.
  const std::string big(20000, 'x');
  auto send = [&](const std::string& prefix) {
    for (int i = 0; i < kPerThread; ++i) EXPECT_FALSE(c.SendOffer({SDPType::kOffer, prefix + big}));
  };
  std::thread a(send, "a"), b(send, "b");
  a.join();
  b.join();
  for (int i = 0; i < 2 * kPerThread; ++i) {
    // Waiting for either event makes a garbled message fail at once with its content, instead of
    // as a missing signal after a time-out.
    auto ev = server_->WaitEvent([](const Json& j) { return j["event"] == "signal" || j["event"] == "signal_error"; });
    ASSERT_TRUE(ev);
    ASSERT_EQ((*ev)["event"], "signal") << ev->dump().substr(0, 200);
    EXPECT_EQ((*ev)["value"]["sdp"].get<std::string>().size(), big.size() + 1);
  }
}

TEST(SignalClientTls, UntrustedCertificateIsRefused) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/lk_sig_tls_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  ASSERT_TRUE(tests::fake_cloud::MakeTestCertificates(dir, "localhost"));
  auto server = tests::fake_livekit::StartFakeLivekit("k", "s", dir + "/server.pem", dir + "/server.key");
  ASSERT_TRUE(server);
  SignalClient c;
  auto j = c.Join("https://localhost:" + std::to_string(server->port()), "t", {});
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().Is(ErrSignalError()));
  // The refusal comes during the TLS handshake, before the HTTP request that would carry the
  // token, so the server records no connect.
  EXPECT_EQ(server->Count("rtc_connect"), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::livekit_client
