/*
 * Turns encoded samples into RTP packets. Packetizer hands a sample to the Payloader of its codec,
 * which cuts it into payloads, then wraps each in an RTPPacket with the next sequence number and a
 * timestamp common to the sample; Marshal later writes the bytes. The VP8, VP9 and H.264
 * payloaders keep state from one sample to the next, namely picture ids or a waiting parameter
 * set, so each stream needs its own instance and its samples in order.
 */
#include "gripton_remote_control/video_translator/livekit_client/webrtc/rtp_packetizer.h"

#include <algorithm>
#include <random>

namespace gripton_remote_control::video_translator::livekit_client::webrtc {

const platform::Error& ErrNoPayloaderForCodec() {
  // Built on first use and shared afterwards, so it does not depend on the order in which static
  // objects are initialised.
  static const platform::Error e = platform::Error::New("the requested codec does not have a payloader");
  return e;
}

const platform::Error& ErrAudioLevelOverflow() {
  static const platform::Error e = platform::Error::New("audio level overflow");
  return e;
}

uint32_t RandomUint32() {
  // Each thread seeds a generator of its own, so no lock is needed. The values serve as
  // identifiers and starting points, not as secrets.
  static thread_local std::mt19937 gen{std::random_device{}()};
  return uint32_t(gen());
}

// The remainder gives 0 to 65534.
Sequencer Sequencer::Random() { return Sequencer(uint16_t(RandomUint32() % 65535)); }

namespace {

void PutU16(std::string& b, uint16_t v) {
  b.push_back(char(v >> 8));
  b.push_back(char(v));
}
void PutU32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(char(uint8_t(v >> s)));
}

// Splits `data` into pieces of at most `size` bytes.
std::vector<std::string> Chunks(const std::string& data, size_t size) {
  std::vector<std::string> out;
  // A size of 0 would never advance the loop below. For other sizes only the last piece may be
  // shorter: 2500 bytes at 1188 give 1188, 1188 and 124.
  if (size == 0) return out;
  for (size_t at = 0; at < data.size(); at += size) out.push_back(data.substr(at, size));
  return out;
}

class OpusPayloader final : public Payloader {
 public:
  std::vector<std::string> Payload(size_t, const std::string& sample) override {
    // The MTU is ignored: an Opus packet has to travel whole in one RTP payload.
    if (sample.empty()) return {};
    return {sample};
  }
};

// G.722 and G.711 frames may be cut anywhere.
class SplittingPayloader final : public Payloader {
 public:
  std::vector<std::string> Payload(size_t mtu, const std::string& sample) override { return Chunks(sample, mtu); }
};

// RFC 7741: the payload descriptor's S bit on the first fragment, and the
// picture id (M bit for 15 bits) when enabled.
class VP8Payloader final : public Payloader {
 public:
  explicit VP8Payloader(bool pictureID) : enablePictureID_(pictureID) {}
  std::vector<std::string> Payload(size_t mtu, const std::string& sample) override {
    std::vector<std::string> out;
    if (sample.empty()) return out;
    std::string desc(1, '\0');
    if (enablePictureID_) {
      desc[0] = char(0x80);  // X
      desc.push_back(char(0x80));  // I
      // The top bit of the first id byte tells the two forms apart: 5 is written as 05, while 300
      // (0x12c) becomes 81 2c. The descriptor is therefore 1, 3 or 4 bytes long.
      if (pictureID_ < 128) {
        desc.push_back(char(pictureID_));
      } else {
        desc.push_back(char(0x80 | (pictureID_ >> 8)));
        desc.push_back(char(pictureID_ & 0xff));
      }
    }
    // Keeps the subtraction below from wrapping or reaching zero. The picture id does not advance,
    // since nothing was produced.
    if (mtu <= desc.size()) return out;
    const auto pieces = Chunks(sample, mtu - desc.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string p = desc;
      if (i == 0) p[0] = char(uint8_t(p[0]) | 0x10);  // S: start of the partition
      out.push_back(p + pieces[i]);
    }
    // Moves once per frame, not per fragment, and wraps from 32767 to 0 to stay within 15 bits.
    pictureID_ = (pictureID_ + 1) & 0x7fff;
    return out;
  }

 private:
  bool enablePictureID_;
  uint16_t pictureID_ = 0;
};

// VP9 (flexible mode): I and F set, B on the first and E on the last
// fragment, a 15-bit picture id.
class VP9Payloader final : public Payloader {
 public:
  VP9Payloader() : pictureID_(uint16_t(RandomUint32() & 0x7fff)) {}
  std::vector<std::string> Payload(size_t mtu, const std::string& sample) override {
    std::vector<std::string> out;
    // The descriptor takes 3 bytes, so an MTU of 3 or less leaves no room for data.
    if (sample.empty() || mtu <= 3) return out;
    const auto pieces = Chunks(sample, mtu - 3);
    for (size_t i = 0; i < pieces.size(); ++i) {
      // A frame that fits one packet gets both marks, 0x9c; otherwise the first fragment has 0x98,
      // the middle ones 0x90 and the last 0x94.
      uint8_t first = 0x90;
      if (i == 0) first |= 0x08;
      if (i + 1 == pieces.size()) first |= 0x04;
      std::string p{char(first), char(0x80 | (pictureID_ >> 8)), char(pictureID_ & 0xff)};
      out.push_back(p + pieces[i]);
    }
    pictureID_ = (pictureID_ + 1) & 0x7fff;
    return out;
  }

 private:
  uint16_t pictureID_;
};

// RFC 6184 from an Annex B stream: single NAL units, FU-A fragments for those
// larger than the MTU, and SPS with PPS aggregated into one STAP-A.
class H264Payloader final : public Payloader {
 public:
  std::vector<std::string> Payload(size_t mtu, const std::string& sample) override {
    std::vector<std::string> out;
    for (const auto& nal : NALUnits(sample)) Emit(mtu, nal, out);
    return out;
  }

 private:
  static std::vector<std::string> NALUnits(const std::string& b) {
    std::vector<std::string> nals;
    // Positions just after each start code (00 00 01, or 00 00 00 01).
    std::vector<std::pair<size_t, size_t>> marks;  // start code begin, payload begin
    for (size_t i = 0; i + 2 < b.size(); ++i) {
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
        // A zero before 00 00 01 belongs to the four-byte start code and must not end up in the
        // previous NAL unit. For 00 00 00 01 67 the match is at 1, the code begins at 0 and the
        // payload at 4.
        const size_t begin = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
        marks.emplace_back(begin, i + 3);
        i += 2;
      }
    }
    if (marks.empty()) {
      // Without any start code the whole input is taken as one bare NAL unit.
      if (!b.empty()) nals.push_back(b);
      return nals;
    }
    for (size_t k = 0; k < marks.size(); ++k) {
      const size_t end = k + 1 < marks.size() ? marks[k + 1].first : b.size();
      // Empty units are dropped here, which Emit and Single rely on when they read nal[0].
      if (end > marks[k].second) nals.push_back(b.substr(marks[k].second, end - marks[k].second));
    }
    return nals;
  }

  void Emit(size_t mtu, const std::string& nal, std::vector<std::string>& out) {
    const uint8_t type = uint8_t(nal[0]) & 0x1f;
    if (type == 9 || type == 12) return;  // access unit delimiter, filler
    if (type == 7) {
      // Held back until a PPS arrives, possibly in a later sample; a sample with nothing but an
      // SPS yields no payloads.
      sps_ = nal;
      return;
    }
    if (type == 8) {
      pps_ = nal;
      if (sps_.empty()) return;
      // The aggregate's header takes the importance bits of the SPS and type 24: 0x67 gives 0x78.
      // Each unit then follows its 16-bit size, so an SPS of 20 bytes and a PPS of 4 make 29.
      std::string stap{char((uint8_t(sps_[0]) & 0x60) | 24)};
      PutU16(stap, uint16_t(sps_.size()));
      stap += sps_;
      PutU16(stap, uint16_t(pps_.size()));
      stap += pps_;
      if (stap.size() <= mtu) {
        out.push_back(stap);
      } else {
        Single(mtu, sps_, out);
        Single(mtu, pps_, out);
      }
      sps_.clear();
      pps_.clear();
      return;
    }
    Single(mtu, nal, out);
  }

  static void Single(size_t mtu, const std::string& nal, std::vector<std::string>& out) {
    if (nal.size() <= mtu) {
      out.push_back(nal);
      return;
    }
    if (mtu <= 2) return;
    const uint8_t header = uint8_t(nal[0]);
    // The original header byte is not sent: its bits are spread over the two FU-A bytes, from
    // which the receiver rebuilds it. For 0x65 these are 7c 85 on the first fragment, 7c 05 in the
    // middle and 7c 45 on the last. A unit above the MTU always gives at least two pieces, so
    // start and end never fall on the same one.
    const auto pieces = Chunks(nal.substr(1), mtu - 2);
    for (size_t i = 0; i < pieces.size(); ++i) {
      uint8_t fu = header & 0x1f;
      if (i == 0) fu |= 0x80;
      if (i + 1 == pieces.size()) fu |= 0x40;
      out.push_back(std::string{char((header & 0xe0) | 28), char(fu)} + pieces[i]);
    }
  }

  std::string sps_, pps_;
};

}  // namespace

std::unique_ptr<Payloader> NewH264Payloader() { return std::make_unique<H264Payloader>(); }
std::unique_ptr<Payloader> NewOpusPayloader() { return std::make_unique<OpusPayloader>(); }
std::unique_ptr<Payloader> NewVP8Payloader(bool enablePictureID) {
  return std::make_unique<VP8Payloader>(enablePictureID);
}
std::unique_ptr<Payloader> NewVP9Payloader() { return std::make_unique<VP9Payloader>(); }
std::unique_ptr<Payloader> NewG722Payloader() { return std::make_unique<SplittingPayloader>(); }
std::unique_ptr<Payloader> NewG711Payloader() { return std::make_unique<SplittingPayloader>(); }

std::expected<std::string, platform::Error> AudioLevelExtension(uint8_t level, bool voice) {
  if (level > 127) return std::unexpected(ErrAudioLevelOverflow());
  // The top bit is the voice flag and the low seven the level: level 30 with voice gives 0x9e.
  return std::string(1, char((voice ? 0x80 : 0) | level));
}

platform::Error RTPPacket::SetExtension(uint8_t id, std::string data) {
  // In the one-byte form id 0 is padding and 15 is reserved. The length has four bits and stores
  // the size less one, hence 1 to 16 bytes. A refused value leaves the packet as it was.
  if (id < 1 || id > 14) return platform::Error::New("header extension id must be 1 to 14");
  if (data.empty() || data.size() > 16) return platform::Error::New("header extension must hold 1 to 16 bytes");
  for (auto& [i, d] : Extensions) {
    if (i == id) {
      d = std::move(data);
      return nullptr;
    }
  }
  Extensions.emplace_back(id, std::move(data));
  return nullptr;
}

std::string RTPPacket::Marshal() const {
  std::string b;
  b.reserve(12 + Payload.size() + 32);
  b.push_back(char(0x80 | (Extensions.empty() ? 0 : 0x10)));
  b.push_back(char((Marker ? 0x80 : 0) | (PayloadType & 0x7f)));
  PutU16(b, SequenceNumber);
  PutU32(b, Timestamp);
  PutU32(b, SSRC);
  if (!Extensions.empty()) {
    std::string ext;
    for (const auto& [id, d] : Extensions) {
      // An id of 1 with one byte of data gives 0x10, then the data.
      ext.push_back(char((id << 4) | (d.size() - 1)));
      ext += d;
    }
    while (ext.size() % 4) ext.push_back('\0');
    // 0xBEDE marks the one-byte form. The length counts 32-bit words without this four-byte
    // header, which is why the elements were padded with zeros first.
    PutU16(b, 0xBEDE);
    PutU16(b, uint16_t(ext.size() / 4));
    b += ext;
  }
  b += Payload;
  return b;
}

std::vector<RTPPacket> Packetizer::Packetize(const std::string& sample, uint32_t samples) {
  std::vector<RTPPacket> packets;
  if (sample.empty()) return packets;
  // 12 bytes are the fixed RTP header, so an MTU of 1200 leaves 1188 for the payload.
  const auto payloads = payloader_->Payload(mtu_ - 12, sample);
  for (size_t i = 0; i < payloads.size(); ++i) {
    RTPPacket p;
    p.Marker = i + 1 == payloads.size();
    p.PayloadType = pt_;
    p.SequenceNumber = sequencer_->NextSequenceNumber();
    p.Timestamp = timestamp_;
    p.SSRC = ssrc_;
    p.Payload = payloads[i];
    packets.push_back(std::move(p));
  }
  // Moves on even if the payloader gave nothing, so media time stays right; sequence numbers are
  // used up only by real packets, and the receiver sees no gap.
  timestamp_ += samples;
  return packets;
}

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
