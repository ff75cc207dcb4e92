#include "gripton_remote_control/video_translator/livekit_client/room.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "gripton_remote_control/video_translator/livekit_client/relayed_server_test_base.h"
#include "platform/chan.h"
#include "platform/testing/descriptors.h"
#include "tests/support/vp8_source/vp8_source.h"

namespace gripton_remote_control::video_translator::livekit_client {
namespace {

using tests::fake_livekit::Json;
using namespace std::chrono_literals;

TEST(UnpackStreamID, SplitsAtTheFirstBar) {
  EXPECT_EQ(unpackStreamID("PA_1|TR_2"), std::make_pair(std::string("PA_1"), std::string("TR_2")));
  EXPECT_EQ(unpackStreamID("PA_1"), std::make_pair(std::string("PA_1"), std::string()));
  EXPECT_EQ(unpackStreamID("PA_1|TR_2|x"), std::make_pair(std::string("PA_1"), std::string("TR_2|x")));
}

TEST(RoomCallback, MergeReplacesOnlySetSlots) {
  RoomCallback c = NewRoomCallback();
  int disconnected = 0;
  RoomCallback mine;
  mine.OnDisconnected = [&] { ++disconnected; };
  c.Merge(&mine);
  c.Merge(nullptr);
  c.OnDisconnected();
  EXPECT_EQ(disconnected, 1);
  ASSERT_TRUE(c.OnReconnected);
  c.OnReconnected();  // still the no-op
  ASSERT_TRUE(c.Participant.OnTrackMuted);
}

class RoomTest : public RelayedServerTest {
 protected:
  void SetUp() override {
    // Credentials with characters that must be percent-encoded in the TURN URL.
    ASSERT_NO_FATAL_FAILURE(StartServer({.turnPassword = "turn+pass/="}));
    Json others = Json::array();
    others.push_back(Json{{"sid", "PA_a"}, {"identity", "camera-1"}, {"state", "ACTIVE"}});
    others.push_back(Json{{"sid", "PA_b"}, {"identity", "viewer"}, {"state", "ACTIVE"}});
    join_ = JoinResponse(others);
    join_["join"]["room"]["metadata"] = "m0";
    AnswerConnectsWith(join_);
  }

  Json join_;
};

// The device's road: join, publish a VP8 track fed by a live encoder, and
// the far end (werift behind TURN) receives whole, ordered VP8 frames.
TEST_F(RoomTest, PublishesLiveVideoThroughTheRelay) {
  auto room = ConnectToRoomWithToken(url_, token_, nullptr);
  ASSERT_TRUE(room) << room.error().Message();
  auto ev = server_->WaitEvent("rtc_connect");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["query"], "?protocol=8&sdk=cpp&version=0.10.2&auto_subscribe=1");
  EXPECT_EQ((*room)->Name(), "broadcast");
  EXPECT_EQ((*room)->LocalParticipant()->SID(), "PA_self");
  EXPECT_EQ((*room)->GetParticipants().size(), 2u);

  auto track = std::make_shared<webrtc::LocalVideoTrack>("video", "video_0");
  auto video = tests::vp8_source::Vp8Source::Start(
      [track](std::span<const uint8_t> f, int64_t ts, bool key) { track->WriteFrame(f, ts, key); });
  ASSERT_TRUE(video);
  auto pub = (*room)->LocalParticipant()->PublishTrack(track);
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ((*pub)->SID(), "TR_1");
  EXPECT_EQ((*pub)->Kind(), "video");
  EXPECT_TRUE((*room)->LocalParticipant()->IsCameraEnabled());

  auto add = server_->WaitEvent([](const Json& e) { return e["event"] == "signal" && e["kind"] == "addTrack"; });
  ASSERT_TRUE(add);
  const Json& a = (*add)["value"];
  EXPECT_EQ(a["cid"], "video");
  EXPECT_EQ(a["type"], "VIDEO");
  EXPECT_EQ(a["source"], "CAMERA");
  EXPECT_FALSE(a.contains("name"));
  EXPECT_EQ(a["layers"], Json::parse(R"([{"quality":"HIGH"}])"));

  ASSERT_TRUE(server_->WaitEvent("sfu_track", 30s));
  std::optional<Json> stats;
  for (int i = 0; i < 3; ++i) stats = server_->WaitEvent("sfu_rtp", 30s);  // 90 frames
  ASSERT_TRUE(stats);
  EXPECT_GE((*stats)["frames"].get<int>(), 90);
  EXPECT_GE((*stats)["keyFrames"].get<int>(), 1);
  EXPECT_TRUE((*stats)["pictureIdsInOrder"].get<bool>());
  EXPECT_TRUE((*stats)["timestampStepsOk"].get<bool>());

  // The server mutes the track: the publication follows and tells the server once.
  Command({{"cmd", "send"}, {"json", Json::parse(R"({"mute":{"sid":"TR_1","muted":true}})")}, {"text", false}});
  auto mute = server_->WaitEvent([](const Json& e) { return e["event"] == "signal" && e["kind"] == "mute"; });
  ASSERT_TRUE(mute);
  EXPECT_EQ((*mute)["value"], Json::parse(R"({"sid":"TR_1","muted":true})"));
  EXPECT_TRUE((*pub)->IsMuted());
  EXPECT_FALSE((*room)->LocalParticipant()->IsCameraEnabled());

  // The server unpublishes it: the publication goes and the publisher renegotiates.
  Command({{"cmd", "send"}, {"json", Json::parse(R"({"trackUnpublished":{"trackSid":"TR_1"}})")}, {"text", false}});
  ASSERT_TRUE(server_->WaitEvent([](const Json& e) { return e["event"] == "signal" && e["kind"] == "offer"; }, 10s));
  EXPECT_TRUE((*room)->LocalParticipant()->Tracks().empty());
  EXPECT_FALSE(track->IsBound());
  video.reset();
}

TEST_F(RoomTest, UnansweredPublishTimesOut) {
  Command({{"cmd", "auto_publish"}, {"on", false}});
  auto room = ConnectToRoomWithToken(url_, token_, nullptr);
  ASSERT_TRUE(room) << room.error().Message();
  (*room)->LocalParticipant()->PublishTimeout = 500ms;
  auto pub = (*room)->LocalParticipant()->PublishTrack(std::make_shared<webrtc::LocalVideoTrack>("video", "video_0"));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().Message(), "timed out publishing track");
}

// A track whose codec cannot be sent is refused by the publish, not
// reported published while nothing would reach the server.
TEST_F(RoomTest, PublishRefusesATrackWhoseCodecCannotBeSent) {
  auto room = ConnectToRoomWithToken(url_, token_, nullptr);
  ASSERT_TRUE(room) << room.error().Message();
  auto pub = (*room)->LocalParticipant()->PublishTrack(
      std::make_shared<webrtc::LocalVideoTrack>("video", "video_0", "video/AV1"));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().Message(), "codec video/AV1 cannot be sent");
  EXPECT_TRUE((*room)->LocalParticipant()->Tracks().empty());
}

TEST_F(RoomTest, ParticipantUpdatesFollowTheServer) {
  RoomCallback cb;
  platform::Chan<std::string> connected(4);
  platform::Chan<std::string> metadata(4);
  cb.OnParticipantConnected = [&](std::shared_ptr<RemoteParticipant> p) { connected.TrySend(p->Identity()); };
  cb.Participant.OnMetadataChanged = [&](const std::string&, std::shared_ptr<Participant> p) {
    metadata.TrySend(p->Identity());
  };
  auto room = ConnectToRoomWithToken(url_, token_, &cb);
  ASSERT_TRUE(room) << room.error().Message();
  EXPECT_EQ((*room)->GetParticipants().size(), 2u);
  EXPECT_FALSE(connected.TryRecv());

  Json update = Json::parse(R"({"update":{"participants":[
      {"sid":"PA_c","identity":"late","state":"ACTIVE"},
      {"sid":"PA_gone","identity":"x","state":"DISCONNECTED"},
      {"sid":"PA_self","identity":"camera-0","metadata":"mine"}]}})");
  Command({{"cmd", "send"}, {"json", update}, {"text", false}});
  auto who = connected.RecvFor(10s);
  ASSERT_TRUE(who);
  EXPECT_EQ(*who, "late");
  // The local participant's own record went to the local participant; it
  // is applied after the newcomer's, so wait for it.
  auto changed = metadata.RecvFor(10s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, "camera-0");
  EXPECT_EQ((*room)->GetParticipants().size(), 3u);
  EXPECT_EQ((*room)->GetParticipant("PA_self"), nullptr);
  EXPECT_EQ((*room)->LocalParticipant()->Metadata(), "mine");

  // Nothing keeps the signalling client (and its reader thread) past its room.
  std::weak_ptr<SignalClient> client = (*room)->Engine().Client();
  room->reset();
  EXPECT_TRUE(client.expired());
}

int OpenDescriptors() { return static_cast<int>(platform::test_support::OpenDescriptors().size()); }

// A broadcast is started and stopped many times in one process: a room that
// published a track takes its media transport, ICE agent and their sockets
// with it when it goes.
TEST_F(RoomTest, AClosedRoomLeavesNoDescriptorBehind) {
  auto publishAndLeave = [&] {
    auto room = ConnectToRoomWithToken(url_, token_, nullptr);
    ASSERT_TRUE(room) << room.error().Message();
    auto track = std::make_shared<webrtc::LocalVideoTrack>("video", "video_0");
    ASSERT_TRUE((*room)->LocalParticipant()->PublishTrack(track));
    // The far end has the track: ICE and DTLS are up on the relay.
    ASSERT_TRUE(server_->WaitEvent("sfu_track", 30s));
  };
  ASSERT_NO_FATAL_FAILURE(publishAndLeave());  // the first one also opens what the process keeps
  const int before = OpenDescriptors();
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(publishAndLeave());
  // Bounded: what the stack closes on its own threads is closed within 5 s.
  int after = OpenDescriptors();
  for (int i = 0; i < 100 && after > before; ++i) {
    std::this_thread::sleep_for(50ms);
    after = OpenDescriptors();
  }
  EXPECT_EQ(after, before);
}

int MemoryMappings() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// A server may send events the room passes on (speaker changes here) as
// fast as it likes: each costs neither a thread nor memory that stays until
// the room goes.
TEST_F(RoomTest, AFloodOfEventsCostsNoThreadEach) {
  RoomCallback cb;
  platform::Chan<std::string> metadata(1);
  cb.OnRoomMetadataChanged = [&](const std::string& m) { metadata.TrySend(m); };
  auto room = ConnectToRoomWithToken(url_, token_, &cb);
  ASSERT_TRUE(room) << room.error().Message();
  const int before = MemoryMappings();
  Command({{"cmd", "send"}, {"json", Json::parse(R"({"speakersChanged":{}})")}, {"text", false}, {"count", 3000}});
  // Messages are handled in order: once this one is, so are the 3000.
  Command({{"cmd", "send"}, {"json", Json::parse(R"({"roomUpdate":{"room":{"metadata":"after"}}})")}, {"text", false}});
  auto m = metadata.RecvFor(30s);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "after");
  EXPECT_LT(MemoryMappings() - before, 300);
  EXPECT_EQ((*room)->Metadata(), "after");
}

// Subscriber primary: the join waits for the server's subscriber offer and
// returns once that connection is up; after a resumed signalling connection
// the room tells the server its state (answer, subscriptions, data channels).
TEST_F(RoomTest, SubscriberPrimaryResumeSendsSyncState) {
  join_["join"]["subscriberPrimary"] = true;
  Json list = Json::array();
  list.push_back(Json{{"json", join_}, {"text", false}});
  Command({{"cmd", "on_connect"}, {"send", list}});
  RoomCallback cb;
  platform::Chan<std::string> events(8);
  cb.OnReconnecting = [&] { events.TrySend("reconnecting"); };
  cb.OnReconnected = [&] { events.TrySend("reconnected"); };
  platform::Chan<platform::Error> joined(1);
  auto room = CreateRoom(&cb);
  std::thread joiner([&] { joined.TrySend(room->JoinWithToken(url_, token_)); });
  ASSERT_TRUE(server_->WaitEvent("rtc_connect"));
  Command({{"cmd", "subscriber_offer"}});
  auto err = joined.RecvFor(30s);
  joiner.join();
  ASSERT_TRUE(err);
  ASSERT_FALSE(*err) << err->Message();
  auto answer = server_->WaitEvent([](const Json& e) { return e["event"] == "signal" && e["kind"] == "answer"; });
  ASSERT_TRUE(answer);
  // No publisher offer at a subscriber-primary join.
  EXPECT_FALSE(server_->WaitEvent([](const Json& e) { return e["event"] == "signal" && e["kind"] == "offer"; }, 300ms));

  Command({{"cmd", "drop"}});
  EXPECT_EQ(*events.RecvFor(20s), "reconnecting");
  auto r = events.RecvFor(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "reconnected");
  auto sync = server_->WaitEvent([](const Json& e) { return e["event"] == "signal" && e["kind"] == "syncState"; }, 10s);
  ASSERT_TRUE(sync);
  const Json& v = (*sync)["value"];
  EXPECT_EQ(v["answer"]["type"], "answer");
  bool subscriberReliable = false;
  for (const auto& dc : v.value("dataChannels", Json::array())) {
    subscriberReliable = subscriberReliable || (dc["label"] == "_reliable" && dc["target"] == "SUBSCRIBER");
  }
  EXPECT_TRUE(subscriberReliable) << v.dump();
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::livekit_client

