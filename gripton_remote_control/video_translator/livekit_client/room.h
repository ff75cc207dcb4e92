// A joined LiveKit room: its identity, the local participant, the remote
// participants, and the turning of engine and signal events into updates and
// callbacks; resynchronises the server after a resumed connection.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "gripton_remote_control/video_translator/livekit_client/local_participant.h"
#include "gripton_remote_control/video_translator/livekit_client/participant.h"
#include "gripton_remote_control/video_translator/livekit_client/rtc_engine.h"
#include "platform/work_pool.h"

namespace gripton_remote_control::video_translator::livekit_client {

using ConnectOption = std::function<void(ConnectParams&)>;
using LocalParticipantPtr = std::shared_ptr<LocalParticipant>;

// "PA_x|TR_y" -> {"PA_x", "TR_y"}; without "|" the whole text is the
// participant SID and the track SID is empty.
std::pair<std::string, std::string> unpackStreamID(const std::string& packed);

class Room {
 public:
  // Made by CreateRoom; not yet joined.
  explicit Room(const RoomCallback* callback);
  // Closes the engine and joins the room's event tasks.
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  platform::Error JoinWithToken(const std::string& url, const std::string& token,
                                const std::vector<ConnectOption>& opts = {});

  std::string SID() const;
  std::string Name() const;
  std::string Metadata() const;
  std::shared_ptr<RemoteParticipant> GetParticipant(const std::string& sid) const;
  std::vector<std::shared_ptr<RemoteParticipant>> GetParticipants() const;
  std::vector<std::shared_ptr<Participant>> ActiveSpeakers() const;
  const LocalParticipantPtr& LocalParticipant() const { return localParticipant_; }
  RTCEngine& Engine() { return *engine_; }

 private:
  // The participant with that SID, this process's own included; null when unknown.
  std::shared_ptr<Participant> anyParticipant(const std::string& sid, const std::string& localSID) const;
  std::shared_ptr<RemoteParticipant> addRemoteParticipant(const livekit::ParticipantInfo& info, bool update);
  void handleMediaTrack(const webrtc::RemoteTrack& track, std::shared_ptr<webrtc::RTPReceiver> receiver);
  void handleDisconnect();
  void handleParticipantUpdate(const std::vector<livekit::ParticipantInfo>& infos);
  void handleParticipantDisconnect(const std::shared_ptr<RemoteParticipant>& p);
  void handleActiveSpeakerChange(const std::vector<livekit::SpeakerInfo>& speakers);
  void handleSpeakersChange(const std::vector<livekit::SpeakerInfo>& speakers);
  void handleDataReceived(const livekit::UserPacket& packet);
  void handleConnectionQualityUpdate(const std::vector<livekit::ConnectionQualityInfo>& updates);
  void handleRoomUpdate(const livekit::Room& room);
  void handleTrackMuted(const livekit::MuteTrackRequest& req);
  void handleLocalTrackUnpublished(const livekit::TrackUnpublishedResponse& r);
  void handleRestarting();
  void handleRestarted(const livekit::JoinResponse& join);
  void handleResumed();
  void sendSyncState();
  // Runs `f` off the signal reader (the four callbacks that do not run
  // inline), after the ones posted before it.
  void Go(std::function<void()> f);

  std::shared_ptr<SignalClient> client_;
  std::unique_ptr<RTCEngine> engine_;
  std::shared_ptr<RoomCallback> callback_;
  LocalParticipantPtr localParticipant_;
  mutable std::shared_mutex lock_;
  std::string sid_, name_, metadata_;  // guarded by lock_
  std::map<std::string, std::shared_ptr<RemoteParticipant>> participants_;  // guarded by lock_
  std::vector<std::shared_ptr<Participant>> activeSpeakers_;               // guarded by lock_
  // One thread for those callbacks, however fast the server sends events:
  // a thread per event would stay until the room goes.
  platform::WorkPool tasks_{1};
  // The engine for the participants' key-frame requests; cleared when the
  // room goes, so a participant kept beyond the room writes nothing.
  struct EngineRef {
    std::mutex mu;
    RTCEngine* engine = nullptr;  // guarded by mu
  };
  std::shared_ptr<EngineRef> engineRef_ = std::make_shared<EngineRef>();
};

std::unique_ptr<Room> CreateRoom(const RoomCallback* callback);
// CreateRoom, then JoinWithToken; no room on a join error.
std::expected<std::unique_ptr<Room>, platform::Error> ConnectToRoomWithToken(const std::string& url,
                                                                             const std::string& token,
                                                                             const RoomCallback* callback,
                                                                             const std::vector<ConnectOption>& opts = {});

}  // namespace gripton_remote_control::video_translator::livekit_client
