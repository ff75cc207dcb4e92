#include "gripton_remote_control/video_translator/livekit_client/webrtc/peer_connection.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {

platform::Error LocalVideoTrack::WriteFrame(std::span<const uint8_t> frame, int64_t timestampNs, bool keyFrame) {
  Sink sink;
  {
    std::lock_guard g(mu_);
    sink = sink_;
  }
  if (!sink) return nullptr;
  return sink(frame, timestampNs, keyFrame);
}

bool LocalVideoTrack::IsBound() const {
  std::lock_guard g(mu_);
  return sink_ != nullptr;
}

void LocalVideoTrack::Bind(Sink sink) {
  std::lock_guard g(mu_);
  sink_ = std::move(sink);
}

void LocalVideoTrack::Unbind() {
  std::lock_guard g(mu_);
  sink_ = nullptr;
}

void LocalVideoTrack::OnKeyFrameRequest(std::function<void()> handler) {
  std::lock_guard g(mu_);
  keyFrameRequest_ = std::move(handler);
}

void LocalVideoTrack::RequestKeyFrame() {
  std::function<void()> h;
  {
    std::lock_guard g(mu_);
    h = keyFrameRequest_;
  }
  if (h) h();
}

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
