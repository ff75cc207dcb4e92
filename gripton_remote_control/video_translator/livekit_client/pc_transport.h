// One peer connection with LiveKit's negotiation rules: candidates that come
// before the remote description wait for it, offers are debounced (150 ms)
// and made one after another, and an offer asked for while the previous one
// awaits its answer follows that answer.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "gripton_remote_control/video_translator/livekit_client/debouncer.h"
#include "gripton_remote_control/video_translator/livekit_client/webrtc/peer_connection.h"
#include "platform/task_group.h"

namespace gripton_remote_control::video_translator::livekit_client {

class PCTransport {
 public:
  static std::expected<std::unique_ptr<PCTransport>, platform::Error> New(const webrtc::Configuration& config);
  // Stops the debouncer and joins the renegotiation tasks, then closes.
  ~PCTransport();

  platform::Error AddICECandidate(const ICECandidateInit& c);
  platform::Error SetRemoteDescription(const SessionDescription& sd);
  // Asks for an offer through the debouncer.
  void Negotiate();
  // webrtcbin 1.22 has no ICE-restart offer option: an ICE restart is a
  // plain re-offer.
  platform::Error createAndSendOffer(bool iceRestart = false);

  webrtc::PeerConnection& PeerConnection() { return *pc_; }
  // "connected" or "completed": libnice goes on to "completed", which a
  // 10 ms poll may see without ever seeing "connected".
  bool IsConnected() const;
  platform::Error Close();

  // Where finished offers go (set on the publisher only), called under lock.
  std::function<void(const SessionDescription&)> OnOffer;

 private:
  explicit PCTransport(std::unique_ptr<webrtc::PeerConnection> pc) : pc_(std::move(pc)) {}

  std::unique_ptr<webrtc::PeerConnection> pc_;
  std::mutex lock_;
  std::vector<ICECandidateInit> pendingCandidates_;  // guarded by lock_
  bool renegotiate_ = false;                          // guarded by lock_
  Debouncer debouncedNegotiate_{std::chrono::milliseconds(150)};
  platform::TaskGroup tasks_;
};

}  // namespace gripton_remote_control::video_translator::livekit_client
