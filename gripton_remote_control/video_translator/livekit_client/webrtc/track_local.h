// A local track that the peer connection binds once its transceiver is
// negotiated and connected, and that then writes whole RTP packets itself
// (the sample track of the room client). The peer connection hands it what
// negotiation settled: SSRC, payload type, header extension ids, a writer
// for RTP packets and a reader of the RTCP that concerns the SSRC.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gripton_remote_control/video_translator/livekit_client/webrtc/rtp_receiver.h"
#include "platform/error.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {

inline constexpr std::string_view kAudioLevelURI = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr std::string_view kSDESMidURI = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kSDESRTPStreamIDURI = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";

struct RTPCodecCapability {
  std::string MimeType;  // "video/VP8", "audio/opus", ...
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
  std::string SDPFmtpLine;
};

struct RTPHeaderExtension {
  std::string URI;
  uint8_t ID = 0;
};

struct TrackLocalContext {
  uint32_t SSRC = 0;
  uint8_t PayloadType = 0;
  RTPCodecCapability Codec;
  // The extensions both ends agreed on.
  std::vector<RTPHeaderExtension> HeaderExtensions;
  // Sends one marshalled RTP packet.
  std::function<platform::Error(std::string_view packet)> WriteRTP;
  // RTCP that concerns SSRC; its reads fail once the track is unbound. May
  // be null.
  std::shared_ptr<RTPReceiver> RTCP;
};

class TrackLocal {
 public:
  virtual ~TrackLocal() = default;
  virtual std::string ID() const = 0;
  virtual std::string RID() const = 0;
  virtual std::string StreamID() const = 0;
  // "audio" or "video" (anything else for neither).
  virtual std::string Kind() const = 0;
  virtual RTPCodecCapability Codec() const = 0;
  // Called by the peer connection; never from inside a lock of its own that
  // the track's writers need.
  virtual platform::Error Bind(const TrackLocalContext& ctx) = 0;
  virtual platform::Error Unbind() = 0;
};

class RTPSender;

class RTPTransceiver {
 public:
  virtual ~RTPTransceiver() = default;
  // The media section's id once negotiated, else empty.
  virtual std::string Mid() const = 0;
  virtual std::shared_ptr<RTPSender> Sender() const = 0;
};

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
