#include "gripton_remote_control/video_translator/livekit_client/webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/chan.h"
#include "tests/support/turn_server/turn_server.h"
#include "tests/support/vp8_source/vp8_source.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(TurnURL, CredentialsArePercentEncoded) {
  EXPECT_EQ(TurnURL("turn:127.0.0.1:3478?transport=udp", "u", "p"), "turn://u:p@127.0.0.1:3478?transport=udp");
  EXPECT_EQ(TurnURL("turns:media.example:443?transport=tcp", "1700000000:dev", "a+b/c=="),
            "turns://1700000000%3Adev:a%2Bb%2Fc%3D%3D@media.example:443?transport=tcp");
  EXPECT_EQ(TurnURL("stun:127.0.0.1:3478", "u", "p"), "");
}

TEST(MidsOf, OneEntryPerMediaSection) {
  EXPECT_EQ(MidsOf("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\nm=application 9 x\r\na=mid:1\r\n"),
            (std::vector<std::string>{"0", "1"}));
}

// Two peer connections negotiate through a TURN server on loopback with
// relay-only ICE: only relay candidates are trickled, ICE comes up, a data
// channel carries a message and the far end gets the video track.
TEST(PeerConnection, RelayOnlyLoopback) {
  auto turn = tests::turn_server::TurnServer::Start("user", "pass");
  ASSERT_TRUE(turn);
  Configuration cfg;
  cfg.ICEServers.push_back({{turn->URL()}, "user", "pass"});
  auto a = NewPeerConnection(cfg);
  auto b = NewPeerConnection(cfg);
  ASSERT_TRUE(a && b);
  PeerConnection& pa = **a;
  PeerConnection& pb = **b;
  std::mutex mu;
  std::vector<std::string> candidates;
  platform::Chan<ICECandidateInit> toB(256), toA(256);
  pa.OnICECandidate([&](const ICECandidateInit& c) {
    {
      std::lock_guard g(mu);
      candidates.push_back(c.Candidate);
    }
    toB.TrySend(c);
  });
  pb.OnICECandidate([&](const ICECandidateInit& c) {
    {
      std::lock_guard g(mu);
      candidates.push_back(c.Candidate);
    }
    toA.TrySend(c);
  });
  platform::Chan<ICEConnectionState> statesA(64);
  pa.OnICEConnectionStateChange([&](ICEConnectionState s) { statesA.TrySend(s); });
  platform::Chan<std::pair<RemoteTrack, std::shared_ptr<RTPReceiver>>> tracks(4);
  pb.OnTrack([&](const RemoteTrack& t, std::shared_ptr<RTPReceiver> r) { tracks.TrySend({t, std::move(r)}); });
  platform::Chan<std::string> messages(4);
  std::shared_ptr<DataChannel> remoteDc;
  pb.OnDataChannel([&](std::shared_ptr<DataChannel> dc) {
    dc->OnMessage([&](bool, const std::string& m) { messages.TrySend(m); });
    std::lock_guard g(mu);
    remoteDc = dc;
  });

  auto dc = pa.CreateDataChannel("_reliable", true, std::nullopt);
  ASSERT_TRUE(dc) << dc.error().Message();
  auto track = std::make_shared<LocalVideoTrack>("video", "video_0");
  auto sender = pa.AddTransceiverSendOnly(track);
  ASSERT_TRUE(sender) << sender.error().Message();
  EXPECT_FALSE(track->IsBound());

  auto offer = pa.CreateOffer();
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_NE(offer->SDP.find("a=sendonly"), std::string::npos);
  EXPECT_NE(offer->SDP.find("VP8"), std::string::npos);
  ASSERT_FALSE(pa.SetLocalDescription(*offer));
  EXPECT_EQ(pa.GetSignalingState(), SignalingState::kHaveLocalOffer);
  ASSERT_FALSE(pb.SetRemoteDescription(*offer));
  auto answer = pb.CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_FALSE(pb.SetLocalDescription(*answer));
  ASSERT_FALSE(pa.SetRemoteDescription(*answer));
  EXPECT_EQ(pa.GetSignalingState(), SignalingState::kStable);
  ASSERT_TRUE(pa.RemoteDescription());

  // Trickle both ways until A is connected (bounded by the deadline).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool connected = false;
  while (!connected && std::chrono::steady_clock::now() < deadline) {
    std::optional<ICECandidateInit> ca, cb;
    std::optional<ICEConnectionState> st;
    platform::SelectFor(1s, platform::RecvCase(toB, &cb), platform::RecvCase(toA, &ca),
                        platform::RecvCase(statesA, &st));
    if (cb) EXPECT_FALSE(pb.AddICECandidate(*cb));
    if (ca) EXPECT_FALSE(pa.AddICECandidate(*ca));
    if (st) connected = *st == ICEConnectionState::kConnected || *st == ICEConnectionState::kCompleted;
  }
  ASSERT_TRUE(connected);
  {
    std::lock_guard g(mu);
    ASSERT_FALSE(candidates.empty());
    for (const auto& c : candidates) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  }
  EXPECT_TRUE(track->IsBound());

  // Frames flow once bound; the far end sees the track.
  auto video = tests::vp8_source::Vp8Source::Start(
      [track](std::span<const uint8_t> f, int64_t ts, bool key) { track->WriteFrame(f, ts, key); });
  ASSERT_TRUE(video);
  auto got = tracks.RecvFor(20s);
  ASSERT_TRUE(got);
  const auto& [t, receiver] = *got;
  EXPECT_EQ(t.Kind, "video");
  EXPECT_EQ(t.StreamID, "video_0");
  // The receiver reads the sender reports of the track's stream.
  ASSERT_TRUE(receiver);
  EXPECT_NE(t.SSRC, 0u);
  EXPECT_EQ(receiver->SSRC(), t.SSRC);
  auto batch = receiver->ReadRTCP(platform::WithTimeout(platform::Context(), 20s));
  ASSERT_TRUE(batch) << batch.error().Message();
  ASSERT_FALSE(batch->empty());
  for (const auto& p : *batch) EXPECT_TRUE(p.Concerns(t.SSRC));
  EXPECT_EQ(batch->front().Type, kRTCPSenderReport);

  for (int i = 0; i < 100 && !(*dc)->IsOpen(); ++i) {
    statesA.RecvFor(100ms);  // bounded: 100 polls of the channel's state
  }
  ASSERT_TRUE((*dc)->IsOpen());
  EXPECT_FALSE((*dc)->Send("hello"));
  auto m = messages.RecvFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "hello");
  video.reset();
  EXPECT_FALSE(pa.Close());
  EXPECT_FALSE(pb.Close());
  EXPECT_FALSE(track->IsBound());
  // A closed connection ends its receivers' reads (after what was queued).
  std::expected<std::vector<RTCPPacket>, platform::Error> rest;
  for (int i = 0; i < 100 && (rest = receiver->ReadRTCP(platform::Context())); ++i) {
  }
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().Is(ErrReceiverClosed()));
  EXPECT_TRUE(pb.WriteRTCP({PictureLossIndication(1, t.SSRC)}));
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
