// The WebRTC stack's records that cross the room client's interfaces: session
// descriptions and ICE candidate inits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gripton_remote_control::video_translator::livekit_client {

enum class SDPType { kUnknown, kOffer, kPranswer, kAnswer, kRollback };

struct SessionDescription {
  SDPType Type = SDPType::kUnknown;
  std::string SDP;
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

struct ICECandidateInit {
  std::string Candidate;
  std::optional<std::string> SDPMid;
  std::optional<uint16_t> SDPMLineIndex;
  std::optional<std::string> UsernameFragment;
  friend bool operator==(const ICECandidateInit&, const ICECandidateInit&) = default;
};

}  // namespace gripton_remote_control::video_translator::livekit_client
