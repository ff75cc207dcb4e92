/*
 * Publishes and withdraws this process's tracks. A publish first announces the track through the
 * signal client, then waits for the server's answer, and only then attaches media to the publisher
 * connection, stores the publication and negotiates. Unpublishing looks the publication up by SID
 * and takes its sender off the same connection. Mute changes arrive from the server through
 * updateInfo, while data packets bypass signalling and go out on a data channel.
 */
#include "gripton_remote_control/video_translator/livekit_client/local_participant.h"

#include "gripton_remote_control/video_translator/livekit_client/logger.h"

namespace gripton_remote_control::video_translator::livekit_client {

std::expected<std::shared_ptr<LocalTrackPublication>, platform::Error> LocalParticipant::PublishTrack(
    std::shared_ptr<webrtc::LocalVideoTrack> track, const TrackPublicationOptions* optsIn) {
  const TrackPublicationOptions opts = optsIn ? *optsIn : TrackPublicationOptions{};
  const std::string kind = track->Kind();
  livekit::TrackSource source = opts.Source;
  // An explicit source stands; only UNKNOWN is derived from the kind, so a video track without
  // options is announced as CAMERA.
  if (source == livekit::UNKNOWN) {
    if (kind == "video") source = livekit::CAMERA;
    if (kind == "audio") source = livekit::MICROPHONE;
  }
  auto pub = std::make_shared<LocalTrackPublication>(kind, track, opts.Name, engine_->Client());

  livekit::SignalRequest req;
  auto* add = req.mutable_add_track();
  add->set_cid(track->ID());
  add->set_name(opts.Name);
  add->set_source(source);
  add->set_type(kind == "video" ? livekit::VIDEO : livekit::AUDIO);
  add->set_width(uint32_t(opts.VideoWidth));
  add->set_height(uint32_t(opts.VideoHeight));
  add->set_disable_dtx(opts.DisableDTX);
  // A single video track is described as one HIGH layer of the full size; the sizes stay 0 unless
  // the caller sets them in the options.
  if (kind == "video") {
    auto* layer = add->add_layers();
    layer->set_quality(livekit::HIGH);
    layer->set_width(uint32_t(opts.VideoWidth));
    layer->set_height(uint32_t(opts.VideoHeight));
  }
  if (auto err = engine_->Client()->SendRequest(req)) return std::unexpected(err);

  // Whichever answer comes first is taken; it is not matched against the cid.
  auto answer = engine_->TrackPublishedChan().RecvFor(PublishTimeout);
  // On a timeout nothing has been attached or stored locally yet.
  if (!answer) return std::unexpected(ErrTrackPublishTimeout());

  auto publisher = engine_->Publisher();
  if (!publisher) return std::unexpected(platform::Error::New("no publisher connection"));
  auto sender = publisher->PeerConnection().AddTransceiverSendOnly(track);
  if (!sender) return std::unexpected(sender.error());
  pub->setSender(*sender);
  // The server's track info goes in before the publication is stored, because later lookups such
  // as UnpublishTrack go by SID.
  pub->updateInfo(answer->track());
  addPublication(pub);
  publisher->Negotiate();
  logger().Info("published track", {{"name", opts.Name}, {"source", livekit::TrackSource_Name(source)}});
  return pub;
}

std::expected<std::shared_ptr<LocalTrackPublication>, platform::Error> LocalParticipant::PublishSimulcastTrack(
    std::vector<std::shared_ptr<LocalSampleTrack>>& tracks, const TrackPublicationOptions* optsIn) {
  if (tracks.empty()) return nullptr;
  // The whole list is checked before the request goes out, so a bad layer is refused without
  // announcing anything. The sort below also relies on it, as it dereferences each VideoLayer.
  for (const auto& t : tracks) {
    if (!t || t->Kind() != "video") return std::unexpected(ErrUnsupportedSimulcastKind());
    if (!t->VideoLayer() || t->RID().empty()) return std::unexpected(ErrInvalidSimulcastTrack());
  }
  const TrackPublicationOptions opts = optsIn ? *optsIn : TrackPublicationOptions{};
  // Widths 1280, 320, 640 become 320, 640, 1280, so back() is the 1280 track, whose ID and size
  // stand for the whole publication.
  std::stable_sort(tracks.begin(), tracks.end(),
                   [](const auto& a, const auto& b) { return a->VideoLayer()->width() < b->VideoLayer()->width(); });
  const auto& main = tracks.back();
  livekit::TrackSource source = opts.Source == livekit::UNKNOWN ? livekit::CAMERA : opts.Source;
  // The publication gets no single local track; its layers are added one by one in the loop below.
  auto pub = std::make_shared<LocalTrackPublication>(main->Kind(), nullptr, opts.Name, engine_->Client());

  livekit::SignalRequest req;
  auto* add = req.mutable_add_track();
  add->set_cid(main->ID());
  add->set_name(opts.Name);
  add->set_source(source);
  add->set_type(pub->Kind() == "video" ? livekit::VIDEO : livekit::AUDIO);
  add->set_width(main->VideoLayer()->width());
  add->set_height(main->VideoLayer()->height());
  for (const auto& t : tracks) *add->add_layers() = *t->VideoLayer();
  if (auto err = engine_->Client()->SendRequest(req)) return std::unexpected(err);

  auto answer = engine_->TrackPublishedChan().RecvFor(PublishTimeout);
  if (!answer) return std::unexpected(ErrTrackPublishTimeout());

  auto publisher = engine_->Publisher();
  if (!publisher) return std::unexpected(platform::Error::New("no publisher connection"));
  auto& pc = publisher->PeerConnection();
  std::shared_ptr<webrtc::RTPTransceiver> transceiver;
  for (size_t i = 0; i < tracks.size(); ++i) {
    // The narrowest layer creates the transceiver and the others join its sender as further
    // encodings: three tracks give one transceiver and two AddEncoding calls.
    if (i == 0) {
      auto t = pc.AddTransceiverFromTrack(tracks[i]);
      if (!t) return std::unexpected(t.error());
      transceiver = *t;
      pub->setSender(transceiver->Sender());
    } else if (auto err = pc.AddEncoding(transceiver, tracks[i])) {
      // No half-built sender stays behind for the next offer to carry.
      pc.RemoveTrack(transceiver->Sender());
      return std::unexpected(err);
    }
    pub->addSimulcastTrack(tracks[i]);
    tracks[i]->SetTransceiver(transceiver);
  }
  pub->updateInfo(answer->track());
  addPublication(pub);
  publisher->Negotiate();
  logger().Info("published simulcast track", {{"name", opts.Name}, {"source", livekit::TrackSource_Name(source)}});
  return pub;
}

// Forgets the publication first, then removes its sender. An unknown SID is an error, but a
// missing publisher connection is not, since there is then no sender to remove.
platform::Error LocalParticipant::UnpublishTrack(const std::string& sid) {
  auto removed = tracks_.Delete(sid);
  if (!removed) return ErrCannotFindTrack();
  audioTracks_.Delete(sid);
  videoTracks_.Delete(sid);
  auto local = std::dynamic_pointer_cast<LocalTrackPublication>(*removed);
  auto track = local ? local->TrackLocal() : nullptr;
  if (!track) return nullptr;
  auto publisher = engine_->Publisher();
  if (!publisher) return nullptr;
  platform::Error err;
  for (auto& s : publisher->PeerConnection().GetSenders()) {
    // Senders are matched by track identity. A RemoveTrack error is kept and returned only after
    // Negotiate has been called.
    if (s->Track() == track) {
      err = publisher->PeerConnection().RemoveTrack(s);
      break;
    }
  }
  publisher->Negotiate();
  return err;
}

void LocalParticipant::updateInfo(const livekit::ParticipantInfo& info) {
  updateInfoBase(info);
  auto self = shared_from_this();
  for (const auto& ti : info.tracks()) {
    auto pub = std::dynamic_pointer_cast<LocalTrackPublication>(getPublication(ti.sid()));
    // Only a difference from the recorded mute state fires a callback, so repeated server updates
    // are silent; SIDs with no local publication are skipped.
    if (!pub || pub->IsMuted() == ti.muted()) continue;
    pub->SetMuted(ti.muted());
    Fire(ti.muted() ? &ParticipantCallback::OnTrackMuted : &ParticipantCallback::OnTrackUnmuted,
         std::shared_ptr<TrackPublication>(pub), self);
  }
}

platform::Error LocalParticipant::PublishData(const std::string& data, livekit::DataPacket::Kind kind,
                                              const std::vector<std::string>& destinationSids) {
  livekit::DataPacket p;
  p.set_kind(kind);
  auto* u = p.mutable_user();
  u->set_participant_sid(SID());
  u->set_payload(data);
  for (const auto& d : destinationSids) u->add_destination_sids(d);
  // The publisher connection has to be up before a data channel is fetched; a failure here sends
  // nothing.
  if (auto err = engine_->ensurePublisherConnected(true)) return err;
  const std::string bytes = p.SerializeAsString();
  if (kind == livekit::DataPacket::RELIABLE) {
    auto dc = engine_->ReliableDC();
    return dc ? dc->Send(bytes) : platform::Error::New("no reliable data channel");
  }
  if (kind == livekit::DataPacket::LOSSY) {
    auto dc = engine_->LossyDC();
    return dc ? dc->Send(bytes) : platform::Error::New("no lossy data channel");
  }
  // Other kinds return no error, although the connection has been ensured by now.
  return nullptr;
}

// The pointer is borrowed, and null while the engine has no publisher.
webrtc::PeerConnection* LocalParticipant::GetPublisherPeerConnection() const {
  auto p = engine_->Publisher();
  return p ? &p->PeerConnection() : nullptr;
}

webrtc::PeerConnection* LocalParticipant::GetSubscriberPeerConnection() const {
  auto s = engine_->Subscriber();
  return s ? &s->PeerConnection() : nullptr;
}

}  // namespace gripton_remote_control::video_translator::livekit_client
