// The two peer connections of a joined room (publisher and subscriber), the
// exchanges between them and the signal client, the data channels, and the
// reconnection (resume, then restart) when signalling or ICE fails.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gripton_remote_control/video_translator/livekit_client/pc_transport.h"
#include "gripton_remote_control/video_translator/livekit_client/signal_client.h"
#include "platform/chan.h"

namespace gripton_remote_control::video_translator::livekit_client {

webrtc::Configuration FromProtoIceServers(const google::protobuf::RepeatedPtrField<livekit::ICEServer>& servers);

// The pause after failed reconnect attempt n (from 0): n² × 300 ms.
std::chrono::milliseconds ReconnectPause(int attempt);
inline constexpr int kMaxReconnectAttempts = 10;

class RTCEngine {
 public:
  using PublishQueue = platform::Chan<livekit::TrackPublishedResponse>;

  RTCEngine(std::shared_ptr<SignalClient> client, PublishQueue trackPublished);
  // Closes and joins the reconnect task.
  ~RTCEngine();
  RTCEngine(const RTCEngine&) = delete;
  RTCEngine& operator=(const RTCEngine&) = delete;

  std::expected<livekit::JoinResponse, platform::Error> Join(const std::string& url, const std::string& token,
                                                             const ConnectParams& params);
  void Close();
  bool IsClosed() const { return closed_.load(); }
  // Both transports exist and the primary connection's ICE is connected.
  bool IsConnected() const;
  PublishQueue TrackPublishedChan() const { return trackPublishedChan_; }
  platform::Error ensurePublisherConnected(bool ensureDataReady);
  // Starts the reconnect task unless closed or one runs.
  void handleDisconnect();

  std::shared_ptr<PCTransport> Publisher() const;
  std::shared_ptr<PCTransport> Subscriber() const;
  const std::shared_ptr<SignalClient>& Client() const { return client_; }
  ConnectParams connParams() const;
  // The publisher's and the subscriber's data channels (null when absent).
  std::vector<std::pair<std::shared_ptr<webrtc::DataChannel>, livekit::SignalTarget>> DataChannels() const;
  std::shared_ptr<webrtc::DataChannel> ReliableDC() const;
  std::shared_ptr<webrtc::DataChannel> LossyDC() const;

  std::chrono::milliseconds JoinTimeout{15000};
  // The pause between reconnect attempts; cut short by Close. Replaceable by
  // tests to record the schedule.
  std::function<void(std::chrono::milliseconds)> Pause;

  // Event slots, filled by the room before Join.
  std::function<void()> OnDisconnected;
  std::function<void(const webrtc::RemoteTrack&, std::shared_ptr<webrtc::RTPReceiver>)> OnMediaTrack;
  std::function<void(const std::vector<livekit::ParticipantInfo>&)> OnParticipantUpdate;
  std::function<void(const std::vector<livekit::SpeakerInfo>&)> OnActiveSpeakersChanged;
  std::function<void(const std::vector<livekit::SpeakerInfo>&)> OnSpeakersChanged;
  std::function<void(const livekit::UserPacket&)> OnDataReceived;
  std::function<void(const std::vector<livekit::ConnectionQualityInfo>&)> OnConnectionQuality;
  std::function<void(const livekit::Room&)> OnRoomUpdate;
  std::function<void()> OnRestarting;
  std::function<void(const livekit::JoinResponse&)> OnRestarted;
  std::function<void()> OnResuming;
  std::function<void()> OnResumed;

 private:
  platform::Error configure(const livekit::JoinResponse& join);
  platform::Error waitUntilConnected();
  void ReconnectTask();
  // Up to ten attempts; whether one succeeded.
  bool ReconnectOnce();
  platform::Error resumeConnection();
  platform::Error restartConnection();
  void handleDataPacket(bool text, const std::string& data);
  void CloseConnections();
  void closeTransports();
  bool dataPubChannelReady() const;
  bool WaitTick(std::chrono::milliseconds d);

  std::shared_ptr<SignalClient> client_;
  PublishQueue trackPublishedChan_;
  platform::Chan<std::monostate> closedChan_;  // closed by Close: ends waits and pauses

  mutable std::mutex mu_;  // guards the transports, channels, url, token, params
  std::shared_ptr<PCTransport> publisher_;
  std::shared_ptr<PCTransport> subscriber_;
  std::shared_ptr<webrtc::DataChannel> reliableDC_, lossyDC_, reliableDCSub_, lossyDCSub_;
  std::string url_;
  std::string token_;  // never logged
  ConnectParams connParams_;
  // The server's id for this participant since the last engine join: a
  // resume answered under another id met a server that no longer knows the
  // session (it restarted), so the connection is built anew instead.
  std::string participantSid_;
  std::atomic<bool> subscriberPrimary_{false};

  std::atomic<bool> joined_{false};  // set by the first successful join; reconnection only after it
  std::atomic<bool> hasPublish_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> reconnecting_{false};
  // A disconnect reported while the reconnect task runs, after its current
  // connection was dialled: the task goes round again instead of losing it.
  std::atomic<bool> disconnectPending_{false};
  std::mutex reconnectMu_;
  std::thread reconnectThread_;  // guarded by reconnectMu_
};

}  // namespace gripton_remote_control::video_translator::livekit_client
