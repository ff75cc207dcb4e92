// The room's receive side against the fake server with real peers: a remote
// participant (werift behind TURN) publishes a video track toward the
// device's subscriber connection and talks on the data channels.
#include <gtest/gtest.h>

#include "gripton_remote_control/video_translator/livekit_client/room.h"
#include "platform/chan.h"
#include "tests/support/fake_livekit/fake_livekit.h"
#include "tests/support/turn_server/turn_server.h"

namespace gripton_remote_control::video_translator::livekit_client {
namespace {

using tests::fake_livekit::Json;
using namespace std::chrono_literals;

class RoomSubscriberTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "APIkey1";
  static constexpr const char* kSecret = "a-secret-long-enough-for-hs256-signing";

  void SetUp() override {
    turn_ = tests::turn_server::TurnServer::Start("turnuser", "turnpass");
    ASSERT_TRUE(turn_);
    server_ = tests::fake_livekit::StartFakeLivekit(kKey, kSecret);
    ASSERT_TRUE(server_);
    url_ = "ws://127.0.0.1:" + std::to_string(server_->port());
    VideoGrant g;
    g.RoomJoin = true;
    g.Room = "broadcast";
    g.CanPublish = true;
    g.CanSubscribe = true;
    token_ = *AccessToken(kKey, kSecret).SetIdentity("camera-0").AddGrant(g).ToJWT();
    Json ice = Json::array();
    ice.push_back(Json{{"urls", Json::array({turn_->URL()})}, {"username", "turnuser"}, {"credential", "turnpass"}});
    Command({{"cmd", "sfu"}, {"iceServers", ice}});
    // PA_pub publishes the camera track TR_v; PA_v only watches.
    Json others = Json::parse(R"([
        {"sid":"PA_pub","identity":"camera-1","state":"ACTIVE",
         "tracks":[{"sid":"TR_v","type":"VIDEO","source":"CAMERA","mimeType":"video/VP8"}]},
        {"sid":"PA_v","identity":"viewer","state":"ACTIVE"}])");
    Json join = {{"join",
                  {{"room", {{"sid", "RM_1"}, {"name", "broadcast"}}},
                   {"participant", {{"sid", "PA_self"}, {"identity", "camera-0"}}},
                   {"otherParticipants", others},
                   {"iceServers", ice}}}};
    Json list = Json::array();
    list.push_back(Json{{"json", join}, {"text", false}});
    Command({{"cmd", "on_connect"}, {"send", list}});
  }

  void Command(const Json& cmd) {
    server_->Command(cmd);
    ASSERT_TRUE(server_->WaitEvent("done"));
  }
  void Signal(const Json& response) { Command({{"cmd", "send"}, {"json", response}, {"text", false}}); }
  // The server offers the subscriber connection (with the track when given:
  // its SSRC goes to `ssrc`) and waits until both of its data channels are
  // open.
  void OfferSubscriber(const Json& track = nullptr, uint32_t* ssrc = nullptr) {
    Json cmd = {{"cmd", "subscriber_offer"}};
    if (!track.is_null()) cmd["track"] = track;
    Command(cmd);
    if (ssrc) {
      auto ev = server_->WaitEvent("sub_track");
      ASSERT_TRUE(ev);
      *ssrc = (*ev)["ssrc"].get<uint32_t>();
    }
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(server_->WaitEvent("sub_datachannel_open", 30s));
  }

  std::unique_ptr<tests::turn_server::TurnServer> turn_;
  std::unique_ptr<tests::fake_cloud::FakeCloud> server_;
  std::string url_;
  std::string token_;
};

// The remote camera's track arrives with its receiver and is subscribed; the
// sender reports of the far end reach OnRTCP, and a key-frame request of the
// device reaches the far end as a PLI about that stream.
TEST_F(RoomSubscriberTest, RemoteTrackIsSubscribedWithItsRTCP) {
  RoomCallback cb;
  struct Subscribed {
    webrtc::RemoteTrack track;
    std::shared_ptr<RemoteTrackPublication> pub;
    std::shared_ptr<RemoteParticipant> participant;
  };
  platform::Chan<Subscribed> subscribed(4);
  platform::Chan<webrtc::RTCPPacket> rtcp(256);
  cb.Participant.OnTrackSubscribed = [&](const webrtc::RemoteTrack& t, auto pub, auto p) {
    pub->OnRTCP([&rtcp](const webrtc::RTCPPacket& pk) { rtcp.TrySend(pk); });
    subscribed.TrySend({t, pub, p});
  };
  auto room = ConnectToRoomWithToken(url_, token_, &cb);
  ASSERT_TRUE(room) << room.error().Message();
  auto pub0 = std::dynamic_pointer_cast<RemoteTrackPublication>((*room)->GetParticipant("PA_pub")->getPublication("TR_v"));
  ASSERT_TRUE(pub0);
  EXPECT_FALSE(pub0->IsSubscribed());

  uint32_t ssrc = 0;
  ASSERT_NO_FATAL_FAILURE(OfferSubscriber(Json{{"streamId", "PA_pub|TR_v"}, {"trackId", "TR_v"}}, &ssrc));
  auto s = subscribed.RecvFor(30s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->participant->SID(), "PA_pub");
  EXPECT_EQ(s->pub, pub0);
  EXPECT_EQ(s->track.StreamID, "PA_pub|TR_v");
  EXPECT_EQ(s->track.ID, "TR_v");
  EXPECT_EQ(s->track.Kind, "video");
  EXPECT_EQ(s->track.SSRC, ssrc);
  EXPECT_TRUE(pub0->IsSubscribed());
  ASSERT_TRUE(pub0->Receiver());
  EXPECT_EQ(pub0->Receiver()->SSRC(), ssrc);
  EXPECT_EQ(pub0->TrackRemote()->SSRC, ssrc);

  // werift sends a sender report every 0.5 to 1.5 s.
  bool senderReport = false;
  for (int i = 0; i < 100 && !senderReport; ++i) {
    auto pk = rtcp.RecvFor(10s);
    ASSERT_TRUE(pk);
    EXPECT_TRUE(pk->Concerns(ssrc));
    senderReport = pk->Type == webrtc::kRTCPSenderReport && pk->SenderSSRC == ssrc;
  }
  EXPECT_TRUE(senderReport);

  s->participant->WritePLI(ssrc);
  auto fb = server_->WaitEvent("sub_feedback", 20s);
  ASSERT_TRUE(fb);
  EXPECT_EQ((*fb)["type"], webrtc::kRTCPPayloadFeedback);
  EXPECT_EQ((*fb)["fmt"], webrtc::kRTCPFormatPLI);
  EXPECT_EQ((*fb)["mediaSsrc"], ssrc);
  EXPECT_EQ((*fb)["senderSsrc"], ssrc);
  EXPECT_FALSE(subscribed.TryRecv());
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::livekit_client
