/*
 * Turns encoded samples into RTP packets for the peer connection that bound the track. Bind builds
 * the packetiser from the negotiated codec and starts the writer and RTCP threads; the writer
 * pulls samples from the provider, paces them and passes them to WriteSample, which packetises and
 * sends through writeRTP. Receiver reports read by the RTCP thread tell WriteSample when it can
 * stop tagging packets with mid and RID. StartWrite may come before or after Bind: unbound, it
 * only stores the provider for Bind to start. Shared state sits under mu_, which is released
 * before joining threads or calling providers and handlers.
 */
#include "gripton_remote_control/video_translator/livekit_client/local_sample_track.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "gripton_remote_control/video_translator/livekit_client/logger.h"
#include "platform/chan.h"
#include "platform/join_thread.h"

namespace gripton_remote_control::video_translator::livekit_client {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// The packetiser's MTU, as browsers and SFUs expect over TURN.
constexpr size_t kMTU = 1200;
// The writer's pacing tick.
constexpr auto kWriteTick = std::chrono::milliseconds(10);

const platform::Error& ErrUnbindFailed() {
  static const platform::Error e = platform::Error::New("failed to unbind TrackLocal from PeerConnection");
  return e;
}

}  // namespace

const platform::Error& ErrEndOfSamples() {
  static const platform::Error e = platform::Error::New("end of samples");
  return e;
}

std::expected<std::unique_ptr<webrtc::Payloader>, platform::Error> payloaderForCodec(
    const webrtc::RTPCodecCapability& codec) {
  using Make = std::unique_ptr<webrtc::Payloader> (*)();
  static const std::pair<std::string_view, Make> kPayloaders[] = {
      {"video/h264", webrtc::NewH264Payloader},
      {"audio/opus", webrtc::NewOpusPayloader},
      {"video/vp8", [] { return webrtc::NewVP8Payloader(true); }},
      {"video/vp9", webrtc::NewVP9Payloader},
      {"audio/g722", webrtc::NewG722Payloader},
      {"audio/pcmu", webrtc::NewG711Payloader},
      {"audio/pcma", webrtc::NewG711Payloader},
  };
  // "video/H264" is lowered to "video/h264" and matches the first entry; a type outside the table
  // gives ErrNoPayloaderForCodec.
  const std::string mime = Lower(codec.MimeType);
  for (const auto& [name, make] : kPayloaders) {
    if (mime == name) return make();
  }
  return std::unexpected(webrtc::ErrNoPayloaderForCodec());
}

LocalSampleTrack::LocalSampleTrack(webrtc::RTPCodecCapability codec, std::string id, std::string streamID,
                                   LocalSampleTrackOptions opts)
    : codec_(std::move(codec)), id_(std::move(id)), streamID_(std::move(streamID)), rid_(std::move(opts.RID)),
      videoLayer_(std::move(opts.VideoLayer)), onRTCP_(std::move(opts.OnRTCP)) {}

LocalSampleTrack::~LocalSampleTrack() {
  std::unique_ptr<Writer> writer;
  std::thread rtcp;
  std::vector<std::thread> handlers;
  {
    // Threads are moved out under the lock but joined after it, because the workers take mu_
    // themselves and would otherwise deadlock with the join.
    std::lock_guard g(mu_);
    writer = std::move(writer_);
    rtcpCtx_.Cancel();
    rtcp = std::move(rtcpThread_);
    handlers.swap(handlers_);
  }
  if (writer) {
    writer->ctx.Cancel();
    platform::JoinUnlessSelf(writer->thread);
  }
  platform::JoinUnlessSelf(rtcp);
  for (auto& t : handlers) platform::JoinUnlessSelf(t);
}

std::string LocalSampleTrack::Kind() const {
  const std::string mime = Lower(codec_.MimeType);
  if (mime.starts_with("audio/")) return "audio";
  if (mime.starts_with("video/")) return "video";
  return "";
}

bool LocalSampleTrack::IsBound() const {
  std::lock_guard g(mu_);
  return bound_;
}

void LocalSampleTrack::SetTransceiver(std::shared_ptr<webrtc::RTPTransceiver> transceiver) {
  std::lock_guard g(mu_);
  transceiver_ = std::move(transceiver);
}

void LocalSampleTrack::OnBind(std::function<void()> handler) {
  std::lock_guard g(mu_);
  onBind_ = std::move(handler);
}

void LocalSampleTrack::OnUnbind(std::function<void()> handler) {
  std::lock_guard g(mu_);
  onUnbind_ = std::move(handler);
}

// Each handler gets its own thread, so it can call back into the track without holding up Bind or
// Unbind. The thread is kept in handlers_ until the destructor joins it.
void LocalSampleTrack::spawnHandler(std::function<void()> handler) {
  if (!handler) return;
  std::lock_guard g(mu_);
  handlers_.emplace_back([h = std::move(handler)] { h(); });
}

platform::Error LocalSampleTrack::Bind(const webrtc::TrackLocalContext& t) {
  // The negotiated codec wins, and the track's own fills in a missing MIME type or clock rate. An
  // unsupported codec returns before any state changes.
  auto payloader = payloaderForCodec(t.Codec.MimeType.empty() ? codec_ : t.Codec);
  if (!payloader) return payloader.error();
  const uint32_t clockRate = t.Codec.ClockRate ? t.Codec.ClockRate : codec_.ClockRate;

  std::shared_ptr<SampleProvider> provider;
  std::function<void()> onBind, onComplete;
  std::thread oldRTCP;
  platform::Context rtcpCtx = platform::WithCancel(platform::Context());
  {
    std::lock_guard g(mu_);
    // One binding at a time: Unbind has to clear binding_ before the track can be bound again.
    if (binding_) return platform::Error::New("track is already bound");
    binding_ = t;
    ssrc_ = t.SSRC;
    // An ID of 0 means the extension was not negotiated, and WriteSample then leaves it out.
    audioLevelID_ = sdesMidID_ = sdesRtpStreamID_ = 0;
    for (const auto& e : t.HeaderExtensions) {
      if (e.URI == webrtc::kAudioLevelURI) audioLevelID_ = e.ID;
      if (e.URI == webrtc::kSDESMidURI) sdesMidID_ = e.ID;
      if (e.URI == webrtc::kSDESRTPStreamIDURI) sdesRtpStreamID_ = e.ID;
    }
    ssrcAcked_ = false;
    // The packetiser keeps a raw pointer to the sequencer, so the two are replaced together under
    // the lock.
    sequencer_ = std::make_unique<webrtc::Sequencer>(webrtc::Sequencer::Random());
    packetizer_ = std::make_unique<webrtc::Packetizer>(kMTU, 0, 0, std::move(*payloader), sequencer_.get(),
                                                       webrtc::RandomUint32(), clockRate);
    bound_ = true;
    provider = provider_;
    onBind = onBind_;
    onComplete = onWriteComplete_;
    rtcpCtx_.Cancel();
    oldRTCP = std::move(rtcpThread_);
    rtcpCtx_ = rtcpCtx;
  }
  // Joined outside mu_, since the old RTCP worker may be waiting for that lock.
  platform::JoinUnlessSelf(oldRTCP);

  platform::Error err;
  if (provider) {
    err = provider->OnBind();
    // The writer starts even when the source could not prepare itself.
    startWriter(provider, onComplete);
  }
  if (t.RTCP) {
    std::lock_guard g(mu_);
    rtcpThread_ = std::thread([this, rtcpCtx, reader = t.RTCP, ssrc = t.SSRC] { rtcpWorker(rtcpCtx, reader, ssrc); });
  }
  spawnHandler(std::move(onBind));
  // A provider error is returned, yet the track stays bound and its writer is running.
  return err;
}

platform::Error LocalSampleTrack::Unbind() {
  std::shared_ptr<SampleProvider> provider;
  std::function<void()> onUnbind;
  bool wasBound = false;
  {
    std::lock_guard g(mu_);
    bound_ = false;
    provider = provider_;
    onUnbind = onUnbind_;
    // The writer is cancelled but stays in writer_, so that the next startWriter or the destructor
    // can join its thread. provider_ stays too, and a later Bind resumes it.
    if (writer_) writer_->ctx.Cancel();
    rtcpCtx_.Cancel();
    wasBound = binding_.has_value();
    binding_.reset();
  }
  platform::Error err;
  if (provider) err = provider->OnUnbind();
  spawnHandler(std::move(onUnbind));
  // Unbinding an unbound track still runs the provider's hook and the handler, but this error
  // replaces the provider's.
  if (!wasBound) err = ErrUnbindFailed();
  return err;
}

void LocalSampleTrack::startWriter(std::shared_ptr<SampleProvider> provider, std::function<void()> onComplete) {
  std::lock_guard g(mu_);
  auto w = std::make_unique<Writer>();
  w->ctx = platform::WithCancel(platform::Context());
  std::thread previous;
  if (writer_) {
    writer_->ctx.Cancel();
    previous = std::move(writer_->thread);
  }
  // Each writer joins the one it replaced, so the last one is the owner's.
  w->thread = std::thread([this, ctx = w->ctx, provider = std::move(provider), onComplete = std::move(onComplete),
                           previous = std::move(previous)]() mutable {
    // Waiting here rather than in startWriter keeps two writers from overlapping and avoids a join
    // under mu_, which the old writer may need. onComplete runs on this thread however the writer
    // ended, cancellation included.
    platform::JoinUnlessSelf(previous);
    writeWorker(ctx, *provider);
    provider.reset();
    if (onComplete) onComplete();
  });
  writer_ = std::move(w);
}

void LocalSampleTrack::writeWorker(const platform::Context& ctx, SampleProvider& provider) {
  auto audio = dynamic_cast<AudioSampleProvider*>(&provider);
  auto due = platform::Clock::now();
  while (!ctx.Err()) {
    auto sample = provider.NextSample(ctx);
    if (!sample) {
      // Running out of samples and cancellation end the writer without a log entry; other provider
      // errors are logged and end it too.
      if (!sample.error().Is(ErrEndOfSamples()) && !ctx.Err()) {
        logger().Error(sample.error(), "could not get sample from provider");
      }
      return;
    }
    SampleWriteOptions opts;
    if (audio) opts.AudioLevel = audio->CurrentAudioLevel();
    if (auto err = WriteSample(*sample, audio ? &opts : nullptr)) {
      logger().Error(err, "could not write sample");
      return;
    }
    // Paced from the previous due time, so that a late write catches up.
    due += std::max(sample->Duration, std::chrono::nanoseconds(0));
    for (;;) {
      const auto remaining = due - platform::Clock::now();
      if (remaining <= platform::Clock::duration::zero()) break;
      const auto r = platform::SelectFor(std::min<platform::Clock::duration>(remaining, kWriteTick),
                                         platform::RecvCase(ctx.Done()));
      if (r.index == 0) return;
    }
  }
}

void LocalSampleTrack::rtcpWorker(const platform::Context& ctx, std::shared_ptr<webrtc::RTPReceiver> reader,
                                  uint32_t ssrc) {
  for (;;) {
    auto batch = reader->ReadRTCP(ctx);
    if (!batch) return;
    for (const auto& p : *batch) {
      if (p.Type == webrtc::kRTCPReceiverReport &&
          std::find(p.SSRCs.begin(), p.SSRCs.end(), ssrc) != p.SSRCs.end()) {
        std::lock_guard g(mu_);
        // The comparison keeps a worker from an earlier binding from acknowledging the SSRC of a
        // newer one.
        if (ssrc_ == ssrc) ssrcAcked_ = true;
      }
      // Called without mu_ held, on the RTCP thread, so a slow handler delays the reading of
      // further reports.
      if (onRTCP_) onRTCP_(p);
    }
  }
}

platform::Error LocalSampleTrack::StartWrite(std::shared_ptr<SampleProvider> provider,
                                             std::function<void()> onComplete) {
  std::shared_ptr<SampleProvider> old;
  bool bound = false;
  {
    std::lock_guard g(mu_);
    if (provider_ == provider) return nullptr;
    old = provider_;
    bound = bound_;
  }
  // Only a bound track swaps sources right away. A provider that fails its hook returns early,
  // before provider_ and onWriteComplete_ are replaced.
  if (bound) {
    if (old) {
      if (auto err = old->OnUnbind()) return err;
    }
    if (provider) {
      if (auto err = provider->OnBind()) return err;
      startWriter(provider, onComplete);
    } else {
      std::lock_guard g(mu_);
      if (writer_) writer_->ctx.Cancel();  // no source: the old one's writer ends
    }
  }
  std::lock_guard g(mu_);
  provider_ = std::move(provider);
  onWriteComplete_ = std::move(onComplete);
  return nullptr;
}

platform::Error LocalSampleTrack::writeRTP(webrtc::RTPPacket& p) {
  std::function<platform::Error(std::string_view)> write;
  {
    std::lock_guard g(mu_);
    if (!binding_) return nullptr;
    p.SSRC = binding_->SSRC;
    p.PayloadType = binding_->PayloadType;
    // The write function is copied so that the send itself runs without mu_.
    write = binding_->WriteRTP;
  }
  if (!write) return nullptr;
  return write(p.Marshal());
}

platform::Error LocalSampleTrack::WriteSample(const Sample& sample, const SampleWriteOptions* opts) {
  // Lock order is writeMu_, then mu_. The inner lock must be released before the packet loop,
  // because writeRTP locks mu_ again.
  std::lock_guard w(writeMu_);
  std::vector<webrtc::RTPPacket> packets;
  uint8_t audioLevelID = 0, midID = 0, ridID = 0;
  bool acked = false;
  std::shared_ptr<webrtc::RTPTransceiver> transceiver;
  {
    std::lock_guard g(mu_);
    if (!packetizer_) return nullptr;
    // Dropped packets leave a gap in both counters: at 48000 Hz, a 20 ms sample is 960 samples, so
    // 3 dropped packets skip 3 sequence numbers and 2880 samples of timestamp.
    for (uint16_t i = 0; i < sample.PrevDroppedPackets; ++i) sequencer_->NextSequenceNumber();
    auto duration = sample.Duration;
    if (duration < std::chrono::nanoseconds(0)) {
      // The first sample with a negative duration has no predecessor and counts as zero length.
      duration = lastTS_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(sample.Timestamp - *lastTS_)
                         : std::chrono::nanoseconds(0);
      lastTS_ = sample.Timestamp;
    }
    // A source clock that went backwards gives no samples rather than a
    // wrapped count.
    const double seconds = std::max(0.0, std::chrono::duration<double>(duration).count());
    const auto samples = uint32_t(seconds * packetizer_->ClockRate());
    if (sample.PrevDroppedPackets > 0) packetizer_->SkipSamples(samples * uint32_t(sample.PrevDroppedPackets));
    packets = packetizer_->Packetize(sample.Data, samples);
    audioLevelID = audioLevelID_;
    midID = sdesMidID_;
    ridID = sdesRtpStreamID_;
    acked = ssrcAcked_;
    transceiver = transceiver_;
  }
  // The SFU learns which SSRC carries which layer from mid and RID until
  // its first receiver report shows it knows the SSRC.
  std::string mid;
  if (!acked && midID && ridID && !rid_.empty() && transceiver) mid = transceiver->Mid();

  platform::Error first;
  // Keeps the first error and carries on: a packet whose extension fails is skipped, and the
  // remaining ones are still sent.
  auto fail = [&first](platform::Error e) {
    if (!first) first = std::move(e);
  };
  for (auto& p : packets) {
    if (audioLevelID && opts && opts->AudioLevel) {
      auto ext = webrtc::AudioLevelExtension(*opts->AudioLevel);
      if (!ext) {
        fail(ext.error());
        continue;
      }
      if (auto err = p.SetExtension(audioLevelID, *ext)) {
        fail(err);
        continue;
      }
    }
    // mid is empty unless both extensions were negotiated and the track has a RID and a
    // transceiver, so a track without a RID is never tagged.
    if (!mid.empty()) {
      if (auto err = p.SetExtension(midID, mid)) {
        fail(err);
        continue;
      }
      if (auto err = p.SetExtension(ridID, rid_)) {
        fail(err);
        continue;
      }
    }
    if (auto err = writeRTP(p)) fail(err);
  }
  return first;
}

}  // namespace gripton_remote_control::video_translator::livekit_client
