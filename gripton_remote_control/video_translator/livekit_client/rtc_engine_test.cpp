/*
 * Pins down the pauses between reconnect attempts, the debouncing of requests, and how an engine
 * joins, times out, resumes and restarts against a fake signalling and media server. The engine
 * tests first set the server's answer to a connect, then join, and judge the outcome both by the
 * engine's state and by the events the server reports. Waiting for an event also takes it off the
 * queue, so the order of the waits matters. Checks that nothing more happens use short, bounded
 * waits.
 */
#include "gripton_remote_control/video_translator/livekit_client/rtc_engine.h"

#include <gtest/gtest.h>

#include "gripton_remote_control/video_translator/livekit_client/relayed_server_test_base.h"
#include "platform/chan.h"

namespace gripton_remote_control::video_translator::livekit_client {
namespace {

using tests::fake_livekit::Json;
using namespace std::chrono_literals;

// Ten attempts leave nine pauses between them, n = 0 to 8. The squares add up to 204, and 204 ×
// 300 ms gives the 61200 ms checked at the end, the longest the engine pauses in total before it
// gives up.
TEST(ReconnectPause, SquaresOfTheAttemptTimes300ms) {
  std::chrono::milliseconds total{0};
  const int want[] = {0, 300, 1200, 2700, 4800, 7500, 10800, 14700, 19200};
  for (int n = 0; n < 9; ++n) {
    EXPECT_EQ(ReconnectPause(n).count(), want[n]);
    total += ReconnectPause(n);
  }
  EXPECT_EQ(total.count(), 61200);
}

// The requests come 50 ms apart, well inside the 150 ms delay, so each one must push the action
// back. The time is taken just before each call, so a correct delay can't measure short.
TEST(Debouncer, BurstGivesOneActionAfterTheLastRequest) {
  Debouncer d(150ms);
  platform::Chan<std::chrono::steady_clock::time_point> ran(4);
  std::chrono::steady_clock::time_point last;
  for (int i = 0; i < 3; ++i) {
    if (i) ran.RecvFor(50ms);  // 50 ms apart (nothing arrives meanwhile)
    last = std::chrono::steady_clock::now();
    d.Call([&ran] { ran.TrySend(std::chrono::steady_clock::now()); });
  }
  auto at = ran.RecvFor(5s);
  ASSERT_TRUE(at);
  EXPECT_GE(*at - last, 150ms);
  EXPECT_FALSE(ran.RecvFor(300ms));  // bounded check that no second action follows
}

// Each test passes join_ to OnConnect itself rather than having SetUp do it, so that it can change
// the answer before the server gets it.
class EngineTest : public RelayedServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer({}));
    url_ = "http://127.0.0.1:" + std::to_string(server_->port());  // the client asks for ws:// itself
    join_ = JoinResponse();
  }

  void OnConnect(const std::string& cmd, const Json& response) { AnswerConnectsWith(response, cmd); }

  Json join_;
};

// Publisher primary: the first offer goes out after the debounce, ICE comes
// up through the relay, and only relay candidates are trickled.
TEST_F(EngineTest, JoinConnectsThePublisherOverTheRelay) {
  OnConnect("on_connect", join_);
  auto client = std::make_shared<SignalClient>();
  RTCEngine engine(client, RTCEngine::PublishQueue(1));
  auto j = engine.Join(url_, token_, {.AutoSubscribe = true});
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_TRUE(engine.IsConnected());
  EXPECT_EQ(j->participant().sid(), "PA_self");
  // Counts signals until 200 ms pass without one. A single offer shows that the requests made
  // during the join were merged into one negotiation.
  int trickles = 0, offers = 0;
  for (;;) {
    auto ev = server_->WaitEvent([](const Json& e) { return e["event"] == "signal"; }, 200ms);
    if (!ev) break;
    if ((*ev)["kind"] == "offer") ++offers;
    if ((*ev)["kind"] != "trickle") continue;
    ++trickles;
    auto init = Json::parse((*ev)["value"]["candidateInit"].get<std::string>());
    EXPECT_NE(init["candidate"].get<std::string>().find(" typ relay"), std::string::npos) << init.dump();
    EXPECT_FALSE(init["sdpMid"].is_null());
  }
  EXPECT_GT(trickles, 0);
  EXPECT_EQ(offers, 1);
  // The publisher's two data channels, as the server sees them.
  std::map<std::string, Json> channels;
  // The two channels may open in either order, so they are stored by label before their settings
  // are compared.
  for (int i = 0; i < 2; ++i) {
    auto ev = server_->WaitEvent("sfu_datachannel", 10s);
    ASSERT_TRUE(ev);
    channels[(*ev)["label"]] = *ev;
  }
  EXPECT_EQ(channels["_lossy"]["ordered"], true);
  EXPECT_EQ(channels["_lossy"]["maxRetransmits"], 1);
  EXPECT_EQ(channels["_reliable"]["ordered"], true);
  EXPECT_TRUE(channels["_reliable"]["maxRetransmits"].is_null());
  engine.Close();
  EXPECT_FALSE(engine.IsConnected());
}

TEST_F(EngineTest, NoTurnServerTimesOut) {
  // Without ICE servers there is no relay candidate to connect through, so signalling succeeds but
  // ICE does not, and the wait for the connection has to run out.
  join_["join"]["iceServers"] = Json::array();
  OnConnect("on_connect", join_);
  auto client = std::make_shared<SignalClient>();
  RTCEngine engine(client, RTCEngine::PublishQueue(1));
  engine.JoinTimeout = 1500ms;
  auto j = engine.Join(url_, token_, {.AutoSubscribe = true});
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "could not connect after timeout");
  // The failed join closed its socket: nothing reconnects on its own.
  ASSERT_TRUE(server_->WaitEvent("rtc_close", 10s));
  EXPECT_FALSE(server_->WaitEvent("rtc_connect", 500ms));
}

// A dropped signalling socket is resumed; a resume whose first answer is not
// a join fails without a dial error, so the next attempt is a full restart.
TEST_F(EngineTest, DroppedSignallingResumesThenRestarts) {
  OnConnect("on_connect", join_);
  auto client = std::make_shared<SignalClient>();
  RTCEngine engine(client, RTCEngine::PublishQueue(1));
  // The callbacks use TrySend, so they can't block the engine's threads; 16 places are far more
  // than the test's few events.
  platform::Chan<std::string> events(16);
  engine.OnResuming = [&] { events.TrySend("resuming"); };
  engine.OnResumed = [&] { events.TrySend("resumed"); };
  engine.OnRestarted = [&](const livekit::JoinResponse&) { events.TrySend("restarted"); };
  engine.OnDisconnected = [&] { events.TrySend("disconnected"); };
  std::vector<std::chrono::milliseconds> pauses;
  // Records each pause and returns at once, so the test sees the schedule without waiting for it.
  engine.Pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  ASSERT_TRUE(engine.Join(url_, token_, {.AutoSubscribe = true}));
  // Takes the first join's connect off the queue, so that the next one found is the resume's.
  ASSERT_TRUE(server_->WaitEvent("rtc_connect"));

  Command({{"cmd", "drop"}});
  EXPECT_EQ(*events.RecvFor(20s), "resuming");
  auto again = server_->WaitEvent("rtc_connect", 20s);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["query"], "?protocol=8&sdk=cpp&version=0.10.2&auto_subscribe=0&reconnect=1");
  auto r = events.RecvFor(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "resumed");
  EXPECT_TRUE(engine.IsConnected());

  // Only the next connect gets this leave message; the restart after it is answered with the join
  // set at the start.
  OnConnect("on_next_connect", Json{{"leave", Json::object()}});
  Command({{"cmd", "drop"}});
  EXPECT_EQ(*events.RecvFor(20s), "resuming");
  r = events.RecvFor(60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "restarted");
  EXPECT_TRUE(engine.IsConnected());
  // The first drop resumed on its first attempt and so needed no pause. The second failed once,
  // giving ReconnectPause(0) = 0 ms, and then restarted.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{0ms}));
  engine.Close();
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::livekit_client
