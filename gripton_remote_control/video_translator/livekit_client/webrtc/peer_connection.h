// The WebRTC stack as the room client uses it: peer connections with ICE over
// TURN relays only and max-bundle, send-only video transceivers fed with
// whole encoded VP8 frames or H.264 access units, data channels and remote
// tracks. GStreamer's
// webrtcbin implements it (peer_connection_gst.cpp, the only file here that
// sees GStreamer).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gripton_remote_control/video_translator/livekit_client/webrtc/track_local.h"
#include "gripton_remote_control/video_translator/livekit_client/webrtc/rtp_receiver.h"
#include "gripton_remote_control/video_translator/livekit_client/webrtc_types.h"
#include "platform/error.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;  // never logged
};

struct Configuration {
  std::vector<ICEServer> ICEServers;
};

enum class ICEConnectionState { kNew, kChecking, kConnected, kCompleted, kFailed, kDisconnected, kClosed };
std::string_view ToString(ICEConnectionState s);

enum class SignalingState { kStable, kClosed, kHaveLocalOffer, kHaveRemoteOffer, kHaveLocalPranswer, kHaveRemotePranswer };

// The webrtcbin form of a LiveKit TURN URL: "turn:host:port?transport=udp"
// with user and credential becomes "turn://user:cred@host:port?transport=udp",
// both percent-encoded. Empty for URLs that are not turn: or turns:.
std::string TurnURL(const std::string& url, const std::string& user, const std::string& credential);

// mid of every m-line of an SDP, in order ("" where an m-line has none).
std::vector<std::string> MidsOf(std::string_view sdp);

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string Label() const = 0;
  // The channel's stream id once one is assigned.
  virtual std::optional<uint16_t> ID() const = 0;
  virtual bool IsOpen() const = 0;
  virtual platform::Error Send(std::string_view bytes) = 0;
  // Each message: whether it came as text, and its bytes.
  virtual void OnMessage(std::function<void(bool text, const std::string& data)> handler) = 0;
};

// A local video track that takes whole encoded frames of its codec
// ("video/vp8", or "video/h264" access units in byte-stream form, each key
// frame with its parameter sets, as x264enc writes them). Frames written
// while no peer connection sends the track go nowhere.
class LocalVideoTrack {
 public:
  using Sink = std::function<platform::Error(std::span<const uint8_t> frame, int64_t timestampNs, bool keyFrame)>;

  LocalVideoTrack(std::string id, std::string streamId, std::string mimeType = "video/vp8")
      : id_(std::move(id)), streamId_(std::move(streamId)), mimeType_(std::move(mimeType)) {}
  const std::string& ID() const { return id_; }
  const std::string& StreamID() const { return streamId_; }
  const std::string& MimeType() const { return mimeType_; }
  std::string Kind() const { return "video"; }

  platform::Error WriteFrame(std::span<const uint8_t> frame, int64_t timestampNs, bool keyFrame);
  bool IsBound() const;

  // Called by the peer connection.
  void Bind(Sink sink);
  void Unbind();

  // A receiver asked for a key frame (a picture loss indication reached the
  // sender): the handler, set by whatever encodes the frames, is called on
  // the stack's streaming thread and must not block.
  void OnKeyFrameRequest(std::function<void()> handler);
  void RequestKeyFrame();

 private:
  std::string id_;
  std::string streamId_;
  std::string mimeType_;
  mutable std::mutex mu_;
  Sink sink_;  // guarded by mu_
  std::function<void()> keyFrameRequest_;  // guarded by mu_
};

class RTPSender {
 public:
  virtual ~RTPSender() = default;
  // The track sent, or null once removed (and for a track that writes its
  // own RTP).
  virtual std::shared_ptr<LocalVideoTrack> Track() const = 0;
};

struct RemoteTrack {
  std::string ID;        // track id of the m-line's msid
  std::string StreamID;  // stream id of the m-line's msid
  std::string Kind;      // "audio" or "video"
  std::string Mid;
  uint32_t SSRC = 0;     // of the received RTP stream
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual std::expected<SessionDescription, platform::Error> CreateOffer() = 0;
  virtual std::expected<SessionDescription, platform::Error> CreateAnswer() = 0;
  virtual platform::Error SetLocalDescription(const SessionDescription& sd) = 0;
  virtual platform::Error SetRemoteDescription(const SessionDescription& sd) = 0;
  virtual std::optional<SessionDescription> LocalDescription() const = 0;
  virtual std::optional<SessionDescription> RemoteDescription() const = 0;
  virtual platform::Error AddICECandidate(const ICECandidateInit& c) = 0;
  virtual SignalingState GetSignalingState() const = 0;
  virtual ICEConnectionState GetICEConnectionState() const = 0;

  virtual std::expected<std::shared_ptr<DataChannel>, platform::Error> CreateDataChannel(
      const std::string& label, bool ordered, std::optional<int> maxRetransmits) = 0;
  // A send-only transceiver that sends the track in its codec; a codec
  // other than VP8 and H.264 is refused.
  virtual std::expected<std::shared_ptr<RTPSender>, platform::Error> AddTransceiverSendOnly(
      std::shared_ptr<LocalVideoTrack> track) = 0;
  // A send-only transceiver for a track that writes its own RTP; the track
  // is bound once its media section is negotiated and ICE is up.
  virtual std::expected<std::shared_ptr<RTPTransceiver>, platform::Error> AddTransceiverFromTrack(
      std::shared_ptr<TrackLocal> track) = 0;
  // One more simulcast encoding of the transceiver's sender.
  virtual platform::Error AddEncoding(const std::shared_ptr<RTPTransceiver>& transceiver,
                                      std::shared_ptr<TrackLocal> track) = 0;
  virtual std::vector<std::shared_ptr<RTPSender>> GetSenders() const = 0;
  virtual platform::Error RemoveTrack(const std::shared_ptr<RTPSender>& sender) = 0;
  // Feedback packets (such as picture-loss indications) go out with the
  // connection's next RTCP packet, early where the profile allows.
  virtual platform::Error WriteRTCP(const std::vector<RTCPPacket>& packets) = 0;

  // Handlers; set before the connection is used. They run on the stack's
  // own threads and must not call back into blocking operations of it.
  virtual void OnICECandidate(std::function<void(const ICECandidateInit&)> handler) = 0;
  virtual void OnICEConnectionStateChange(std::function<void(ICEConnectionState)> handler) = 0;
  // A remote track and the receiver of its RTCP; the receiver's reads fail
  // once the connection is closed.
  virtual void OnTrack(std::function<void(const RemoteTrack&, std::shared_ptr<RTPReceiver>)> handler) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;

  virtual platform::Error Close() = 0;
};

// Relay-only ICE through the configured TURN servers, max-bundle.
std::expected<std::unique_ptr<PeerConnection>, platform::Error> NewPeerConnection(const Configuration& config);

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
