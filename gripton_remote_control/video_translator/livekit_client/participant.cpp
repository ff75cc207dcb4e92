/*
 * Keeps the room's participants and their track publications in step with the records that come
 * in, and reports changes to callbacks through Fire. A participant record goes through updateInfo,
 * which creates, refreshes or removes publications; arriving media is then attached to its
 * publication by track SID, at once or by a polling task. Each attached receiver gets a thread
 * that reads RTCP and hands it to the publication's handler. Fields are guarded by lock_, which
 * the code here releases before it fires a callback or sends a request.
 */
#include "gripton_remote_control/video_translator/livekit_client/participant.h"

#include <set>

#include "gripton_remote_control/video_translator/livekit_client/local_sample_track.h"
#include "gripton_remote_control/video_translator/livekit_client/logger.h"
#include "platform/join_thread.h"

namespace gripton_remote_control::video_translator::livekit_client {

namespace {
// An empty slot in other leaves mine as it was, so merging can replace a handler but not remove
// one.
template <class F>
void MergeSlot(F& mine, const F& other) {
  if (other) mine = other;
}
}  // namespace

void ParticipantCallback::Merge(const ParticipantCallback& o) {
  MergeSlot(OnTrackMuted, o.OnTrackMuted);
  MergeSlot(OnTrackUnmuted, o.OnTrackUnmuted);
  MergeSlot(OnMetadataChanged, o.OnMetadataChanged);
  MergeSlot(OnIsSpeakingChanged, o.OnIsSpeakingChanged);
  MergeSlot(OnConnectionQualityChanged, o.OnConnectionQualityChanged);
  MergeSlot(OnTrackSubscribed, o.OnTrackSubscribed);
  MergeSlot(OnTrackUnsubscribed, o.OnTrackUnsubscribed);
  MergeSlot(OnTrackSubscriptionFailed, o.OnTrackSubscriptionFailed);
  MergeSlot(OnTrackPublished, o.OnTrackPublished);
  MergeSlot(OnTrackUnpublished, o.OnTrackUnpublished);
  MergeSlot(OnDataReceived, o.OnDataReceived);
}

// Fills each slot with a handler that does nothing, so a slot can be called without a test for
// empty. Merge keeps that true, because it skips empty slots.
ParticipantCallback NewParticipantCallback() {
  ParticipantCallback c;
  c.OnTrackMuted = c.OnTrackUnmuted = [](auto, auto) {};
  c.OnMetadataChanged = [](const std::string&, auto) {};
  c.OnIsSpeakingChanged = [](auto) {};
  c.OnConnectionQualityChanged = [](const livekit::ConnectionQualityInfo&, auto) {};
  c.OnTrackSubscribed = c.OnTrackUnsubscribed = [](const webrtc::RemoteTrack&, auto, auto) {};
  c.OnTrackSubscriptionFailed = [](const std::string&, auto) {};
  c.OnTrackPublished = c.OnTrackUnpublished = [](auto, auto) {};
  c.OnDataReceived = [](const std::string&, auto) {};
  return c;
}

// A null o changes nothing. The nested participant callbacks are merged slot by slot too, not
// replaced as a whole.
void RoomCallback::Merge(const RoomCallback* o) {
  if (!o) return;
  MergeSlot(OnDisconnected, o->OnDisconnected);
  MergeSlot(OnParticipantConnected, o->OnParticipantConnected);
  MergeSlot(OnParticipantDisconnected, o->OnParticipantDisconnected);
  MergeSlot(OnActiveSpeakersChanged, o->OnActiveSpeakersChanged);
  MergeSlot(OnRoomMetadataChanged, o->OnRoomMetadataChanged);
  MergeSlot(OnReconnecting, o->OnReconnecting);
  MergeSlot(OnReconnected, o->OnReconnected);
  Participant.Merge(o->Participant);
}

RoomCallback NewRoomCallback() {
  RoomCallback c;
  c.OnDisconnected = c.OnReconnecting = c.OnReconnected = [] {};
  c.OnParticipantConnected = c.OnParticipantDisconnected = [](auto) {};
  c.OnActiveSpeakersChanged = [](const auto&) {};
  c.OnRoomMetadataChanged = [](const std::string&) {};
  c.Participant = NewParticipantCallback();
  return c;
}

// --- publications

std::string TrackPublication::Kind() const {
  std::shared_lock g(lock_);
  return kind_;
}
std::string TrackPublication::Name() const {
  std::shared_lock g(lock_);
  return name_;
}
std::string TrackPublication::SID() const {
  std::shared_lock g(lock_);
  return sid_;
}
std::string TrackPublication::MimeType() const {
  std::shared_lock g(lock_);
  return info_ ? info_->mime_type() : "";
}
livekit::TrackSource TrackPublication::Source() const {
  std::shared_lock g(lock_);
  return info_ ? info_->source() : livekit::UNKNOWN;
}
std::optional<livekit::TrackInfo> TrackPublication::TrackInfo() const {
  std::shared_lock g(lock_);
  return info_;
}

// A type other than audio or video leaves kind_ unchanged, so a kind given at construction
// survives. Until the first call info_ is empty, and MimeType() and Source() answer "" and
// UNKNOWN.
void TrackPublication::updateInfo(const livekit::TrackInfo& info) {
  std::unique_lock g(lock_);
  name_ = info.name();
  sid_ = info.sid();
  isMuted_ = info.muted();
  if (info.type() == livekit::AUDIO) kind_ = "audio";
  if (info.type() == livekit::VIDEO) kind_ = "video";
  info_ = info;
}

LocalTrackPublication::LocalTrackPublication(std::string kind, std::shared_ptr<webrtc::LocalVideoTrack> track,
                                             std::string name, std::shared_ptr<SignalClient> client)
    : track_(std::move(track)) {
  kind_ = std::move(kind);
  name_ = std::move(name);
  client_ = std::move(client);
}

std::shared_ptr<webrtc::LocalVideoTrack> LocalTrackPublication::TrackLocal() const {
  std::shared_lock g(lock_);
  return track_;
}
std::shared_ptr<webrtc::RTPSender> LocalTrackPublication::Sender() const {
  std::shared_lock g(lock_);
  return sender_;
}
void LocalTrackPublication::setSender(std::shared_ptr<webrtc::RTPSender> sender) {
  std::unique_lock g(lock_);
  sender_ = std::move(sender);
}

void LocalTrackPublication::addSimulcastTrack(std::shared_ptr<LocalSampleTrack> track) {
  std::unique_lock g(lock_);
  if (!simulcastTracks_) simulcastTracks_.emplace();
  // Tracks are keyed by the quality of their layer, so a second track of the same quality replaces
  // the first; one without a layer is not stored. std::move is only a cast here, so the key is
  // still read from track before the assignment empties it.
  if (track && track->VideoLayer()) (*simulcastTracks_)[track->VideoLayer()->quality()] = std::move(track);
}

std::shared_ptr<LocalSampleTrack> LocalTrackPublication::GetSimulcastTrack(livekit::VideoQuality quality) const {
  std::shared_lock g(lock_);
  if (!simulcastTracks_) return nullptr;
  auto it = simulcastTracks_->find(quality);
  return it == simulcastTracks_->end() ? nullptr : it->second;
}

void LocalTrackPublication::SetMuted(bool muted) {
  // The exchange sets the flag and tells in one step whether it changed, so repeating the same
  // state sends no request.
  if (isMuted_.exchange(muted) == muted) return;
  livekit::SignalRequest req;
  req.mutable_mute()->set_sid(SID());
  req.mutable_mute()->set_muted(muted);
  if (client_) client_->SendRequest(req);
}

RemoteTrackPublication::RemoteTrackPublication(std::string participantID, std::shared_ptr<SignalClient> client)
    : participantID_(std::move(participantID)) {
  client_ = std::move(client);
}

std::optional<webrtc::RemoteTrack> RemoteTrackPublication::TrackRemote() const {
  std::shared_lock g(lock_);
  return track_;
}

// The order matters: cancelling ends the pending ReadRTCP waits, and stopped_ keeps
// setReceiverAndTrack from adding a thread after the list was taken. The threads are swapped out
// so that joining happens without tasksMu_.
RemoteTrackPublication::~RemoteTrackPublication() {
  rtcpCtx_.Cancel();
  std::vector<std::thread> tasks;
  {
    std::lock_guard g(tasksMu_);
    stopped_ = true;
    tasks.swap(rtcpTasks_);
  }
  // RTCPTask holds a strong reference while it delivers a batch. If that is the last one, this
  // destructor runs on the task's own thread, which must not join itself.
  for (auto& t : tasks) platform::JoinUnlessSelf(t);
}

std::shared_ptr<webrtc::RTPReceiver> RemoteTrackPublication::Receiver() const {
  std::shared_lock g(lock_);
  return receiver_;
}

void RemoteTrackPublication::OnRTCP(RTCPHandler handler) {
  std::unique_lock g(lock_);
  onRTCP_ = std::move(handler);
}

// The receiver is stored before the thread starts, because RTCPTask fetches it from the
// publication. A null receiver is stored but starts no task. The publication must be owned by a
// shared_ptr, or weak_from_this() is empty and the task ends at once.
void RemoteTrackPublication::setReceiverAndTrack(std::shared_ptr<webrtc::RTPReceiver> receiver,
                                                 const webrtc::RemoteTrack& track) {
  {
    std::unique_lock g(lock_);
    receiver_ = receiver;
    track_ = track;
  }
  if (!receiver) return;
  std::lock_guard g(tasksMu_);
  if (stopped_) return;
  rtcpTasks_.emplace_back(&RemoteTrackPublication::RTCPTask, weak_from_this(), rtcpCtx_);
}

// Holds the publication only while it hands a batch over, so the publication
// can go while the task waits; its destructor then ends the wait.
void RemoteTrackPublication::RTCPTask(std::weak_ptr<RemoteTrackPublication> weak, platform::Context ctx) {
  std::shared_ptr<webrtc::RTPReceiver> receiver;
  if (auto self = weak.lock()) receiver = self->Receiver();
  if (!receiver) return;
  for (;;) {
    auto batch = receiver->ReadRTCP(ctx);
    // A cancelled context and a failed read both end the task; there is no retry.
    if (!batch) return;
    auto self = weak.lock();
    if (!self) return;
    // The handler is copied under the lock and called outside it, so it may itself call OnRTCP or
    // the getters. A replaced handler takes effect with the next batch.
    RTCPHandler h;
    {
      std::shared_lock g(self->lock_);
      h = self->onRTCP_;
    }
    // Without a handler the batch is dropped, but reading goes on, so a handler set later still
    // gets the batches that follow.
    if (!h) continue;
    for (const auto& p : *batch) h(p);
  }
}

platform::Error RemoteTrackPublication::SetSubscribed(bool subscribe) {
  livekit::SignalRequest req;
  auto* s = req.mutable_subscription();
  s->set_subscribe(subscribe);
  auto* pt = s->add_participant_tracks();
  pt->set_participant_sid(participantID_);
  pt->add_track_sids(SID());
  return client_ ? client_->SendRequest(req) : platform::Error::New("client is not connected");
}

bool RemoteTrackPublication::IsEnabled() const {
  std::shared_lock g(lock_);
  return !disabled_;
}
// The inner scope ends the exclusive lock before updateSettings takes lock_ again; holding it
// across the call would lock the same mutex twice on one thread.
void RemoteTrackPublication::SetEnabled(bool enabled) {
  {
    std::unique_lock g(lock_);
    disabled_ = !enabled;
  }
  updateSettings();
}
void RemoteTrackPublication::SetVideoDimensions(uint32_t width, uint32_t height) {
  {
    std::unique_lock g(lock_);
    videoWidth_ = width;
    videoHeight_ = height;
  }
  updateSettings();
}

// Sends the whole state each time, not just the field that changed. SetEnabled(false) after
// SetVideoDimensions(640, 360) therefore sends disabled together with 640 and 360. The request is
// built under the lock and sent after it, with sid kept for the log line.
void RemoteTrackPublication::updateSettings() {
  livekit::SignalRequest req;
  std::string sid;
  {
    std::shared_lock g(lock_);
    auto* s = req.mutable_track_setting();
    s->add_track_sids(sid_);
    s->set_disabled(disabled_);
    s->set_quality(livekit::HIGH);
    s->set_width(videoWidth_);
    s->set_height(videoHeight_);
    sid = sid_;
  }
  if (!client_) return;
  if (auto err = client_->SendRequest(req)) logger().Error(err, "could not send track settings", {{"trackID", sid}});
}

// --- participants

Participant::Participant(std::shared_ptr<RoomCallback> roomCallback) : roomCallback_(std::move(roomCallback)) {}

std::string Participant::SID() const {
  std::shared_lock g(lock_);
  return sid_;
}
std::string Participant::Identity() const {
  std::shared_lock g(lock_);
  return identity_;
}
std::string Participant::Name() const {
  std::shared_lock g(lock_);
  return name_;
}
std::string Participant::Metadata() const {
  std::shared_lock g(lock_);
  return metadata_;
}

std::vector<std::shared_ptr<TrackPublication>> Participant::Tracks() const {
  std::vector<std::shared_ptr<TrackPublication>> out;
  for (auto& [k, v] : tracks_.Items()) out.push_back(v);
  return out;
}

// Several tracks may share a source; the first one met in the table is returned, or null if there
// is none.
std::shared_ptr<TrackPublication> Participant::GetTrack(livekit::TrackSource source) const {
  for (auto& [k, v] : tracks_.Items()) {
    if (v->Source() == source) return v;
  }
  return nullptr;
}

bool Participant::Enabled(livekit::TrackSource s) const {
  auto p = GetTrack(s);
  return p && !p->IsMuted();
}

// Fires only when the state flips. shared_from_this() needs an owning shared_ptr, so this cannot
// be called from a constructor.
void Participant::setIsSpeaking(bool speaking) {
  if (isSpeaking_.exchange(speaking) == speaking) return;
  Fire(&ParticipantCallback::OnIsSpeakingChanged, shared_from_this());
}

void Participant::setConnectionQualityInfo(const livekit::ConnectionQualityInfo& info) {
  {
    std::unique_lock g(lock_);
    connectionQuality_ = info;
  }
  Fire(&ParticipantCallback::OnConnectionQualityChanged, info, shared_from_this());
}

// The SID and kind are read once, here, so updateInfo must have filled them in before. A
// publication of another kind goes into tracks_ alone.
void Participant::addPublication(std::shared_ptr<TrackPublication> pub) {
  const std::string sid = pub->SID();
  const std::string kind = pub->Kind();
  tracks_.Store(sid, pub);
  if (kind == "audio") audioTracks_.Store(sid, pub);
  if (kind == "video") videoTracks_.Store(sid, pub);
}

// Takes lock_ exclusively, so it must not be called with lock_ already held.
std::shared_ptr<TrackPublication> Participant::getPublication(const std::string& sid) const {
  std::unique_lock g(lock_);
  auto p = tracks_.Load(sid);
  return p ? *p : nullptr;
}

// The handler gets the old metadata as its argument and can read the new one from the participant,
// which is already updated and unlocked. A first record with metadata "x" also counts as a change,
// from "".
void Participant::updateInfoBase(const livekit::ParticipantInfo& info) {
  std::string old;
  bool changed = false;
  {
    std::unique_lock g(lock_);
    info_ = info;
    identity_ = info.identity();
    sid_ = info.sid();
    name_ = info.name();
    old = metadata_;
    changed = metadata_ != info.metadata();
    metadata_ = info.metadata();
  }
  if (changed) Fire(&ParticipantCallback::OnMetadataChanged, old, shared_from_this());
}

RemoteParticipant::RemoteParticipant(std::shared_ptr<RoomCallback> roomCallback, std::shared_ptr<SignalClient> client,
                                     PLIWriter w)
    : Participant(std::move(roomCallback)), client_(std::move(client)), pliWriter_(std::move(w)) {}

// Waiting tasks use this directly, so the members must outlive them. Closing stop_ first wakes
// them from their poll; Wait() then returns without sitting out the whole subscription deadline.
RemoteParticipant::~RemoteParticipant() {
  stop_.Close();
  tasks_.Wait();
}

// Construction takes two steps because updateInfo fires callbacks with a shared pointer to the
// participant, which does not exist until the constructor has finished.
std::shared_ptr<RemoteParticipant> RemoteParticipant::New(const livekit::ParticipantInfo& info,
                                                           std::shared_ptr<RoomCallback> roomCallback,
                                                           std::shared_ptr<SignalClient> client, PLIWriter pliWriter) {
  std::shared_ptr<RemoteParticipant> p(
      new RemoteParticipant(std::move(roomCallback), std::move(client), std::move(pliWriter)));
  p->updateInfo(info);
  return p;
}

// Brings the track tables in line with the record. With A and B known and a record listing B and
// C, B is refreshed, C is added and reported as published, and A is removed and reported as
// unpublished. A SID listed twice is treated as an update the second time.
void RemoteParticipant::updateInfo(const livekit::ParticipantInfo& info) {
  updateInfoBase(info);
  auto self = Self();
  std::vector<std::shared_ptr<RemoteTrackPublication>> added;
  std::set<std::string> listed;
  for (const auto& ti : info.tracks()) {
    listed.insert(ti.sid());
    auto existing = std::dynamic_pointer_cast<RemoteTrackPublication>(getPublication(ti.sid()));
    if (existing) {
      // Must be read before updateInfo overwrites the flag, or a mute change would go unnoticed.
      const bool wasMuted = existing->IsMuted();
      existing->updateInfo(ti);
      if (ti.muted() != wasMuted) {
        Fire(ti.muted() ? &ParticipantCallback::OnTrackMuted : &ParticipantCallback::OnTrackUnmuted,
             std::shared_ptr<TrackPublication>(existing), std::shared_ptr<Participant>(self));
      }
      continue;
    }
    auto pub = std::make_shared<RemoteTrackPublication>(SID(), client_);
    pub->updateInfo(ti);
    addPublication(pub);
    added.push_back(pub);
  }
  // Reported only after the loop, so a handler for the first new track already finds the others in
  // the tables.
  for (auto& pub : added) Fire(&ParticipantCallback::OnTrackPublished, pub, self);
  // Publications the newer record no longer lists are gone from the room.
  for (auto& [sid, pub] : tracks_.Items()) {
    if (listed.count(sid)) continue;
    // Removed from all three tables before the event, so lookups made by the handler no longer
    // find the track.
    tracks_.Delete(sid);
    audioTracks_.Delete(sid);
    videoTracks_.Delete(sid);
    if (auto rp = std::dynamic_pointer_cast<RemoteTrackPublication>(pub)) {
      Fire(&ParticipantCallback::OnTrackUnpublished, rp, self);
    }
  }
}

// Returns false and changes nothing while trackSID is unknown, so callers can simply try again. On
// success the track is stored before the event fires, so TrackRemote() works inside the handler.
bool RemoteParticipant::AttachIfPublished(const webrtc::RemoteTrack& track, const std::string& trackSID,
                                          const std::shared_ptr<webrtc::RTPReceiver>& receiver) {
  auto pub = std::dynamic_pointer_cast<RemoteTrackPublication>(getPublication(trackSID));
  if (!pub) return false;
  pub->setReceiverAndTrack(receiver, track);
  logger().Info("track subscribed", {{"participant", Identity()}, {"track", pub->SID()}, {"kind", pub->Kind()}});
  Fire(&ParticipantCallback::OnTrackSubscribed, track, pub, Self());
  return true;
}

// Media can arrive before the record that lists its track. The first attempt runs on the caller's
// thread; if it fails, a task tries again until the publication appears, the deadline passes or
// the participant is destroyed.
void RemoteParticipant::addSubscribedMediaTrack(const webrtc::RemoteTrack& track, const std::string& trackSID,
                                                std::shared_ptr<webrtc::RTPReceiver> receiver) {
  if (AttachIfPublished(track, trackSID, receiver)) return;
  tasks_.Go([this, track, trackSID, receiver](const platform::Context&) -> platform::Error {
    const auto deadline = std::chrono::steady_clock::now() + kSubscriptionWait;
    for (;;) {
      if (AttachIfPublished(track, trackSID, receiver)) return nullptr;
      // Checked after the attempt, so a publication that arrives during the last wait is still
      // attached.
      if (std::chrono::steady_clock::now() >= deadline) break;
      // The receive doubles as the sleep between attempts: a timeout goes round again, while a
      // closed channel ends the task without reporting a failure.
      if (stop_.RecvFor(kSubscriptionPoll).status == platform::ChanStatus::kClosed) return nullptr;
    }
    Fire(&ParticipantCallback::OnTrackSubscriptionFailed, trackSID, Self());
    return nullptr;
  });
}

// Reports OnTrackUnsubscribed for publications that have media attached, while they are still in
// the tables, and then empties all three. OnTrackUnpublished is not fired here.
void RemoteParticipant::unpublishAllTracks() {
  auto self = Self();
  for (auto& [sid, pub] : tracks_.Items()) {
    auto rp = std::dynamic_pointer_cast<RemoteTrackPublication>(pub);
    if (!rp) continue;
    if (auto t = rp->TrackRemote()) Fire(&ParticipantCallback::OnTrackUnsubscribed, *t, rp, self);
  }
  for (auto* table : {&tracks_, &audioTracks_, &videoTracks_}) {
    for (auto& [sid, pub] : table->Items()) table->Delete(sid);
  }
}

}  // namespace gripton_remote_control::video_translator::livekit_client
