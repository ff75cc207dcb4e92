// RTP packets as the sample track builds them: the fixed header with one-byte
// header extensions (RFC 8285), payloaders that split one encoded sample of a
// codec into payloads, and the packetiser that stamps sequence numbers and
// timestamps. No GStreamer here: the peer connection only carries the bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {

// "the requested codec does not have a payloader"
const platform::Error& ErrNoPayloaderForCodec();
// "audio level overflow"
const platform::Error& ErrAudioLevelOverflow();

struct RTPPacket {
  bool Marker = false;
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  // One-byte header extensions (id 1..14, 1..16 bytes each), in order.
  std::vector<std::pair<uint8_t, std::string>> Extensions;
  std::string Payload;

  // Replaces the extension with that id, or adds it.
  platform::Error SetExtension(uint8_t id, std::string data);
  std::string Marshal() const;
};

// The one byte of "urn:ietf:params:rtp-hdrext:ssrc-audio-level" (RFC 6464);
// levels above 127 do not fit.
std::expected<std::string, platform::Error> AudioLevelExtension(uint8_t level, bool voice = false);

class Payloader {
 public:
  virtual ~Payloader() = default;
  // The payloads of one sample, each at most `mtu` bytes where the codec
  // allows splitting.
  virtual std::vector<std::string> Payload(size_t mtu, const std::string& sample) = 0;
};

std::unique_ptr<Payloader> NewH264Payloader();
std::unique_ptr<Payloader> NewOpusPayloader();
// Every frame carries a picture id (7 bits while it fits, else 15 bits).
std::unique_ptr<Payloader> NewVP8Payloader(bool enablePictureID);
std::unique_ptr<Payloader> NewVP9Payloader();
std::unique_ptr<Payloader> NewG722Payloader();
std::unique_ptr<Payloader> NewG711Payloader();

// Sequence numbers from a starting value, wrapping at 65536.
class Sequencer {
 public:
  explicit Sequencer(uint16_t start) : next_(start) {}
  // A random start below 65535.
  static Sequencer Random();
  uint16_t NextSequenceNumber() { return next_++; }

 private:
  uint16_t next_;
};

class Packetizer {
 public:
  Packetizer(size_t mtu, uint8_t payloadType, uint32_t ssrc, std::unique_ptr<Payloader> payloader,
             Sequencer* sequencer, uint32_t initialTimestamp, uint32_t clockRate)
      : mtu_(mtu), pt_(payloadType), ssrc_(ssrc), payloader_(std::move(payloader)), sequencer_(sequencer),
        timestamp_(initialTimestamp), clockRate_(clockRate) {}
  // The packets of one sample, all with the current timestamp, the marker
  // on the last; then the timestamp moves on by `samples`.
  std::vector<RTPPacket> Packetize(const std::string& sample, uint32_t samples);
  void SkipSamples(uint32_t samples) { timestamp_ += samples; }
  uint32_t Timestamp() const { return timestamp_; }
  uint32_t ClockRate() const { return clockRate_; }

 private:
  size_t mtu_;
  uint8_t pt_;
  uint32_t ssrc_;
  std::unique_ptr<Payloader> payloader_;
  Sequencer* sequencer_;  // shared with the track, which outlives this
  uint32_t timestamp_;
  uint32_t clockRate_;
};

// A random 32-bit value (initial timestamps, SSRCs).
uint32_t RandomUint32();

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
