#include "gripton_remote_control/video_translator/livekit_client/local_sample_track.h"

#include <gtest/gtest.h>

#include <atomic>

#include "gripton_remote_control/video_translator/livekit_client/errors.h"
#include "gripton_remote_control/video_translator/livekit_client/local_participant.h"
#include "platform/chan.h"

namespace gripton_remote_control::video_translator::livekit_client {
namespace {

using namespace std::chrono_literals;

TEST(PayloaderForCodec, ByMimeTypeWithoutRegardToCase) {
  struct Case {
    const char* mime;
    bool found;
  };
  const Case cases[] = {
      {"video/H264", true},  {"video/h264", true}, {"audio/opus", true}, {"AUDIO/OPUS", true},
      {"video/VP8", true},   {"video/vp9", true},  {"audio/G722", true}, {"audio/PCMU", true},
      {"audio/pcma", true},  {"video/AV1", false}, {"audio/vp8", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto p = payloaderForCodec({c.mime, 90000});
    EXPECT_EQ(bool(p), c.found) << c.mime;
    if (!c.found && !p) {
      EXPECT_TRUE(p.error().Is(webrtc::ErrNoPayloaderForCodec())) << c.mime;
    }
  }
  // VP8 carries picture ids: X and I set, the id counting up per frame.
  auto vp8 = payloaderForCodec({"video/VP8", 90000});
  ASSERT_TRUE(vp8);
  const std::string frame(2500, 'x');
  auto first = (*vp8)->Payload(1188, frame);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(uint8_t(first[0][0]), 0x90);  // X and S
  EXPECT_EQ(uint8_t(first[1][0]), 0x80);  // X, not the start
  EXPECT_EQ(uint8_t(first[0][1]), 0x80);  // I
  EXPECT_EQ(uint8_t(first[0][2]), 0);
  for (const auto& p : first) EXPECT_LE(p.size(), 1188u);
  EXPECT_EQ(uint8_t((*vp8)->Payload(1188, "y")[0][2]), 1);
}

// H.264 from an Annex B access unit: SPS and PPS in one STAP-A, a large IDR
// slice in FU-A fragments (S on the first, E on the last), delimiters dropped.
TEST(PayloaderForCodec, H264AggregatesParameterSetsAndFragmentsLargeUnits) {
  auto h264 = payloaderForCodec({"video/H264", 90000});
  ASSERT_TRUE(h264);
  const std::string sps("\x67\x42\x00\x1f", 4), pps("\x68\xce\x3c\x80", 4);
  const std::string idr = "\x65" + std::string(2500, 'i');
  const std::string au = std::string("\0\0\0\1\x09\xf0", 6) + std::string("\0\0\0\1", 4) + sps +
                         std::string("\0\0\1", 3) + pps + std::string("\0\0\0\1", 4) + idr;
  auto ps = (*h264)->Payload(1188, au);
  ASSERT_EQ(ps.size(), 4u);
  EXPECT_EQ(ps[0], std::string("\x78\0\4", 3) + sps + std::string("\0\4", 2) + pps);
  std::string rebuilt = "\x65";
  for (size_t i = 1; i < ps.size(); ++i) {
    EXPECT_LE(ps[i].size(), 1188u);
    EXPECT_EQ(uint8_t(ps[i][0]), 0x7c);  // FU-A with the unit's NRI
    EXPECT_EQ(uint8_t(ps[i][1]), (i == 1 ? 0x80 : 0) | (i == 3 ? 0x40 : 0) | 5);
    rebuilt += ps[i].substr(2);
  }
  EXPECT_EQ(rebuilt, idr);
  // VP9: B on the first fragment, E on the last, one picture id per frame.
  auto vp9 = payloaderForCodec({"video/VP9", 90000});
  ASSERT_TRUE(vp9);
  auto v = (*vp9)->Payload(1188, std::string(2000, 'v'));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(uint8_t(v[0][0]), 0x98);
  EXPECT_EQ(uint8_t(v[1][0]), 0x94);
  EXPECT_EQ(v[0].substr(1, 2), v[1].substr(1, 2));
}

// A peer connection's binding that keeps every packet written.
struct FakeBinding {
  platform::Chan<std::string> packets{1024};
  platform::Chan<std::vector<webrtc::RTCPPacket>> rtcp{16};

  struct Reader : webrtc::RTPReceiver {
    explicit Reader(platform::Chan<std::vector<webrtc::RTCPPacket>> c) : c_(c) {}
    uint32_t SSRC() const override { return 0; }
    std::expected<std::vector<webrtc::RTCPPacket>, platform::Error> ReadRTCP(const platform::Context& ctx) override {
      auto r = c_.Recv(ctx);
      if (!r) return std::unexpected(webrtc::ErrReceiverClosed());
      return std::move(*r);
    }
    platform::Chan<std::vector<webrtc::RTCPPacket>> c_;
  };

  webrtc::TrackLocalContext Context(std::vector<webrtc::RTPHeaderExtension> exts = {}) {
    webrtc::TrackLocalContext ctx;
    ctx.SSRC = 0x11223344;
    ctx.PayloadType = 111;
    ctx.HeaderExtensions = std::move(exts);
    auto c = packets;
    ctx.WriteRTP = [c](std::string_view p) {
      c.TrySend(std::string(p));
      return platform::Error();
    };
    ctx.RTCP = std::make_shared<Reader>(rtcp);
    return ctx;
  }
};

struct Parsed {
  bool marker;
  uint8_t pt;
  uint16_t seq;
  uint32_t ts, ssrc;
  std::string ext;  // the extension block, without its header
  std::string payload;
};

Parsed Parse(const std::string& b) {
  auto u16 = [&](size_t i) { return uint16_t(uint8_t(b[i]) << 8 | uint8_t(b[i + 1])); };
  auto u32 = [&](size_t i) { return uint32_t(u16(i)) << 16 | u16(i + 2); };
  Parsed p{(uint8_t(b[1]) & 0x80) != 0, uint8_t(b[1] & 0x7f), u16(2), u32(4), u32(8), "", ""};
  size_t at = 12;
  if (b[0] & 0x10) {
    const size_t words = u16(14);
    p.ext = b.substr(16, words * 4);
    at = 16 + words * 4;
  }
  p.payload = b.substr(at);
  return p;
}

std::vector<Parsed> Drain(platform::Chan<std::string>& c) {
  std::vector<Parsed> out;
  while (auto p = c.TryRecv()) out.push_back(Parse(*p));
  return out;
}

Sample Sample20ms(size_t bytes = 160) { return Sample{std::string(bytes, '\x55'), {}, 20ms, 0}; }

TEST(LocalSampleTrack, SequenceAndTimestampArithmetic) {
  LocalSampleTrack track({"audio/PCMU", 8000}, "mic", "stream");
  FakeBinding b;
  EXPECT_FALSE(track.WriteSample(Sample20ms(), nullptr));  // before the binding: nothing
  EXPECT_TRUE(Drain(b.packets).empty());
  ASSERT_FALSE(track.Bind(b.Context()));
  EXPECT_TRUE(track.IsBound());
  EXPECT_EQ(track.Kind(), "audio");

  const auto t0 = std::chrono::system_clock::time_point(1000s);
  ASSERT_FALSE(track.WriteSample(Sample20ms(), nullptr));
  Sample dropped = Sample20ms();
  dropped.PrevDroppedPackets = 2;
  ASSERT_FALSE(track.WriteSample(dropped, nullptr));
  ASSERT_FALSE(track.WriteSample(Sample{std::string(10, 'a'), t0, -1ns, 0}, nullptr));
  ASSERT_FALSE(track.WriteSample(Sample{std::string(10, 'b'), t0 + 40ms, -1ns, 0}, nullptr));
  ASSERT_FALSE(track.WriteSample(Sample20ms(), nullptr));
  // A source clock that goes back yields no samples, not a wrapped count.
  ASSERT_FALSE(track.WriteSample(Sample{std::string(10, 'c'), t0, -1ns, 0}, nullptr));
  ASSERT_FALSE(track.WriteSample(Sample20ms(), nullptr));

  auto ps = Drain(b.packets);
  ASSERT_EQ(ps.size(), 7u);
  const uint16_t s0 = ps[0].seq;
  const uint32_t t = ps[0].ts;
  struct Want {
    uint16_t seq;
    uint32_t ts;
  };
  const Want want[] = {
      {0, 0},     // 160 samples
      {3, 480},   // two dropped packets: two sequence numbers and 2 x 160 samples skipped
      {4, 640},   // the first negative duration counts as none
      {5, 640},   // 40 ms since the previous one: 320 samples
      {6, 960},   //
      {7, 1120},  // backwards: 0 samples
      {8, 1120},
  };
  for (size_t i = 0; i < ps.size(); ++i) {
    EXPECT_EQ(uint16_t(ps[i].seq - s0), want[i].seq) << i;
    EXPECT_EQ(ps[i].ts - t, want[i].ts) << i;
    EXPECT_EQ(ps[i].pt, 111) << i;  // the bound payload type and SSRC, not the packetiser's zeros
    EXPECT_EQ(ps[i].ssrc, 0x11223344u) << i;
    EXPECT_TRUE(ps[i].marker) << i;
    EXPECT_TRUE(ps[i].ext.empty()) << i;
  }

  // A frame larger than the MTU: consecutive numbers, one timestamp, the
  // marker on the last packet only.
  LocalSampleTrack video({"video/VP8", 90000}, "v", "s");
  FakeBinding vb;
  ASSERT_FALSE(video.Bind(vb.Context()));
  ASSERT_FALSE(video.WriteSample(Sample{std::string(3000, 'v'), {}, 33ms, 0}, nullptr));
  auto vs = Drain(vb.packets);
  ASSERT_EQ(vs.size(), 3u);
  for (size_t i = 0; i < vs.size(); ++i) {
    EXPECT_EQ(uint16_t(vs[i].seq - vs[0].seq), i);
    EXPECT_EQ(vs[i].ts, vs[0].ts);
    EXPECT_EQ(vs[i].marker, i == 2);
    EXPECT_LE(vs[i].payload.size() + 12, 1200u);
  }
  EXPECT_FALSE(video.Unbind());
  EXPECT_FALSE(video.IsBound());
  EXPECT_FALSE(video.WriteSample(Sample{std::string(30, 'v'), {}, 33ms, 0}, nullptr));
  EXPECT_TRUE(Drain(vb.packets).empty());  // unbound: written nowhere
  EXPECT_TRUE(video.Unbind());             // not bound any more

  LocalSampleTrack av1({"video/AV1", 90000}, "v", "s");
  auto err = av1.Bind(vb.Context());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(webrtc::ErrNoPayloaderForCodec()));
  EXPECT_FALSE(av1.IsBound());
}

TEST(LocalSampleTrack, AudioLevelExtensionWhenNegotiated) {
  LocalSampleTrack track({"audio/opus", 48000, 2}, "mic", "stream");
  FakeBinding b;
  ASSERT_FALSE(track.Bind(b.Context({{std::string(webrtc::kAudioLevelURI), 5}})));
  SampleWriteOptions level{40};
  ASSERT_FALSE(track.WriteSample(Sample20ms(), &level));
  ASSERT_FALSE(track.WriteSample(Sample20ms(), nullptr));
  SampleWriteOptions loud{128};
  auto err = track.WriteSample(Sample20ms(), &loud);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(webrtc::ErrAudioLevelOverflow()));
  auto ps = Drain(b.packets);
  ASSERT_EQ(ps.size(), 2u);  // the overflowing packet is not written
  EXPECT_EQ(ps[0].ext, std::string("\x50\x28\0\0", 4));  // id 5, one byte: 40
  EXPECT_TRUE(ps[1].ext.empty());
  EXPECT_EQ(ps[1].ts - ps[0].ts, 960u);  // 20 ms at 48 kHz
}

struct FakeTransceiver : webrtc::RTPTransceiver {
  std::string Mid() const override { return "0"; }
  std::shared_ptr<webrtc::RTPSender> Sender() const override { return nullptr; }
};

// mid and RID ride on every packet until a receiver report names the SSRC;
// every RTCP packet reaches the handler.
TEST(LocalSampleTrack, MidAndRidUntilTheReceiverReport) {
  platform::Chan<webrtc::RTCPPacket> seen(16);
  LocalSampleTrackOptions o;
  o.RID = "q";
  o.OnRTCP = [seen](const webrtc::RTCPPacket& p) { seen.TrySend(p); };
  LocalSampleTrack track({"video/VP8", 90000}, "v", "s", o);
  track.SetTransceiver(std::make_shared<FakeTransceiver>());
  FakeBinding b;
  ASSERT_FALSE(track.Bind(b.Context({{std::string(webrtc::kSDESMidURI), 2},
                                     {std::string(webrtc::kSDESRTPStreamIDURI), 3}})));
  ASSERT_FALSE(track.WriteSample(Sample{"frame", {}, 33ms, 0}, nullptr));

  webrtc::RTCPPacket other;  // a report about someone else changes nothing
  other.Type = webrtc::kRTCPReceiverReport;
  other.SSRCs = {7};
  b.rtcp.TrySend({other});
  ASSERT_TRUE(seen.RecvFor(10s));
  ASSERT_FALSE(track.WriteSample(Sample{"frame", {}, 33ms, 0}, nullptr));

  webrtc::RTCPPacket rr;
  rr.Type = webrtc::kRTCPReceiverReport;
  rr.SSRCs = {7, 0x11223344};
  webrtc::RTCPPacket sdes;
  sdes.Type = webrtc::kRTCPSourceDescription;
  b.rtcp.TrySend({rr, sdes});
  auto r1 = seen.RecvFor(10s);
  auto r2 = seen.RecvFor(10s);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r2->Type, webrtc::kRTCPSourceDescription);
  ASSERT_FALSE(track.WriteSample(Sample{"frame", {}, 33ms, 0}, nullptr));

  auto ps = Drain(b.packets);
  ASSERT_EQ(ps.size(), 3u);
  const std::string midRid("\x20" "0" "\x30" "q", 4);  // id 2 "0", id 3 "q"
  EXPECT_EQ(ps[0].ext, midRid);
  EXPECT_EQ(ps[1].ext, midRid);
  EXPECT_TRUE(ps[2].ext.empty());
  EXPECT_FALSE(track.Unbind());  // ends the RTCP task
}

// A source that hands out `limit` samples (0: none until cancelled) and
// counts its bind calls.
struct CountingProvider : SampleProvider {
  explicit CountingProvider(int limit, platform::Error bindErr = nullptr) : limit(limit), bindErr(bindErr) {}
  std::expected<Sample, platform::Error> NextSample(const platform::Context& ctx) override {
    if (limit > 0 && served < limit) {
      ++served;
      return Sample{std::string(160, 'p'), {}, 1ms, 0};
    }
    if (limit > 0) return std::unexpected(ErrEndOfSamples());
    platform::Chan<int> never;
    never.Recv(ctx);  // until the writer is cancelled
    return std::unexpected(ctx.Err());
  }
  platform::Error OnBind() override {
    ++binds;
    return bindErr;
  }
  platform::Error OnUnbind() override {
    ++unbinds;
    return nullptr;
  }
  int limit;
  platform::Error bindErr;
  std::atomic<int> served{0}, binds{0}, unbinds{0};
};

TEST(LocalSampleTrack, StartWriteFeedsTheBoundTrack) {
  LocalSampleTrack track({"audio/PCMU", 8000}, "mic", "stream");
  platform::Chan<std::string> done(8);
  platform::Chan<std::string> events(8);
  track.OnBind([events] { events.TrySend("bind"); });
  track.OnUnbind([events] { events.TrySend("unbind"); });
  auto finite = std::make_shared<CountingProvider>(5);
  // Unbound: only stored, for the next binding.
  ASSERT_FALSE(track.StartWrite(finite, [done] { done.TrySend("finite"); }));
  EXPECT_EQ(finite->binds, 0);
  FakeBinding b;
  ASSERT_FALSE(track.Bind(b.Context()));
  EXPECT_EQ(*events.RecvFor(10s), "bind");
  EXPECT_EQ(finite->binds, 1);
  ASSERT_EQ(*done.RecvFor(10s), "finite");  // the end of input ends the writer quietly
  EXPECT_EQ(Drain(b.packets).size(), 5u);
  // The same source again does nothing.
  ASSERT_FALSE(track.StartWrite(finite, nullptr));
  EXPECT_EQ(finite->binds, 1);

  // A source that cannot bind is not taken; the old one stays.
  auto broken = std::make_shared<CountingProvider>(1, platform::Error::New("camera gone"));
  auto err = track.StartWrite(broken, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "camera gone");
  EXPECT_EQ(finite->unbinds, 1);

  // A source that never ends: Unbind cancels its writer, whose completion
  // handler then runs.
  auto endless = std::make_shared<CountingProvider>(0);
  ASSERT_FALSE(track.StartWrite(endless, [done] { done.TrySend("endless"); }));
  EXPECT_EQ(endless->binds, 1);
  EXPECT_FALSE(done.RecvFor(100ms));
  ASSERT_FALSE(track.Unbind());
  EXPECT_EQ(*done.RecvFor(10s), "endless");
  EXPECT_EQ(endless->unbinds, 1);
  EXPECT_EQ(*events.RecvFor(10s), "unbind");
}

std::shared_ptr<LocalSampleTrack> Layer(const char* mime, const char* rid, std::optional<uint32_t> width) {
  LocalSampleTrackOptions o;
  o.RID = rid;
  if (width) {
    livekit::VideoLayer l;
    l.set_width(*width);
    o.VideoLayer = l;
  }
  return std::make_shared<LocalSampleTrack>(webrtc::RTPCodecCapability{mime, 90000}, "t", "s", o);
}

// The checks that precede any request to the server.
TEST(PublishSimulcastTrack, RejectsWhatCannotBeSimulcast) {
  LocalParticipant p(std::make_shared<RoomCallback>(NewRoomCallback()), nullptr);
  std::vector<std::shared_ptr<LocalSampleTrack>> none;
  auto empty = p.PublishSimulcastTrack(none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, nullptr);

  struct Case {
    std::vector<std::shared_ptr<LocalSampleTrack>> tracks;
    const platform::Error& want;
  };
  const Case cases[] = {
      {{Layer("audio/opus", "f", 640)}, ErrUnsupportedSimulcastKind()},
      {{Layer("video/VP8", "f", std::nullopt)}, ErrInvalidSimulcastTrack()},
      {{Layer("video/VP8", "", 640)}, ErrInvalidSimulcastTrack()},
      // In the given order: the first failing track decides.
      {{Layer("video/VP8", "q", 160), Layer("audio/opus", "f", 640)}, ErrUnsupportedSimulcastKind()},
      {{Layer("video/VP8", "q", std::nullopt), Layer("audio/opus", "f", 640)}, ErrInvalidSimulcastTrack()},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto tracks = cases[i].tracks;
    auto r = p.PublishSimulcastTrack(tracks);
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(r.error().Is(cases[i].want)) << i << ": " << r.error().Message();
  }
  EXPECT_TRUE(p.Tracks().empty());
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::livekit_client
