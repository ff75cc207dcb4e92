/*
 * Joins a room through the engine, keeps its record and its table of remote participants, and
 * turns engine and signalling events into state changes and user callbacks. The constructor wires
 * each event to a handler; the handlers change shared state under lock_ and then call the user,
 * either directly or through Go, which posts to tasks_. Remote participants enter the table
 * through addRemoteParticipant, whether a join answer, an update or a media track names them
 * first. After a lost connection, a restart rebuilds participants and publications, while a resume
 * keeps them and sends the server a sync state.
 */
#include "gripton_remote_control/video_translator/livekit_client/room.h"

#include <algorithm>
#include <map>
#include <set>

#include "gripton_remote_control/video_translator/livekit_client/logger.h"

namespace gripton_remote_control::video_translator::livekit_client {

// Splits at the first bar: "PA_pub|TR_v" gives "PA_pub" and "TR_v". Without a bar the whole string
// is the participant's SID and the track part is empty, which handleMediaTrack fills from the
// track's ID.
std::pair<std::string, std::string> unpackStreamID(const std::string& packed) {
  const size_t bar = packed.find('|');
  if (bar == std::string::npos) return {packed, ""};
  return {packed.substr(0, bar), packed.substr(bar + 1)};
}

std::unique_ptr<Room> CreateRoom(const RoomCallback* callback) { return std::make_unique<Room>(callback); }

std::expected<std::unique_ptr<Room>, platform::Error> ConnectToRoomWithToken(const std::string& url,
                                                                             const std::string& token,
                                                                             const RoomCallback* callback,
                                                                             const std::vector<ConnectOption>& opts) {
  auto room = CreateRoom(callback);
  // On failure the room is destroyed on return, so the caller gets either a joined room or an
  // error.
  if (auto err = room->JoinWithToken(url, token, opts)) return std::unexpected(err);
  return room;
}

Room::Room(const RoomCallback* callback)
    : client_(std::make_shared<SignalClient>()),
      engine_(std::make_unique<RTCEngine>(client_, RTCEngine::PublishQueue(1))),
      callback_(std::make_shared<RoomCallback>(NewRoomCallback())) {
  engine_->JoinTimeout = std::chrono::seconds(15);
  // Merged over the defaults from NewRoomCallback, so slots the caller leaves empty keep their
  // default handlers. The handlers below call the room's slots without testing them and rely on
  // this.
  callback_->Merge(callback);
  localParticipant_ = std::make_shared<class LocalParticipant>(callback_, engine_.get());
  // Key-frame requesters reach the engine through this shared holder and not through the room,
  // since a participant held by the user can outlive the room.
  engineRef_->engine = engine_.get();
  engine_->OnMediaTrack = [this](const webrtc::RemoteTrack& t, std::shared_ptr<webrtc::RTPReceiver> r) {
    handleMediaTrack(t, std::move(r));
  };
  engine_->OnDisconnected = [this] { handleDisconnect(); };
  engine_->OnParticipantUpdate = [this](const auto& infos) { handleParticipantUpdate(infos); };
  engine_->OnActiveSpeakersChanged = [this](const auto& s) { handleActiveSpeakerChange(s); };
  engine_->OnSpeakersChanged = [this](const auto& s) { handleSpeakersChange(s); };
  engine_->OnDataReceived = [this](const livekit::UserPacket& p) { handleDataReceived(p); };
  engine_->OnConnectionQuality = [this](const auto& u) { handleConnectionQualityUpdate(u); };
  engine_->OnRoomUpdate = [this](const livekit::Room& r) { handleRoomUpdate(r); };
  engine_->OnRestarting = [this] { handleRestarting(); };
  engine_->OnRestarted = [this](const livekit::JoinResponse& j) { handleRestarted(j); };
  engine_->OnResuming = [this] { callback_->OnReconnecting(); };
  engine_->OnResumed = [this] { handleResumed(); };
  client_->OnLocalTrackUnpublished = [this](const auto& r) { handleLocalTrackUnpublished(r); };
  client_->OnTrackMuted = [this](const auto& r) { handleTrackMuted(r); };
}

// The order matters. The engine's handlers capture this, so the engine must be gone before the
// members they use. tasks_ stops last because those handlers can post to it until then.
Room::~Room() {
  engine_->Close();
  {
    // Waits for a key-frame request in progress, which holds the same mutex; later requests find
    // null and do nothing.
    std::lock_guard g(engineRef_->mu);
    engineRef_->engine = nullptr;
  }
  engine_.reset();  // joins the reconnect task; no engine event comes after this
  tasks_.Stop();
}

// If the post is refused, the callback is logged and dropped; the caller is not told.
void Room::Go(std::function<void()> f) {
  if (auto err = tasks_.Post(std::move(f))) logger().Error(err, "could not run a room callback");
}

platform::Error Room::JoinWithToken(const std::string& url, const std::string& token,
                                    const std::vector<ConnectOption>& opts) {
  ConnectParams params;
  // Set before the options run, so an option can still turn it off.
  params.AutoSubscribe = true;
  for (const auto& o : opts) o(params);
  auto join = engine_->Join(url, token, params);
  if (!join) return join.error();
  {
    std::unique_lock g(lock_);
    name_ = join->room().name();
    sid_ = join->room().sid();
    metadata_ = join->room().metadata();
  }
  localParticipant_->updateInfo(join->participant());
  // Those already in the room enter the table without OnParticipantConnected, which is posted only
  // for participants that handleParticipantUpdate adds.
  for (const auto& p : join->other_participants()) addRemoteParticipant(p, true);
  return nullptr;
}

std::string Room::SID() const {
  std::shared_lock g(lock_);
  return sid_;
}
std::string Room::Name() const {
  std::shared_lock g(lock_);
  return name_;
}
std::string Room::Metadata() const {
  std::shared_lock g(lock_);
  return metadata_;
}
std::shared_ptr<RemoteParticipant> Room::GetParticipant(const std::string& sid) const {
  std::shared_lock g(lock_);
  auto it = participants_.find(sid);
  return it == participants_.end() ? nullptr : it->second;
}
std::vector<std::shared_ptr<RemoteParticipant>> Room::GetParticipants() const {
  std::shared_lock g(lock_);
  std::vector<std::shared_ptr<RemoteParticipant>> out;
  for (auto& [k, v] : participants_) out.push_back(v);
  return out;
}
std::vector<std::shared_ptr<Participant>> Room::ActiveSpeakers() const {
  std::shared_lock g(lock_);
  return activeSpeakers_;
}

// Returns the participant with this SID, making it if needed. Look-up and insertion share one
// exclusive lock, so a media track and an update arriving together for a new SID end up with the
// same object. `update` matters only for an existing entry; a new one takes `info` in any case.
std::shared_ptr<RemoteParticipant> Room::addRemoteParticipant(const livekit::ParticipantInfo& info, bool update) {
  std::unique_lock g(lock_);
  auto it = participants_.find(info.sid());
  if (it == participants_.end()) {
    // The key-frame requester: one PLI about the stream (sent from its own
    // SSRC) through the subscriber connection of the moment; failures are
    // ignored.
    auto requester = [ref = engineRef_](uint32_t ssrc) {
      // Held through the write, so the destructor cannot free the engine while the packet is being
      // sent.
      std::lock_guard g(ref->mu);
      if (!ref->engine) return;
      if (auto sub = ref->engine->Subscriber()) {
        sub->PeerConnection().WriteRTCP({webrtc::PictureLossIndication(ssrc, ssrc)});
      }
    };
    auto p = RemoteParticipant::New(info, callback_, client_, requester);
    participants_[info.sid()] = p;
    return p;
  }
  if (update) it->second->updateInfo(info);
  return it->second;
}

// Media can arrive before the signalling that describes its sender. In that case a participant
// with nothing but a SID is entered, and a later update fills it in. For a stream ID of "PA_1"
// with track ID "TR_9", the track SID becomes "TR_9".
void Room::handleMediaTrack(const webrtc::RemoteTrack& track, std::shared_ptr<webrtc::RTPReceiver> receiver) {
  auto [participantSID, trackSID] = unpackStreamID(track.StreamID);
  if (trackSID.empty()) trackSID = track.ID;
  livekit::ParticipantInfo info;
  info.set_sid(participantSID);
  // False because this record holds only a SID and must not be applied over a fuller one.
  auto p = addRemoteParticipant(info, false);
  p->addSubscribedMediaTrack(track, trackSID, std::move(receiver));
}

void Room::handleDisconnect() {
  // Called directly and not through Go, so the user's handler has returned before the engine is
  // closed.
  callback_->OnDisconnected();
  engine_->Close();
}

void Room::handleParticipantUpdate(const std::vector<livekit::ParticipantInfo>& infos) {
  const std::string localSID = localParticipant_->SID();
  for (const auto& info : infos) {
    // An update about this participant is the local participant's own record.
    if (!localSID.empty() && info.sid() == localSID) {
      localParticipant_->updateInfo(info);
      continue;
    }
    auto p = GetParticipant(info.sid());
    // A departure of someone not in the table is ignored, so a repeated DISCONNECTED record
    // reports nothing twice.
    if (info.state() == livekit::ParticipantInfo::DISCONNECTED) {
      if (p) handleParticipantDisconnect(p);
      continue;
    }
    if (p) {
      p->updateInfo(info);
    } else {
      auto added = addRemoteParticipant(info, true);
      // Posted after the insertion, outside lock_, so the handler may call the room's getters.
      // Capturing `added` keeps the participant alive until the handler has run.
      Go([this, added] { callback_->OnParticipantConnected(added); });
    }
  }
}

void Room::handleParticipantDisconnect(const std::shared_ptr<RemoteParticipant>& p) {
  {
    std::unique_lock g(lock_);
    // Erased first, so look-ups by SID no longer find the participant while its tracks are
    // unpublished. The lock ends before that step, and the shared pointer keeps the object alive
    // for the final callback.
    participants_.erase(p->SID());
  }
  p->unpublishAllTracks();
  Go([this, p] { callback_->OnParticipantDisconnected(p); });
}

// Gives null for an unknown SID. The caller passes localSID in so that a loop over many speakers
// reads it once.
std::shared_ptr<Participant> Room::anyParticipant(const std::string& sid, const std::string& localSID) const {
  if (sid == localSID) return localParticipant_;
  return GetParticipant(sid);
}

// Treats the message as the full list of speakers: a remote participant it does not name is set to
// level 0 and not speaking. If A and B are in the room and only A is named, B goes quiet and the
// new list is just A. The list keeps the message's order.
void Room::handleActiveSpeakerChange(const std::vector<livekit::SpeakerInfo>& speakers) {
  std::vector<std::shared_ptr<Participant>> active;
  std::set<std::string> named;
  const std::string localSID = localParticipant_->SID();
  for (const auto& s : speakers) {
    named.insert(s.sid());
    auto p = anyParticipant(s.sid(), localSID);
    if (!p) continue;
    p->setAudioLevel(s.level());
    p->setIsSpeaking(true);
    active.push_back(p);
  }
  if (!named.count(localSID)) localParticipant_->setAudioLevel(0);
  for (auto& p : GetParticipants()) {
    if (named.count(p->SID())) continue;
    p->setAudioLevel(0);
    p->setIsSpeaking(false);
  }
  {
    std::unique_lock g(lock_);
    activeSpeakers_ = active;
  }
  Go([this, active] { callback_->OnActiveSpeakersChanged(active); });
}

// Treats the message as changes to the current list, unlike handleActiveSpeakerChange. Speakers it
// does not name stay, active ones are added or replaced, and inactive ones are removed. With A at
// 0.5 in the list and B arriving active at 0.9, the result is B, then A.
void Room::handleSpeakersChange(const std::vector<livekit::SpeakerInfo>& speakers) {
  // Keyed by SID, so a speaker who is already listed is not entered twice.
  std::map<std::string, std::shared_ptr<Participant>> table;
  for (auto& p : ActiveSpeakers()) table[p->SID()] = p;
  const std::string localSID = localParticipant_->SID();
  for (const auto& s : speakers) {
    auto p = anyParticipant(s.sid(), localSID);
    if (!p) continue;
    p->setAudioLevel(s.level());
    p->setIsSpeaking(s.active());
    if (s.active()) {
      table[s.sid()] = p;
    } else {
      table.erase(s.sid());
    }
  }
  std::vector<std::shared_ptr<Participant>> active;
  for (auto& [k, v] : table) active.push_back(v);
  std::sort(active.begin(), active.end(), [](auto& a, auto& b) { return a->AudioLevel() > b->AudioLevel(); });
  {
    std::unique_lock g(lock_);
    activeSpeakers_ = active;
  }
  Go([this, active] { callback_->OnActiveSpeakersChanged(active); });
}

void Room::handleDataReceived(const livekit::UserPacket& packet) {
  // Packets carrying the local participant's own SID are dropped, and so are those from a sender
  // not in the table.
  if (packet.participant_sid() == localParticipant_->SID()) return;
  auto p = GetParticipant(packet.participant_sid());
  if (!p) return;
  // This slot is public and can be emptied by the user, hence the test.
  if (auto& h = p->Callback.OnDataReceived) h(packet.payload(), p);
  callback_->Participant.OnDataReceived(packet.payload(), p);
}

void Room::handleConnectionQualityUpdate(const std::vector<livekit::ConnectionQualityInfo>& updates) {
  const std::string localSID = localParticipant_->SID();
  for (const auto& u : updates) {
    if (u.participant_sid() == localSID) {
      localParticipant_->setConnectionQualityInfo(u);
    } else if (auto p = GetParticipant(u.participant_sid())) {
      p->setConnectionQualityInfo(u);
    } else {
      logger().Info("could not find participant", {{"sid", u.participant_sid()}, {"localParticipant", localSID}});
    }
  }
}

void Room::handleRoomUpdate(const livekit::Room& room) {
  {
    std::unique_lock g(lock_);
    // Compared and stored under one lock, so an update that repeats the current metadata fires no
    // callback.
    if (room.metadata() == metadata_) return;
    metadata_ = room.metadata();
  }
  Go([this, m = room.metadata()] { callback_->OnRoomMetadataChanged(m); });
}

void Room::handleTrackMuted(const livekit::MuteTrackRequest& req) {
  for (auto& pub : localParticipant_->Tracks()) {
    if (pub->SID() != req.sid()) continue;
    // SetMuted tells the server only when the flag changes, so a request for the state already
    // held sends nothing back.
    if (auto local = std::dynamic_pointer_cast<LocalTrackPublication>(pub)) local->SetMuted(req.muted());
  }
}

void Room::handleLocalTrackUnpublished(const livekit::TrackUnpublishedResponse& r) {
  if (auto err = localParticipant_->UnpublishTrack(r.track_sid())) {
    logger().Error(err, "could not unpublish track", {{"trackID", r.track_sid()}});
  }
}

void Room::handleRestarting() {
  callback_->OnReconnecting();
  // The restarted session brings its own participant list, so the old entries go and are reported
  // as disconnected. GetParticipants returns a copy, which lets the loop erase from the table.
  for (auto& p : GetParticipants()) handleParticipantDisconnect(p);
}

void Room::handleRestarted(const livekit::JoinResponse& join) {
  {
    std::unique_lock g(lock_);
    name_ = join.room().name();
    sid_ = join.room().sid();
    metadata_ = join.room().metadata();
  }
  // Must come before the participant update below, which compares each record with the local SID.
  localParticipant_->updateInfo(join.participant());
  // The table was emptied in handleRestarting, so those still in the room are added anew and,
  // unlike on a first join, reported through OnParticipantConnected.
  handleParticipantUpdate({join.other_participants().begin(), join.other_participants().end()});
  // Each track is published once again on the new connection; the old
  // publication goes, so later sync states list every track once.
  for (auto& pub : localParticipant_->Tracks()) {
    auto local = std::dynamic_pointer_cast<LocalTrackPublication>(pub);
    if (!local) continue;
    // This pointer keeps the media track alive once its old publication is gone.
    auto track = local->TrackLocal();
    if (!track) continue;
    localParticipant_->UnpublishTrack(local->SID());
    TrackPublicationOptions opts;
    opts.Name = local->Name();
    localParticipant_->PublishTrack(track, &opts);
  }
  callback_->OnReconnected();
}

void Room::handleResumed() {
  callback_->OnReconnected();
  sendSyncState();
}

// Tells the server what this client holds after a resume: its last answer, its subscriptions, its
// published tracks and its data channels. Without a subscriber connection that has both
// descriptions there is no answer to report, and nothing is sent.
void Room::sendSyncState() {
  auto sub = engine_->Subscriber();
  if (!sub || !sub->PeerConnection().RemoteDescription()) return;
  auto answer = sub->PeerConnection().LocalDescription();
  if (!answer) return;
  const bool autoSubscribe = engine_->connParams().AutoSubscribe;
  livekit::SignalRequest req;
  auto* sync = req.mutable_sync_state();
  *sync->mutable_answer() = ToProtoSessionDescription(*answer);
  auto* subscription = sync->mutable_subscription();
  // Only exceptions to the default are listed. With auto-subscribe on, the flag is false and the
  // list names the tracks not subscribed; with it off, the flag is true and the list names the
  // subscribed ones. If A is subscribed and B is not, the first case lists B and the second lists
  // A.
  subscription->set_subscribe(!autoSubscribe);
  for (auto& p : GetParticipants()) {
    for (auto& pub : p->Tracks()) {
      if (pub->IsSubscribed() != autoSubscribe) subscription->add_track_sids(pub->SID());
    }
  }
  for (auto& pub : localParticipant_->Tracks()) {
    auto local = std::dynamic_pointer_cast<LocalTrackPublication>(pub);
    if (!local || !local->TrackLocal()) continue;
    auto* t = sync->add_publish_tracks();
    t->set_cid(local->TrackLocal()->ID());
    // The server's record of the track goes along only if one has been stored; the client-side ID
    // is sent either way.
    if (auto info = local->TrackInfo()) *t->mutable_track() = *info;
  }
  for (auto& [dc, target] : engine_->DataChannels()) {
    if (!dc) continue;
    auto id = dc->ID();
    // A channel without an ID yet is left out; an ID of 0 still counts, since the test is for
    // presence.
    if (!id) continue;
    auto* info = sync->add_data_channels();
    info->set_label(dc->Label());
    info->set_id(*id);
    info->set_target(target);
  }
  client_->SendRequest(req);
}

}  // namespace gripton_remote_control::video_translator::livekit_client
