// The members of a room and what they publish: participants (local and
// remote), publications (local and remote), their tables, and the callbacks
// that changes fire (the participant's own handler first, then the room's).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "gripton_remote_control/video_translator/livekit_client/livekit.pb.h"
#include "gripton_remote_control/video_translator/livekit_client/signal_client.h"
#include "gripton_remote_control/video_translator/livekit_client/webrtc/peer_connection.h"
#include "platform/task_group.h"

namespace gripton_remote_control::video_translator::livekit_client {

class LocalSampleTrack;
class Participant;
class RemoteParticipant;
class TrackPublication;
class RemoteTrackPublication;

struct ParticipantCallback {
  using Pub = std::shared_ptr<TrackPublication>;
  using RPub = std::shared_ptr<RemoteTrackPublication>;
  using P = std::shared_ptr<Participant>;
  using RP = std::shared_ptr<RemoteParticipant>;
  std::function<void(Pub, P)> OnTrackMuted;
  std::function<void(Pub, P)> OnTrackUnmuted;
  std::function<void(const std::string&, P)> OnMetadataChanged;
  std::function<void(P)> OnIsSpeakingChanged;
  std::function<void(const livekit::ConnectionQualityInfo&, P)> OnConnectionQualityChanged;
  std::function<void(const webrtc::RemoteTrack&, RPub, RP)> OnTrackSubscribed;
  std::function<void(const webrtc::RemoteTrack&, RPub, RP)> OnTrackUnsubscribed;
  std::function<void(const std::string&, RP)> OnTrackSubscriptionFailed;
  std::function<void(RPub, RP)> OnTrackPublished;
  std::function<void(RPub, RP)> OnTrackUnpublished;
  std::function<void(const std::string&, RP)> OnDataReceived;

  // Every slot set in `other` replaces this one's; empty slots clear nothing.
  void Merge(const ParticipantCallback& other);
};
// Every slot holds a handler that does nothing.
ParticipantCallback NewParticipantCallback();

struct RoomCallback {
  std::function<void()> OnDisconnected;
  std::function<void(std::shared_ptr<RemoteParticipant>)> OnParticipantConnected;
  std::function<void(std::shared_ptr<RemoteParticipant>)> OnParticipantDisconnected;
  std::function<void(const std::vector<std::shared_ptr<Participant>>&)> OnActiveSpeakersChanged;
  std::function<void(const std::string&)> OnRoomMetadataChanged;
  std::function<void()> OnReconnecting;
  std::function<void()> OnReconnected;
  ParticipantCallback Participant;

  void Merge(const RoomCallback* other);
};
RoomCallback NewRoomCallback();

// A small table whose single operations are atomic on their own.
template <class V>
class ConcurrentTable {
 public:
  void Store(const std::string& k, V v) {
    std::lock_guard g(mu_);
    m_[k] = std::move(v);
  }
  std::optional<V> Load(const std::string& k) const {
    std::lock_guard g(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<V> Delete(const std::string& k) {
    std::lock_guard g(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    V v = std::move(it->second);
    m_.erase(it);
    return v;
  }
  std::vector<std::pair<std::string, V>> Items() const {
    std::lock_guard g(mu_);
    return {m_.begin(), m_.end()};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, V> m_;
};

class TrackPublication {
 public:
  virtual ~TrackPublication() = default;
  bool IsMuted() const { return isMuted_.load(); }
  virtual bool IsSubscribed() const = 0;
  std::string Kind() const;
  std::string MimeType() const;
  std::string Name() const;
  std::string SID() const;
  livekit::TrackSource Source() const;
  std::optional<livekit::TrackInfo> TrackInfo() const;
  void updateInfo(const livekit::TrackInfo& info);

 protected:
  mutable std::shared_mutex lock_;
  std::string kind_, sid_, name_;  // guarded by lock_
  std::atomic<bool> isMuted_{false};
  std::optional<livekit::TrackInfo> info_;  // guarded by lock_
  std::shared_ptr<SignalClient> client_;
};

class LocalTrackPublication : public TrackPublication {
 public:
  LocalTrackPublication(std::string kind, std::shared_ptr<webrtc::LocalVideoTrack> track, std::string name,
                        std::shared_ptr<SignalClient> client);
  bool IsSubscribed() const override { return TrackLocal() != nullptr; }
  std::shared_ptr<webrtc::LocalVideoTrack> TrackLocal() const;
  std::shared_ptr<webrtc::RTPSender> Sender() const;
  void setSender(std::shared_ptr<webrtc::RTPSender> sender);
  // Swaps the flag; on a change tells the server (a send error is ignored).
  void SetMuted(bool muted);
  // Enters a simulcast layer under its video layer's quality; null only
  // makes the table.
  void addSimulcastTrack(std::shared_ptr<LocalSampleTrack> track);
  std::shared_ptr<LocalSampleTrack> GetSimulcastTrack(livekit::VideoQuality quality) const;

 private:
  std::shared_ptr<webrtc::LocalVideoTrack> track_;  // guarded by lock_
  std::shared_ptr<webrtc::RTPSender> sender_;       // guarded by lock_
  // Made on first use.
  std::optional<std::map<livekit::VideoQuality, std::shared_ptr<LocalSampleTrack>>> simulcastTracks_;  // guarded by lock_
};

class RemoteTrackPublication : public TrackPublication,
                               public std::enable_shared_from_this<RemoteTrackPublication> {
 public:
  using RTCPHandler = std::function<void(const webrtc::RTCPPacket&)>;
  RemoteTrackPublication(std::string participantID, std::shared_ptr<SignalClient> client);
  // Ends and joins the RTCP tasks.
  ~RemoteTrackPublication() override;
  bool IsSubscribed() const override { return TrackRemote().has_value(); }
  std::optional<webrtc::RemoteTrack> TrackRemote() const;
  std::shared_ptr<webrtc::RTPReceiver> Receiver() const;
  // Stores both; with a receiver, a task reads its RTCP and hands every
  // packet to the OnRTCP handler until the receiver closes.
  void setReceiverAndTrack(std::shared_ptr<webrtc::RTPReceiver> receiver, const webrtc::RemoteTrack& track);
  void OnRTCP(RTCPHandler handler);
  platform::Error SetSubscribed(bool subscribe);
  bool IsEnabled() const;
  void SetEnabled(bool enabled);
  void SetVideoDimensions(uint32_t width, uint32_t height);

 private:
  void updateSettings();
  static void RTCPTask(std::weak_ptr<RemoteTrackPublication> weak, platform::Context ctx);
  std::string participantID_;
  std::optional<webrtc::RemoteTrack> track_;           // guarded by lock_
  std::shared_ptr<webrtc::RTPReceiver> receiver_;      // guarded by lock_
  RTCPHandler onRTCP_;                                 // guarded by lock_
  const platform::Context rtcpCtx_ = platform::WithCancel(platform::Context());  // cancelled by the destructor
  std::mutex tasksMu_;
  bool stopped_ = false;                 // guarded by tasksMu_
  std::vector<std::thread> rtcpTasks_;   // guarded by tasksMu_; one per receiver set
  bool disabled_ = false;                     // guarded by lock_
  uint32_t videoWidth_ = 0, videoHeight_ = 0;  // guarded by lock_
};

class Participant : public std::enable_shared_from_this<Participant> {
 public:
  explicit Participant(std::shared_ptr<RoomCallback> roomCallback);
  virtual ~Participant() = default;

  std::string SID() const;
  std::string Identity() const;
  std::string Name() const;
  std::string Metadata() const;
  bool IsSpeaking() const { return isSpeaking_.load(); }
  float AudioLevel() const { return float(audioLevel_.load()); }
  std::vector<std::shared_ptr<TrackPublication>> Tracks() const;
  std::shared_ptr<TrackPublication> GetTrack(livekit::TrackSource source) const;
  bool IsCameraEnabled() const { return Enabled(livekit::CAMERA); }
  bool IsMicrophoneEnabled() const { return Enabled(livekit::MICROPHONE); }
  bool IsScreenShareEnabled() const { return Enabled(livekit::SCREEN_SHARE); }
  void setAudioLevel(float level) { audioLevel_ = level; }
  void setIsSpeaking(bool speaking);
  void setConnectionQualityInfo(const livekit::ConnectionQualityInfo& info);
  void addPublication(std::shared_ptr<TrackPublication> pub);
  std::shared_ptr<TrackPublication> getPublication(const std::string& sid) const;

  // This participant's own handlers (no-ops until set).
  ParticipantCallback Callback = NewParticipantCallback();

 protected:
  // The common part of a server record: ids, names, metadata.
  void updateInfoBase(const livekit::ParticipantInfo& info);
  bool Enabled(livekit::TrackSource s) const;
  template <class... A, class... B>
  void Fire(std::function<void(A...)> ParticipantCallback::*slot, B&&... args) {
    if (auto& h = Callback.*slot) h(args...);
    if (auto& h = roomCallback_->Participant.*slot) h(args...);
  }

  mutable std::shared_mutex lock_;
  std::string sid_, identity_, name_, metadata_;  // guarded by lock_
  livekit::ParticipantInfo info_;                 // guarded by lock_
  std::optional<livekit::ConnectionQualityInfo> connectionQuality_;
  std::atomic<double> audioLevel_{0};
  std::atomic<bool> isSpeaking_{false};
  std::shared_ptr<RoomCallback> roomCallback_;
  ConcurrentTable<std::shared_ptr<TrackPublication>> audioTracks_, videoTracks_, tracks_;
};

class RemoteParticipant : public Participant {
 public:
  using PLIWriter = std::function<void(uint32_t ssrc)>;
  // Applies `info` at once (its tracks fire OnTrackPublished).
  static std::shared_ptr<RemoteParticipant> New(const livekit::ParticipantInfo& info,
                                                std::shared_ptr<RoomCallback> roomCallback,
                                                std::shared_ptr<SignalClient> client, PLIWriter pliWriter);
  // Joins the subscription-wait tasks.
  ~RemoteParticipant() override;

  void updateInfo(const livekit::ParticipantInfo& info);
  // A track that arrived on the subscriber connection; waits up to 5 s for
  // its publication when none exists yet.
  void addSubscribedMediaTrack(const webrtc::RemoteTrack& track, const std::string& trackSID,
                               std::shared_ptr<webrtc::RTPReceiver> receiver);
  void unpublishAllTracks();
  void WritePLI(uint32_t ssrc) {
    if (pliWriter_) pliWriter_(ssrc);
  }

  // Subscription waits poll at this interval and give up after the limit
  // (50 ms and 5 s).
  static constexpr std::chrono::milliseconds kSubscriptionPoll{50};
  static constexpr std::chrono::seconds kSubscriptionWait{5};

 private:
  RemoteParticipant(std::shared_ptr<RoomCallback> roomCallback, std::shared_ptr<SignalClient> client, PLIWriter w);
  std::shared_ptr<RemoteParticipant> Self() { return std::static_pointer_cast<RemoteParticipant>(shared_from_this()); }
  bool AttachIfPublished(const webrtc::RemoteTrack& track, const std::string& trackSID,
                         const std::shared_ptr<webrtc::RTPReceiver>& receiver);

  std::shared_ptr<SignalClient> client_;
  PLIWriter pliWriter_;
  platform::Chan<std::monostate> stop_;  // closed by the destructor: ends the waits
  platform::TaskGroup tasks_;
};

}  // namespace gripton_remote_control::video_translator::livekit_client
