// This process's own member of a room: publishes tracks over the room's
// publisher connection, withdraws those the server unpublished, sends data
// packets and follows the server's record of itself.
#pragma once

#include "gripton_remote_control/video_translator/livekit_client/local_sample_track.h"
#include "gripton_remote_control/video_translator/livekit_client/participant.h"
#include "gripton_remote_control/video_translator/livekit_client/rtc_engine.h"

namespace gripton_remote_control::video_translator::livekit_client {

struct TrackPublicationOptions {
  std::string Name;
  livekit::TrackSource Source = livekit::UNKNOWN;
  int64_t VideoWidth = 0;
  int64_t VideoHeight = 0;
  bool DisableDTX = false;
};

// The wait for the server's answer to an add-track request.
inline constexpr std::chrono::seconds kTrackPublishTimeout{10};

class LocalParticipant : public Participant {
 public:
  LocalParticipant(std::shared_ptr<RoomCallback> roomCallback, RTCEngine* engine)
      : Participant(std::move(roomCallback)), engine_(engine) {}

  // Announces the track, waits (up to 10 s) for the server's answer, adds a
  // send-only transceiver and asks the publisher to negotiate.
  std::expected<std::shared_ptr<LocalTrackPublication>, platform::Error> PublishTrack(
      std::shared_ptr<webrtc::LocalVideoTrack> track, const TrackPublicationOptions* opts = nullptr);
  // Publishes the tracks as the layers of one video track, sorting the list
  // in place by width (the widest is the main track). An empty list gives
  // no publication and no error.
  std::expected<std::shared_ptr<LocalTrackPublication>, platform::Error> PublishSimulcastTrack(
      std::vector<std::shared_ptr<LocalSampleTrack>>& tracks, const TrackPublicationOptions* opts = nullptr);
  platform::Error UnpublishTrack(const std::string& sid);
  void updateInfo(const livekit::ParticipantInfo& info);
  // kind: RELIABLE or LOSSY; any other kind sends nothing.
  platform::Error PublishData(const std::string& data, livekit::DataPacket::Kind kind,
                              const std::vector<std::string>& destinationSids);
  webrtc::PeerConnection* GetPublisherPeerConnection() const;
  webrtc::PeerConnection* GetSubscriberPeerConnection() const;

  // Replaceable by tests; the answer wait.
  std::chrono::milliseconds PublishTimeout{kTrackPublishTimeout};

 private:
  RTCEngine* engine_;  // the room's, lives as long as the room
};

}  // namespace gripton_remote_control::video_translator::livekit_client
