// Sample tracks published through the fake media server: the far end
// (werift behind TURN) receives their RTP, and its receiver reports come back
// to the track.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "gripton_remote_control/video_translator/livekit_client/local_sample_track.h"
#include "gripton_remote_control/video_translator/livekit_client/relayed_server_test_base.h"
#include "gripton_remote_control/video_translator/livekit_client/room.h"
#include "platform/chan.h"
#include "tests/support/vp8_source/vp8_source.h"

namespace gripton_remote_control::video_translator::livekit_client {
namespace {

using tests::fake_livekit::Json;
using namespace std::chrono_literals;

// Live VP8 frames from the test encoder (30 per second); a reader that falls
// behind loses frames rather than stall the encoder.
class Vp8Provider final : public SampleProvider {
 public:
  Vp8Provider() {
    auto frames = frames_;
    source_ = tests::vp8_source::Vp8Source::Start([frames](std::span<const uint8_t> f, int64_t, bool) {
      frames.TrySend(Sample{std::string(f.begin(), f.end()), {}, std::chrono::nanoseconds(1'000'000'000 / 30), 0});
    });
  }
  bool ok() const { return source_ != nullptr; }
  std::expected<Sample, platform::Error> NextSample(const platform::Context& ctx) override {
    auto s = frames_.Recv(ctx);
    if (!s) return std::unexpected(platform::StatusError(s.status, &ctx));
    return std::move(*s);
  }
  platform::Error OnBind() override { return nullptr; }
  platform::Error OnUnbind() override { return nullptr; }

 private:
  platform::Chan<Sample> frames_{64};
  std::unique_ptr<tests::vp8_source::Vp8Source> source_;
};

// G.711 silence in 20 ms frames, at a steady audio level, for at most 60 s.
class PcmuProvider final : public AudioSampleProvider {
 public:
  std::expected<Sample, platform::Error> NextSample(const platform::Context&) override {
    if (++served_ > 3000) return std::unexpected(ErrEndOfSamples());
    return Sample{std::string(160, '\xff'), {}, 20ms, 0};
  }
  platform::Error OnBind() override { return nullptr; }
  platform::Error OnUnbind() override { return nullptr; }
  uint8_t CurrentAudioLevel() override { return 30; }

 private:
  int served_ = 0;
};

class SampleTrackPublishTest : public RelayedServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer({.sfu = {{"headerExtensions", true}}}));
    AnswerConnectsWith(JoinResponse());
  }

  std::optional<Json> Stream(const std::string& kind) {
    return server_->WaitEvent([kind](const Json& e) { return e["event"] == "sfu_rtp_stream" && e["kind"] == kind; },
                              30s);
  }
};

TEST_F(SampleTrackPublishTest, VideoLayerAndAudioReachTheFarEnd) {
  auto room = ConnectToRoomWithToken(url_, token_, nullptr);
  ASSERT_TRUE(room) << room.error().Message();
  auto local = (*room)->LocalParticipant();

  // An audio sample track rides along on the publisher connection; the
  // simulcast publish's offer carries it.
  auto audio = std::make_shared<LocalSampleTrack>(webrtc::RTPCodecCapability{"audio/PCMU", 8000}, "mic", "mic_0");
  auto audioTransceiver = local->GetPublisherPeerConnection()->AddTransceiverFromTrack(audio);
  ASSERT_TRUE(audioTransceiver) << audioTransceiver.error().Message();
  audio->SetTransceiver(*audioTransceiver);
  ASSERT_FALSE(audio->StartWrite(std::make_shared<PcmuProvider>(), nullptr));

  platform::Chan<webrtc::RTCPPacket> reports(256);
  LocalSampleTrackOptions o;
  o.RID = "f";
  o.VideoLayer.emplace();
  o.VideoLayer->set_quality(livekit::HIGH);
  o.VideoLayer->set_width(320);
  o.VideoLayer->set_height(240);
  o.OnRTCP = [reports](const webrtc::RTCPPacket& p) {
    if (p.Type == webrtc::kRTCPReceiverReport) reports.TrySend(p);
  };
  auto video = std::make_shared<LocalSampleTrack>(webrtc::RTPCodecCapability{"video/VP8", 90000}, "cam", "video_0", o);
  auto frames = std::make_shared<Vp8Provider>();
  ASSERT_TRUE(frames->ok());
  ASSERT_FALSE(video->StartWrite(frames, nullptr));
  std::vector<std::shared_ptr<LocalSampleTrack>> layers{video};
  TrackPublicationOptions opts;
  opts.Name = "arm";
  auto pub = local->PublishSimulcastTrack(layers, &opts);
  ASSERT_TRUE(pub) << pub.error().Message();
  ASSERT_TRUE(*pub);
  EXPECT_EQ((*pub)->SID(), "TR_1");
  EXPECT_EQ((*pub)->GetSimulcastTrack(livekit::HIGH), video);
  EXPECT_EQ((*pub)->GetSimulcastTrack(livekit::LOW), nullptr);
  EXPECT_TRUE(local->IsCameraEnabled());

  auto add = server_->WaitEvent([](const Json& e) { return e["event"] == "signal" && e["kind"] == "addTrack"; });
  ASSERT_TRUE(add);
  EXPECT_EQ((*add)["value"]["cid"], "cam");
  EXPECT_EQ((*add)["value"]["name"], "arm");
  EXPECT_EQ((*add)["value"]["source"], "CAMERA");
  EXPECT_EQ((*add)["value"]["width"], 320);
  EXPECT_EQ((*add)["value"]["layers"], Json::parse(R"([{"quality":"HIGH","width":320,"height":240}])"));

  // Whole VP8 frames with picture ids on the 90 kHz clock.
  std::optional<Json> vp8;
  for (int i = 0; i < 2; ++i) vp8 = server_->WaitEvent("sfu_rtp", 30s);
  ASSERT_TRUE(vp8);
  EXPECT_GE((*vp8)["keyFrames"].get<int>(), 1);
  EXPECT_TRUE((*vp8)["pictureIdsInOrder"].get<bool>());
  EXPECT_TRUE((*vp8)["timestampStepsOk"].get<bool>());
  auto v = Stream("video");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["payloadType"], 96);
  EXPECT_EQ((*v)["clockRate"], 90000);
  EXPECT_TRUE((*v)["sequenceInOrder"].get<bool>());
  // A layer is named by its RID, which the offer declares and the first
  // packets carry.
  EXPECT_EQ((*v)["extensions"]["urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"], "f") << v->dump();

  // 20 ms of G.711 per packet: 160 ticks of the 8 kHz clock, the level in
  // its extension.
  auto a = Stream("audio");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["payloadType"], 0);
  EXPECT_EQ((*a)["clockRate"], 8000);
  EXPECT_TRUE((*a)["sequenceInOrder"].get<bool>());
  ASSERT_FALSE((*a)["timestampSteps"].empty());
  for (const auto& step : (*a)["timestampSteps"]) EXPECT_EQ(step, 160) << a->dump();
  EXPECT_EQ((*a)["extensions"]["urn:ietf:params:rtp-hdrext:ssrc-audio-level"], 30) << a->dump();

  // werift's receiver reports about the video SSRC reach the track's RTCP
  // handler (and stop the mid/RID extensions, were they negotiated).
  const uint32_t videoSSRC = (*v)["ssrc"].get<uint32_t>();
  bool named = false;
  for (int i = 0; i < 20 && !named; ++i) {  // bounded: werift reports every 0.5 to 1.5 s
    auto rr = reports.RecvFor(10s);
    ASSERT_TRUE(rr);
    named = std::find(rr->SSRCs.begin(), rr->SSRCs.end(), videoSSRC) != rr->SSRCs.end();
  }
  EXPECT_TRUE(named);

  room->reset();  // closes the publisher connection, which unbinds the tracks
  EXPECT_FALSE(video->IsBound());
  EXPECT_FALSE(audio->IsBound());
}

// Three layers of one camera: one transceiver whose offer declares the rids
// and the simulcast list, three SSRCs on the wire, each tagged with its RID,
// each received by the far end.
TEST_F(SampleTrackPublishTest, ThreeLayersReachTheFarEnd) {
  auto room = ConnectToRoomWithToken(url_, token_, nullptr);
  ASSERT_TRUE(room) << room.error().Message();
  std::vector<std::shared_ptr<LocalSampleTrack>> layers;
  std::vector<std::shared_ptr<Vp8Provider>> sources;
  for (auto [rid, width, q] : {std::tuple{"h", 640u, livekit::HIGH}, std::tuple{"l", 160u, livekit::LOW},
                               std::tuple{"m", 320u, livekit::MEDIUM}}) {
    LocalSampleTrackOptions o;
    o.RID = rid;
    o.VideoLayer.emplace();
    o.VideoLayer->set_quality(q);
    o.VideoLayer->set_width(width);
    auto track = std::make_shared<LocalSampleTrack>(webrtc::RTPCodecCapability{"video/VP8", 90000}, "cam", "video_0", o);
    sources.push_back(std::make_shared<Vp8Provider>());
    ASSERT_TRUE(sources.back()->ok());
    ASSERT_FALSE(track->StartWrite(sources.back(), nullptr));
    layers.push_back(track);
  }
  auto pub = (*room)->LocalParticipant()->PublishSimulcastTrack(layers);
  ASSERT_TRUE(pub) << pub.error().Message();
  // Sorted in place, narrowest first; all layers announced.
  EXPECT_EQ(layers[0]->RID(), "l");
  EXPECT_EQ(layers[2]->RID(), "h");
  EXPECT_EQ((*pub)->GetSimulcastTrack(livekit::MEDIUM), layers[1]);
  auto add = server_->WaitEvent([](const Json& e) { return e["event"] == "signal" && e["kind"] == "addTrack"; });
  ASSERT_TRUE(add);
  EXPECT_EQ((*add)["value"]["layers"].size(), 3u);
  EXPECT_EQ((*add)["value"]["width"], 640);
  auto offer = server_->WaitEvent([](const Json& e) { return e["event"] == "signal" && e["kind"] == "offer"; }, 10s);
  ASSERT_TRUE(offer);
  const std::string sdp = (*offer)["value"]["sdp"];
  EXPECT_NE(sdp.find("a=simulcast:send l;m;h"), std::string::npos) << sdp;
  for (const char* rid : {"a=rid:l send", "a=rid:m send", "a=rid:h send"}) EXPECT_NE(sdp.find(rid), std::string::npos) << sdp;

  std::map<uint32_t, std::string> seen;  // SSRC -> RID
  for (int i = 0; i < 30 && seen.size() < 3; ++i) {
    auto v = Stream("video");
    ASSERT_TRUE(v) << "layers seen: " << seen.size();
    seen[(*v)["ssrc"].get<uint32_t>()] = (*v)["extensions"].value("urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id", "");
  }
  std::set<std::string> rids;
  for (const auto& [ssrc, rid] : seen) rids.insert(rid);
  EXPECT_EQ(rids, (std::set<std::string>{"l", "m", "h"}));
  if (rids.size() != 3) {
    auto answer = server_->WaitEvent("sfu_answer", 1s);
    if (answer) ADD_FAILURE() << "answer: " << (*answer)["sdp"].get<std::string>();
  }
  room->reset();
  for (const auto& t : layers) EXPECT_FALSE(t->IsBound());
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::livekit_client
