// The receiving end of a remote track: the RTCP that arrives for it and the
// RTCP packets a receiver writes back (picture-loss indications). RTCP
// packets are parsed and built here without GStreamer; the peer connection
// (peer_connection_gst.cpp, rtcp_gst.cpp) moves them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {

// Packet types of RFC 3550 and RFC 4585.
enum RTCPType : uint8_t {
  kRTCPSenderReport = 200,
  kRTCPReceiverReport = 201,
  kRTCPSourceDescription = 202,
  kRTCPGoodbye = 203,
  kRTCPApplication = 204,
  kRTCPTransportFeedback = 205,
  kRTCPPayloadFeedback = 206,
};
// Feedback message type of a Picture Loss Indication (payload-specific).
inline constexpr uint8_t kRTCPFormatPLI = 1;

// One packet of a compound RTCP packet.
struct RTCPPacket {
  uint8_t Type = 0;
  // Reception report / source / feedback-format count of the header.
  uint8_t Count = 0;
  // The sender's SSRC (SR, RR, APP, feedback); the first source of SDES and
  // BYE.
  uint32_t SenderSSRC = 0;
  // The media source of a feedback packet.
  uint32_t MediaSSRC = 0;
  // The sources a report block, SDES chunk or BYE names.
  std::vector<uint32_t> SSRCs;
  // The packet's bytes, header included.
  std::string Raw;

  // Whether the packet concerns `ssrc` (as sender, media source or listed).
  bool Concerns(uint32_t ssrc) const;
};

// Splits a compound RTCP packet; an error for a malformed one.
std::expected<std::vector<RTCPPacket>, platform::Error> ParseRTCP(std::string_view compound);

// A Picture Loss Indication (RFC 4585 6.3.1) from `senderSSRC` about
// `mediaSSRC`.
RTCPPacket PictureLossIndication(uint32_t senderSSRC, uint32_t mediaSSRC);

class RTPReceiver {
 public:
  virtual ~RTPReceiver() = default;
  // SSRC of the received stream.
  virtual uint32_t SSRC() const = 0;
  // The next batch of RTCP packets that concern the received stream, in
  // arrival order. Blocks until one arrives; fails once the receiver or its
  // peer connection is closed (ErrReceiverClosed) or `ctx` is done.
  virtual std::expected<std::vector<RTCPPacket>, platform::Error> ReadRTCP(const platform::Context& ctx) = 0;
};

// "RTP receiver is closed"
const platform::Error& ErrReceiverClosed();

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
