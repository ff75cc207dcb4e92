// The LiveKit signalling channel: a WebSocket at "<server>/rtc" carrying
// binary SignalRequests out and SignalResponses (binary, or their JSON form
// in text messages) in. One read task hands each response to its slot.
// Messages are never written to a log whole (a refresh token may be inside);
// only their kind is.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gripton_remote_control/video_translator/livekit_client/errors.h"
#include "gripton_remote_control/video_translator/livekit_client/livekit.pb.h"
#include "gripton_remote_control/video_translator/livekit_client/room_service_client.h"
#include "gripton_remote_control/video_translator/livekit_client/webrtc_types.h"
#include "lmf_lib/channel_client/socketio/transport/transport.h"
#include "platform/error.h"

namespace gripton_remote_control::video_translator::livekit_client {

struct RoomCallback;

struct ConnectParams {
  bool AutoSubscribe = false;
  bool Reconnect = false;
  std::shared_ptr<RoomCallback> Callback;  // not used by the signal client
};

// "http..." becomes "ws..." (http:// -> ws://, https:// -> wss://); anything
// else is returned unchanged.
std::string ToWebsocketURL(std::string_view url);
// The dialled address: ToWebsocketURL(url) + "/rtc?protocol=8&sdk=cpp&version=0.10.2&auto_subscribe=N[&reconnect=1]".
std::string JoinURL(std::string_view url, const ConnectParams& params);

livekit::SessionDescription ToProtoSessionDescription(const SessionDescription& sd);
SessionDescription FromProtoSessionDescription(const livekit::SessionDescription& sd);
// The candidate init as JSON text ("candidate", "sdpMid", "sdpMLineIndex",
// "usernameFragment"; absent values as null) and back (invalid JSON gives an
// empty init).
std::string CandidateInitJSON(const ICECandidateInit& c);
ICECandidateInit CandidateInitFromJSON(std::string_view text);
// The name of a response's kind ("join", "offer", ...; "none" when empty).
std::string ResponseKind(const livekit::SignalResponse& r);

class SignalClient {
 public:
  SignalClient() = default;
  // Closes the channel and joins the read task.
  ~SignalClient();
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  // Dials and reads the first message, which must be the join response; does
  // not start the read task. A previous connection and its read task are
  // ended before the new connection is stored, so one reader exists at most.
  // The handshake and the first message together take at most JoinTimeout: a
  // server that accepts the socket and never answers fails the join with an
  // error matching ErrConnectionTimeout.
  std::expected<livekit::JoinResponse, platform::Error> Join(const std::string& url, const std::string& token,
                                                             const ConnectParams& params);
  // Starts the read task unless one runs.
  void Start();
  bool IsStarted() const { return isStarted_.load(); }
  // Closes the network connection once (no close message). A join in
  // progress, wherever it waits, ends with an error.
  void Close();
  // Close, then wait until the read task has ended (unless called from it),
  // so no handler runs once this returns.
  void CloseAndWait();
  bool IsClosed() const { return isClosed_.load(); }

  std::expected<livekit::SignalResponse, platform::Error> ReadResponse();
  platform::Error SendRequest(const livekit::SignalRequest& req);

  platform::Error SendICECandidate(const ICECandidateInit& c, livekit::SignalTarget target);
  platform::Error SendOffer(const SessionDescription& sd);
  platform::Error SendAnswer(const SessionDescription& sd);
  platform::Error SendMuteTrack(const std::string& sid, bool muted);
  platform::Error SendSyncState(const livekit::SyncState& state);
  platform::Error SendLeave();
  platform::Error SendUpdateTrackSettings(const livekit::UpdateTrackSettings& settings);

  std::chrono::milliseconds JoinTimeout{15000};

  // Handler slots, filled before Start and run on the read task in message order.
  std::function<void()> OnClose;
  std::function<void(const SessionDescription&)> OnAnswer;
  std::function<void(const SessionDescription&)> OnOffer;
  std::function<void(const ICECandidateInit&, livekit::SignalTarget)> OnTrickle;
  std::function<void(const std::vector<livekit::ParticipantInfo>&)> OnParticipantUpdate;
  std::function<void(const livekit::TrackPublishedResponse&)> OnLocalTrackPublished;
  std::function<void(const std::vector<livekit::SpeakerInfo>&)> OnSpeakersChanged;
  std::function<void(const std::vector<livekit::ConnectionQualityInfo>&)> OnConnectionQuality;
  std::function<void(const livekit::Room&)> OnRoomUpdate;
  std::function<void(const livekit::MuteTrackRequest&)> OnTrackMuted;
  std::function<void(const livekit::TrackUnpublishedResponse&)> OnLocalTrackUnpublished;
  std::function<void(const std::string&)> OnTokenRefresh;
  std::function<void()> OnLeave;

 private:
  using Conn = lmf_lib::channel_client::socketio::transport::Connection;

  std::shared_ptr<Conn> CurrentConn() const;
  void ReadWorker(std::shared_ptr<Conn> conn);
  void HandleResponse(const livekit::SignalResponse& r);
  // ReadResponse, with the connection closed when `deadline` passes first.
  std::expected<livekit::SignalResponse, platform::Error> ReadResponseBefore(
      std::chrono::steady_clock::time_point deadline);
  // Ends the read task of an earlier connection (called without connMu_).
  void StopReader();

  mutable std::mutex connMu_;  // guards conn_, reader_ and dialAbort_
  std::shared_ptr<Conn> conn_;
  std::thread reader_;
  std::shared_ptr<lmf_lib::channel_client::socketio::transport::DialAbort> dialAbort_;  // of the dial running
  std::atomic<uint64_t> closes_{0};  // Close calls so far: a join sees one made during it
  std::mutex lock_;  // one whole message per write
  std::atomic<bool> isClosed_{false};
  std::atomic<bool> isStarted_{false};
};

}  // namespace gripton_remote_control::video_translator::livekit_client
