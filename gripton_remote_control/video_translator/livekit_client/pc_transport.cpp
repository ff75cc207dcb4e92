/*
 * Wraps one peer connection so that candidates, descriptions and offers may come from different
 * threads. Candidates queue in pendingCandidates_ until SetRemoteDescription flushes them. Offers
 * start from Negotiate or from a direct createAndSendOffer and leave through OnOffer. lock_ guards
 * the queue and the renegotiate_ flag, and is held while an offer is made.
 */
#include "gripton_remote_control/video_translator/livekit_client/pc_transport.h"

#include "gripton_remote_control/video_translator/livekit_client/logger.h"

namespace gripton_remote_control::video_translator::livekit_client {

std::expected<std::unique_ptr<PCTransport>, platform::Error> PCTransport::New(const webrtc::Configuration& config) {
  auto pc = webrtc::NewPeerConnection(config);
  if (!pc) return std::unexpected(pc.error());
  return std::unique_ptr<PCTransport>(new PCTransport(std::move(*pc)));
}

PCTransport::~PCTransport() {
  debouncedNegotiate_.Stop();
  tasks_.Wait();
  pc_->Close();
}

bool PCTransport::IsConnected() const {
  const auto s = pc_->GetICEConnectionState();
  return s == webrtc::ICEConnectionState::kConnected || s == webrtc::ICEConnectionState::kCompleted;
}

platform::Error PCTransport::Close() {
  debouncedNegotiate_.Stop();
  return pc_->Close();
}

platform::Error PCTransport::AddICECandidate(const ICECandidateInit& c) {
  {
    std::lock_guard g(lock_);
    // The check and the push share one lock with the flush in SetRemoteDescription, so a candidate
    // is either queued before the flush or sees the remote description and goes straight in.
    if (!pc_->RemoteDescription()) {
      pendingCandidates_.push_back(c);
      return nullptr;
    }
  }
  return pc_->AddICECandidate(c);
}

platform::Error PCTransport::SetRemoteDescription(const SessionDescription& sd) {
  if (auto err = pc_->SetRemoteDescription(sd)) return err;
  bool again = false;
  {
    std::lock_guard g(lock_);
    size_t applied = 0;
    for (; applied < pendingCandidates_.size(); ++applied) {
      if (auto err = pc_->AddICECandidate(pendingCandidates_[applied])) {
        // Drops just the candidates already applied. With three queued and the second refused,
        // applied is 1: the first goes, the other two stay.
        pendingCandidates_.erase(pendingCandidates_.begin(), pendingCandidates_.begin() + applied);
        return err;
      }
    }
    pendingCandidates_.clear();
    again = renegotiate_;
    renegotiate_ = false;
  }
  // Runs after the block because createAndSendOffer takes lock_ itself, and the mutex is not
  // recursive.
  if (again) {
    tasks_.Go([this](const platform::Context&) { return createAndSendOffer(); });
  }
  return nullptr;
}

void PCTransport::Negotiate() {
  debouncedNegotiate_.Call([this] { createAndSendOffer(); });
}

platform::Error PCTransport::createAndSendOffer(bool iceRestart) {
  if (!OnOffer) return nullptr;
  std::lock_guard g(lock_);
  if (iceRestart) logger().V(1, "restarting ICE");
  if (pc_->GetSignalingState() == webrtc::SignalingState::kHaveLocalOffer) {
    if (!iceRestart) {
      renegotiate_ = true;
      return nullptr;
    }
    // A restart does not wait for the outstanding answer; it applies the remote description
    // already held once more.
    if (auto remote = pc_->RemoteDescription()) {
      if (auto err = pc_->SetRemoteDescription(*remote)) return err;
    }
  }
  logger().V(1, "starting to negotiate");
  auto offer = pc_->CreateOffer();
  if (!offer) {
    logger().Error(offer.error(), "could not negotiate");
    return offer.error();
  }
  logger().V(1, "create offer", {{"offer", offer->SDP}});
  if (auto err = pc_->SetLocalDescription(*offer)) {
    logger().Error(err, "could not set local description");
    return err;
  }
  // Still under lock_, so the handler must not call back into this transport's locking methods on
  // the same thread.
  OnOffer(*offer);
  return nullptr;
}

}  // namespace gripton_remote_control::video_translator::livekit_client
