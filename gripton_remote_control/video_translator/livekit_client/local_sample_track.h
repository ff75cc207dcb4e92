// The room client's own local track: it packetises whole encoded samples of
// one codec itself and writes the RTP packets into the peer connection that
// bound it. A sample source (SampleProvider) may feed it on a writer task of
// its own; the RTCP that concerns its SSRC goes to an optional handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gripton_remote_control/video_translator/livekit_client/livekit.pb.h"
#include "gripton_remote_control/video_translator/livekit_client/webrtc/rtp_packetizer.h"
#include "gripton_remote_control/video_translator/livekit_client/webrtc/track_local.h"
#include "platform/context.h"

namespace gripton_remote_control::video_translator::livekit_client {

struct Sample {
  std::string Data;
  std::chrono::system_clock::time_point Timestamp;
  // Negative: taken from the time since the previous such sample.
  std::chrono::nanoseconds Duration{0};
  uint16_t PrevDroppedPackets = 0;
};

struct SampleWriteOptions {
  std::optional<uint8_t> AudioLevel;  // 0..127 (-dBov)
};

// "end of samples": a provider's input has ended.
const platform::Error& ErrEndOfSamples();

class SampleProvider {
 public:
  virtual ~SampleProvider() = default;
  // The next sample; blocks until one is ready or `ctx` is done.
  // ErrEndOfSamples ends the writer quietly.
  virtual std::expected<Sample, platform::Error> NextSample(const platform::Context& ctx) = 0;
  virtual platform::Error OnBind() = 0;
  virtual platform::Error OnUnbind() = 0;
};

class AudioSampleProvider : public SampleProvider {
 public:
  virtual uint8_t CurrentAudioLevel() = 0;
};

// The payloader for a codec's MIME type, compared without regard to case.
std::expected<std::unique_ptr<webrtc::Payloader>, platform::Error> payloaderForCodec(
    const webrtc::RTPCodecCapability& codec);

struct LocalSampleTrackOptions {
  std::string RID;
  std::optional<livekit::VideoLayer> VideoLayer;
  std::function<void(const webrtc::RTCPPacket&)> OnRTCP;
};

class LocalSampleTrack final : public webrtc::TrackLocal {
 public:
  LocalSampleTrack(webrtc::RTPCodecCapability codec, std::string id, std::string streamID,
                   LocalSampleTrackOptions opts = {});
  // Stops the writer and RTCP tasks and joins every task of the track.
  ~LocalSampleTrack() override;
  LocalSampleTrack(const LocalSampleTrack&) = delete;
  LocalSampleTrack& operator=(const LocalSampleTrack&) = delete;

  std::string ID() const override { return id_; }
  std::string RID() const override { return rid_; }
  std::string StreamID() const override { return streamID_; }
  webrtc::RTPCodecCapability Codec() const override { return codec_; }
  std::string Kind() const override;
  const std::optional<livekit::VideoLayer>& VideoLayer() const { return videoLayer_; }
  bool IsBound() const;

  void SetTransceiver(std::shared_ptr<webrtc::RTPTransceiver> transceiver);
  void OnBind(std::function<void()> handler);
  void OnUnbind(std::function<void()> handler);

  platform::Error Bind(const webrtc::TrackLocalContext& ctx) override;
  platform::Error Unbind() override;

  // Feeds the track from `provider` (the same provider again does nothing);
  // `onComplete` runs when its writer ends.
  platform::Error StartWrite(std::shared_ptr<SampleProvider> provider, std::function<void()> onComplete);
  // Nothing before Bind.
  platform::Error WriteSample(const Sample& sample, const SampleWriteOptions* opts);

 private:
  struct Writer {
    platform::Context ctx;
    std::thread thread;
  };
  void startWriter(std::shared_ptr<SampleProvider> provider, std::function<void()> onComplete);
  void writeWorker(const platform::Context& ctx, SampleProvider& provider);
  void rtcpWorker(const platform::Context& ctx, std::shared_ptr<webrtc::RTPReceiver> reader, uint32_t ssrc);
  void spawnHandler(std::function<void()> handler);
  // The wrapped RTP track: the bound SSRC and payload type replace the
  // packetiser's; no binding writes nothing.
  platform::Error writeRTP(webrtc::RTPPacket& p);

  const webrtc::RTPCodecCapability codec_;
  const std::string id_, streamID_, rid_;
  const std::optional<livekit::VideoLayer> videoLayer_;
  const std::function<void(const webrtc::RTCPPacket&)> onRTCP_;

  // Serialises packetising and writing of samples.
  std::mutex writeMu_;
  std::optional<std::chrono::system_clock::time_point> lastTS_;  // guarded by writeMu_

  mutable std::mutex mu_;
  bool bound_ = false;                                        // guarded by mu_
  std::optional<webrtc::TrackLocalContext> binding_;          // guarded by mu_ (the wrapped track's)
  uint32_t ssrc_ = 0;                                         // guarded by mu_
  uint8_t audioLevelID_ = 0, sdesMidID_ = 0, sdesRtpStreamID_ = 0;  // guarded by mu_
  bool ssrcAcked_ = false;                                    // guarded by mu_
  std::unique_ptr<webrtc::Sequencer> sequencer_;              // guarded by mu_
  std::unique_ptr<webrtc::Packetizer> packetizer_;            // guarded by mu_
  std::shared_ptr<webrtc::RTPTransceiver> transceiver_;       // guarded by mu_
  std::shared_ptr<SampleProvider> provider_;                  // guarded by mu_
  std::function<void()> onBind_, onUnbind_, onWriteComplete_;  // guarded by mu_
  std::unique_ptr<Writer> writer_;                            // guarded by mu_
  platform::Context rtcpCtx_;                                 // guarded by mu_
  std::thread rtcpThread_;                                    // guarded by mu_
  std::vector<std::thread> handlers_;                         // guarded by mu_
};

}  // namespace gripton_remote_control::video_translator::livekit_client
