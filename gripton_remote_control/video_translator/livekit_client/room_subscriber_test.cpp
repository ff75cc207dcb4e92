// The room's receive side against the fake server with real peers: a remote
// participant (werift behind TURN) publishes a video track toward the
// device's subscriber connection and talks on the data channels.
#include <gtest/gtest.h>

#include "gripton_remote_control/video_translator/livekit_client/relayed_server_test_base.h"
#include "gripton_remote_control/video_translator/livekit_client/room.h"
#include "platform/chan.h"

namespace gripton_remote_control::video_translator::livekit_client {
namespace {

using tests::fake_livekit::Json;
using namespace std::chrono_literals;

class RoomSubscriberTest : public RelayedServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer({.canSubscribe = true}));
    // PA_pub publishes the camera track TR_v; PA_v only watches.
    Json others = Json::parse(R"([
        {"sid":"PA_pub","identity":"camera-1","state":"ACTIVE",
         "tracks":[{"sid":"TR_v","type":"VIDEO","source":"CAMERA","mimeType":"video/VP8"}]},
        {"sid":"PA_v","identity":"viewer","state":"ACTIVE"}])");
    AnswerConnectsWith(JoinResponse(others));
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

std::vector<std::string> SIDs(const std::vector<std::shared_ptr<Participant>>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->SID());
  return out;
}

// Speaker updates from signalling (who changed) and from a speaker packet on
// a data channel (who speaks now) reach the participants, ActiveSpeakers and
// the callbacks.
TEST_F(RoomSubscriberTest, SpeakerUpdatesReachTheParticipants) {
  RoomCallback cb;
  platform::Chan<std::vector<std::string>> active(8);
  platform::Chan<std::string> speaking(16);
  cb.OnActiveSpeakersChanged = [&](const auto& ps) { active.TrySend(SIDs(ps)); };
  cb.Participant.OnIsSpeakingChanged = [&](auto p) { speaking.TrySend(p->SID() + (p->IsSpeaking() ? "+" : "-")); };
  auto room = ConnectToRoomWithToken(url_, token_, &cb);
  ASSERT_TRUE(room) << room.error().Message();
  auto pub = (*room)->GetParticipant("PA_pub");
  auto viewer = (*room)->GetParticipant("PA_v");

  const struct {
    const char* speakers;  // the speakersChanged entries
    std::vector<std::string> active;
    std::vector<std::string> speakingChanges;
  } steps[] = {
      {R"([{"sid":"PA_pub","level":0.2,"active":true},{"sid":"PA_v","level":0.7,"active":true},
           {"sid":"PA_unknown","level":0.9,"active":true}])",
       {"PA_v", "PA_pub"},
       {"PA_pub+", "PA_v+"}},
      {R"([{"sid":"PA_v","level":0,"active":false},{"sid":"PA_self","level":0.4,"active":true}])",
       {"PA_self", "PA_pub"},
       {"PA_v-", "PA_self+"}},
  };
  for (const auto& st : steps) {
    Signal(Json{{"speakersChanged", {{"speakers", Json::parse(st.speakers)}}}});
    auto a = active.RecvFor(10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, st.active);
    EXPECT_EQ(SIDs((*room)->ActiveSpeakers()), st.active);
    for (const auto& want : st.speakingChanges) EXPECT_EQ(*speaking.RecvFor(1s), want);
  }
  EXPECT_FLOAT_EQ(pub->AudioLevel(), 0.2f);
  EXPECT_FALSE(viewer->IsSpeaking());
  EXPECT_FLOAT_EQ((*room)->LocalParticipant()->AudioLevel(), 0.4f);

  // A speaker packet names who speaks now: the local participant and an
  // unknown one; every remote participant not named falls silent.
  ASSERT_NO_FATAL_FAILURE(OfferSubscriber());
  Command({{"cmd", "sub_data"},
           {"label", "_lossy"},
           {"json", Json::parse(R"({"kind":"LOSSY","speaker":{"speakers":[
               {"sid":"PA_self","level":0.6,"active":true},{"sid":"PA_unknown","level":0.9,"active":true}]}})")}});
  auto a = active.RecvFor(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, std::vector<std::string>{"PA_self"});
  EXPECT_EQ(SIDs((*room)->ActiveSpeakers()), std::vector<std::string>{"PA_self"});
  EXPECT_EQ(*speaking.RecvFor(1s), "PA_pub-");
  EXPECT_FALSE(pub->IsSpeaking());
  EXPECT_FLOAT_EQ(pub->AudioLevel(), 0.0f);
  EXPECT_FLOAT_EQ((*room)->LocalParticipant()->AudioLevel(), 0.6f);
  EXPECT_TRUE((*room)->LocalParticipant()->IsSpeaking());
}

// User packets on the subscriber's data channels (binary or JSON) reach the
// sender's own handler and then the room's; packets from this participant
// itself or from an unknown sender are dropped.
TEST_F(RoomSubscriberTest, UserPacketsReachTheCallbacks) {
  RoomCallback cb;
  platform::Chan<std::string> got(16);
  cb.Participant.OnDataReceived = [&](const std::string& data, auto p) { got.TrySend("room:" + p->SID() + ":" + data); };
  auto room = ConnectToRoomWithToken(url_, token_, &cb);
  ASSERT_TRUE(room) << room.error().Message();
  for (const char* sid : {"PA_pub", "PA_v"}) {
    (*room)->GetParticipant(sid)->Callback.OnDataReceived = [&](const std::string& data, auto p) {
      got.TrySend("own:" + p->SID() + ":" + data);
    };
  }
  ASSERT_NO_FATAL_FAILURE(OfferSubscriber());

  // Payloads with their Base64 form, which the JSON form of a packet carries.
  const struct {
    const char* label;
    bool text;
    const char* sender;
    bool delivered;
    const char* payload;
    const char* base64;
  } cases[] = {
      {"_reliable", false, "PA_pub", true, "p0", "cDA="},   {"_lossy", false, "PA_v", true, "p1", "cDE="},
      {"_reliable", true, "PA_v", true, "p2", "cDI="},      {"_reliable", false, "PA_self", false, "p3", "cDM="},
      {"_lossy", true, "PA_nobody", false, "p4", "cDQ="},
  };
  auto send = [&](const char* label, bool text, const std::string& sender, const char* base64) {
    Command({{"cmd", "sub_data"},
             {"label", label},
             {"text", text},
             {"json",
              {{"kind", std::string(label) == "_lossy" ? "LOSSY" : "RELIABLE"},
               {"user", {{"participantSid", sender}, {"payload", base64}}}}}});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    send(c.label, c.text, c.sender, c.base64);
    // A dropped packet is followed by one that is delivered on the same
    // channel: the next callback must be for that one.
    const std::string sender = c.delivered ? c.sender : "PA_pub";
    const std::string data = c.delivered ? c.payload : "ok";
    if (!c.delivered) send(c.label, false, sender, "b2s=");
    auto own = got.RecvFor(10s);
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, "own:" + sender + ":" + data);
    auto roomWide = got.RecvFor(1s);
    ASSERT_TRUE(roomWide);
    EXPECT_EQ(*roomWide, "room:" + sender + ":" + data);
  }
}

// PublishData sends a user packet from this participant on the publisher's
// reliable or lossy channel, as the kind says; another kind sends nothing.
TEST_F(RoomSubscriberTest, PublishDataReachesTheServerChannels) {
  auto room = ConnectToRoomWithToken(url_, token_, nullptr);
  ASSERT_TRUE(room) << room.error().Message();
  auto& engine = (*room)->Engine();
  platform::Chan<std::monostate> never;
  for (int i = 0; i < 300 && !(engine.ReliableDC()->IsOpen() && engine.LossyDC()->IsOpen()); ++i) {
    never.RecvFor(10ms);  // bounded: 300 polls of the channels' state
  }
  ASSERT_TRUE(engine.ReliableDC()->IsOpen() && engine.LossyDC()->IsOpen());
  const struct {
    livekit::DataPacket::Kind kind;
    const char* label;
    const char* kindName;
  } cases[] = {{livekit::DataPacket::RELIABLE, "_reliable", "RELIABLE"}, {livekit::DataPacket::LOSSY, "_lossy", "LOSSY"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE((*room)->LocalParticipant()->PublishData("hi", c.kind, {"PA_v", "PA_pub"}));
    auto ev = server_->WaitEvent("sfu_data", 10s);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["label"], c.label);
    const Json& p = (*ev)["packet"];
    EXPECT_EQ(p.value("kind", "RELIABLE"), c.kindName) << p.dump();
    EXPECT_EQ(p["user"]["participantSid"], "PA_self");
    EXPECT_EQ(p["user"]["payload"], "aGk=");  // "hi"
    EXPECT_EQ(p["user"]["destinationSids"], Json::parse(R"(["PA_v","PA_pub"])"));
  }
  EXPECT_FALSE((*room)->LocalParticipant()->PublishData("x", livekit::DataPacket::Kind(7), {}));
  EXPECT_FALSE(server_->WaitEvent("sfu_data", 300ms));
}

// With the server gone every attempt fails to dial, so all ten are resumes;
// the pauses follow n² × 300 ms, and then the room is disconnected for good.
TEST_F(RoomSubscriberTest, ReconnectionGivesUpAfterTenAttempts) {
  RoomCallback cb;
  platform::Chan<std::string> events(32);
  cb.OnReconnecting = [&] { events.TrySend("reconnecting"); };
  cb.OnReconnected = [&] { events.TrySend("reconnected"); };
  cb.OnDisconnected = [&] { events.TrySend("disconnected"); };
  auto room = CreateRoom(&cb);
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
  room->Engine().Pause = [&](std::chrono::milliseconds d) {
    std::lock_guard g(mu);
    pauses.push_back(d);
  };
  ASSERT_FALSE(room->JoinWithToken(url_, token_));
  server_.reset();  // the signalling socket drops and nothing answers any more
  EXPECT_EQ(*events.RecvFor(20s), "reconnecting");
  auto e = events.RecvFor(60s);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "disconnected");
  EXPECT_FALSE(events.RecvFor(200ms));
  EXPECT_TRUE(room->Engine().IsClosed());
  std::lock_guard g(mu);
  std::vector<std::chrono::milliseconds> want;
  for (int n = 0; n < kMaxReconnectAttempts - 1; ++n) want.push_back(ReconnectPause(n));
  EXPECT_EQ(pauses, want);
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::livekit_client
