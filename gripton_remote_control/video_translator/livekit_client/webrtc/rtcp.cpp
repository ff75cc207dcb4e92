#include <algorithm>

#include "gripton_remote_control/video_translator/livekit_client/webrtc/rtp_receiver.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {

namespace {

uint32_t U32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

void PutU32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(char(uint8_t(v >> s)));
}

platform::Error Malformed(const char* what) { return platform::Error::New(std::string("malformed RTCP: ") + what); }

// The chunks of an SDES body: each a source and items up to a null item,
// padded to a word.
platform::Error SdesSources(std::string_view body, uint8_t count, std::vector<uint32_t>& out) {
  size_t at = 0;
  for (uint8_t i = 0; i < count; ++i) {
    if (at + 4 > body.size()) return Malformed("short source description");
    out.push_back(U32(body, at));
    at += 4;
    for (;;) {
      if (at >= body.size()) return Malformed("unterminated source description");
      if (body[at] == 0) break;
      if (at + 2 > body.size() || at + 2 + uint8_t(body[at + 1]) > body.size()) {
        return Malformed("short source description item");
      }
      at += 2 + uint8_t(body[at + 1]);
    }
    at = (at + 4) & ~size_t(3);  // the null item and the padding
  }
  return nullptr;
}

}  // namespace

const platform::Error& ErrReceiverClosed() {
  static const platform::Error e = platform::Error::New("RTP receiver is closed");
  return e;
}

bool RTCPPacket::Concerns(uint32_t ssrc) const {
  if (SenderSSRC == ssrc) return true;
  if ((Type == kRTCPTransportFeedback || Type == kRTCPPayloadFeedback) && MediaSSRC == ssrc) return true;
  return std::find(SSRCs.begin(), SSRCs.end(), ssrc) != SSRCs.end();
}

std::expected<std::vector<RTCPPacket>, platform::Error> ParseRTCP(std::string_view b) {
  std::vector<RTCPPacket> out;
  if (b.empty()) return std::unexpected(Malformed("empty packet"));
  size_t at = 0;
  while (at < b.size()) {
    if (b.size() - at < 4) return std::unexpected(Malformed("short header"));
    const uint8_t first = uint8_t(b[at]);
    if (first >> 6 != 2) return std::unexpected(Malformed("version is not 2"));
    const size_t len = (size_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3])) * 4 + 4;
    if (len > b.size() - at) return std::unexpected(Malformed("length beyond the packet"));
    RTCPPacket p;
    p.Type = uint8_t(b[at + 1]);
    p.Count = first & 0x1f;
    p.Raw = std::string(b.substr(at, len));
    // The body without the header and without padding.
    size_t bodyLen = len - 4;
    if (first & 0x20) {
      const uint8_t pad = uint8_t(b[at + len - 1]);
      if (pad == 0 || pad > bodyLen) return std::unexpected(Malformed("bad padding"));
      bodyLen -= pad;
    }
    const std::string_view body = b.substr(at + 4, bodyLen);
    switch (p.Type) {
      case kRTCPSenderReport:
      case kRTCPReceiverReport: {
        const size_t info = p.Type == kRTCPSenderReport ? 24 : 4;
        if (body.size() < info + size_t(p.Count) * 24) return std::unexpected(Malformed("short report"));
        p.SenderSSRC = U32(body, 0);
        for (size_t i = 0; i < p.Count; ++i) p.SSRCs.push_back(U32(body, info + i * 24));
        break;
      }
      case kRTCPSourceDescription:
        if (auto err = SdesSources(body, p.Count, p.SSRCs)) return std::unexpected(err);
        if (!p.SSRCs.empty()) p.SenderSSRC = p.SSRCs.front();
        break;
      case kRTCPGoodbye:
        if (body.size() < size_t(p.Count) * 4) return std::unexpected(Malformed("short goodbye"));
        for (size_t i = 0; i < p.Count; ++i) p.SSRCs.push_back(U32(body, i * 4));
        if (!p.SSRCs.empty()) p.SenderSSRC = p.SSRCs.front();
        break;
      case kRTCPApplication:
        if (body.size() < 8) return std::unexpected(Malformed("short application packet"));
        p.SenderSSRC = U32(body, 0);
        break;
      case kRTCPTransportFeedback:
      case kRTCPPayloadFeedback:
        if (body.size() < 8) return std::unexpected(Malformed("short feedback"));
        p.SenderSSRC = U32(body, 0);
        p.MediaSSRC = U32(body, 4);
        break;
      default:
        break;  // kept whole, concerning nobody
    }
    out.push_back(std::move(p));
    at += len;
  }
  return out;
}

RTCPPacket PictureLossIndication(uint32_t senderSSRC, uint32_t mediaSSRC) {
  RTCPPacket p;
  p.Type = kRTCPPayloadFeedback;
  p.Count = kRTCPFormatPLI;
  p.SenderSSRC = senderSSRC;
  p.MediaSSRC = mediaSSRC;
  p.Raw = {char(0x80 | kRTCPFormatPLI), char(kRTCPPayloadFeedback), 0, 2};
  PutU32(p.Raw, senderSSRC);
  PutU32(p.Raw, mediaSSRC);
  return p;
}

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
