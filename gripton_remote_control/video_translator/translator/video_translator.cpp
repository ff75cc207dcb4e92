/*
 * Broadcasts cameras into a LiveKit room: each chosen camera gets its own participant, which
 * obtains a token, joins the room, publishes a VP8 track and feeds it from a GStreamer pipeline
 * through a frame sink. VideoTranslator keeps the list of participants and the room name under its
 * mutex, and reaches devices, tokens, publishing and room administration through the
 * TranslatorBackend. StartStream sets the room name that the later change, stop and delete calls
 * use. Where two mutexes nest, the translator's is taken before a participant's, and participants
 * are stopped and the server is called with neither held. A lost connection only marks its
 * participant and notifies a handler; EndLostParticipants later takes the marked ones out.
 */
#include "gripton_remote_control/video_translator/translator/video_translator.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/video_translator/auth_service/auth_service.h"
#include "gripton_remote_control/video_translator/livekit_client/local_participant.h"
#include "gripton_remote_control/video_translator/livekit_client/room.h"
#include "gripton_remote_control/video_translator/livekit_client/room_service_client.h"
#include "gripton_remote_control/video_translator/livekit_client/webrtc/peer_connection.h"
#include "gripton_remote_control/video_translator/video_translator_types/video_errors.h"
#include "platform/context.h"

namespace gripton_remote_control::video_translator::translator {

namespace vt = video_translator_types;
namespace lk = livekit_client;

namespace {

// Adapter that lets a camera pipeline write encoded frames into a WebRTC track. It shares
// ownership of the track, so the track lives at least as long as a pipeline that holds the sink.
class TrackFrameSink : public frame_sink::IFrameSink {
 public:
  explicit TrackFrameSink(std::shared_ptr<livekit_client::webrtc::LocalVideoTrack> track) : track_(std::move(track)) {}
  Error WriteFrame(const frame_sink::EncodedFrame& frame) override {
    return track_->WriteFrame(frame.Data, frame.Timestamp, frame.KeyFrame);
  }
  // Runs against the direction of the frames: the callback comes from the frame producer and is
  // handed to the track, which is the side that learns a key frame is needed.
  void OnKeyFrameRequest(std::function<void()> request) override { track_->OnKeyFrameRequest(std::move(request)); }

 private:
  std::shared_ptr<livekit_client::webrtc::LocalVideoTrack> track_;
};

// Room administration over the LiveKit server API. Each method returns a value and an error; on
// failure the value is empty, so callers test the error first.
class RoomService : public IRoomService {
 public:
  RoomService(const VideoConfig& cfg, std::chrono::milliseconds timeout)
      : client_(cfg.LivekitUrl, cfg.LivekitApiKey, cfg.LivekitApiSecret), timeout_(timeout) {}

  std::pair<std::string, Error> CreateRoom(const std::string& name) override {
    livekit::CreateRoomRequest req;
    req.set_name(name);
    auto res = client_.CreateRoom(ctx(), req);
    if (!res) return {"", res.error()};
    return {res->name(), nullptr};
  }
  // An empty list with a null error means that the room was not found; ChangeStream relies on this
  // and makes an error of its own from it.
  std::pair<std::vector<std::string>, Error> ListRooms(const std::string& name) override {
    livekit::ListRoomsRequest req;
    req.add_names(name);
    auto res = client_.ListRooms(ctx(), req);
    if (!res) return {{}, res.error()};
    std::vector<std::string> names;
    for (const auto& r : res->rooms()) names.push_back(r.name());
    return {names, nullptr};
  }
  std::pair<std::vector<std::string>, Error> ListParticipants(const std::string& room) override {
    livekit::ListParticipantsRequest req;
    req.set_room(room);
    auto res = client_.ListParticipants(ctx(), req);
    if (!res) return {{}, res.error()};
    std::vector<std::string> ids;
    for (const auto& p : res->participants()) ids.push_back(p.identity());
    return {ids, nullptr};
  }
  Error RemoveParticipant(const std::string& room, const std::string& identity) override {
    livekit::RoomParticipantIdentity req;
    req.set_room(room);
    req.set_identity(identity);
    auto res = client_.RemoveParticipant(ctx(), req);
    return res ? Error() : res.error();
  }
  Error DeleteRoom(const std::string& room) override {
    livekit::DeleteRoomRequest req;
    req.set_room(room);
    auto res = client_.DeleteRoom(ctx(), req);
    return res ? Error() : res.error();
  }

 private:
  // Built anew for each request, so the timeout counts from that request and not from the creation
  // of the service.
  platform::Context ctx() const { return platform::WithTimeout(platform::Context::Background(), timeout_); }

  lk::RoomServiceClient client_;
  std::chrono::milliseconds timeout_;
};

// Joins the room and publishes one track. The caller has to keep the returned connection even when
// the error is set, and may use the sink only when the error is null.
std::pair<Publisher, Error> publishCamera(const std::string& url, const std::string& token, int64_t n,
                                         std::function<void()> lost) {
  lk::RoomCallback callback;
  callback.OnDisconnected = std::move(lost);
  auto room = lk::ConnectToRoomWithToken(url, token, &callback);
  if (!room) return {{}, vt::WrapError(vt::ErrStartStreamConnectToRoom, room.error().Message())};
  std::shared_ptr<lk::Room> joined(std::move(*room));
  // The MIME type has to agree with the codec that StartVideoStream asks of the pipeline, since
  // the sink passes encoded frames on unchanged.
  auto track = std::make_shared<livekit_client::webrtc::LocalVideoTrack>("video", "video_" + std::to_string(n), "video/vp8");
  // The connection comes back also on a publish failure: the participant
  // keeps what it reached.
  Publisher pub{joined, nullptr};
  auto published = joined->LocalParticipant()->PublishTrack(track);
  if (!published) return {pub, vt::WrapError(vt::ErrTranslateVideoTrack, published.error().Message())};
  pub.sink = NewTrackFrameSink(track);
  return {pub, nullptr};
}

// Returns the error it was given, so a caller can log and return in one expression. A null error
// passes through without a log entry.
Error logged(Error err, std::string_view msg) {
  if (err) logger::Error().Err(err).Msg(msg);
  return err;
}

// Gives one entry per participant in list order, with an empty string for one that has not got its
// token yet. Each name is read under that participant's own lock.
std::vector<std::string> namesOf(const std::vector<std::shared_ptr<RoomParticipant>>& ps) {
  std::vector<std::string> names;
  for (const auto& p : ps) names.push_back(p->ParticipantName());
  return names;
}

}  // namespace

std::shared_ptr<frame_sink::IFrameSink> NewTrackFrameSink(std::shared_ptr<livekit_client::webrtc::LocalVideoTrack> track) {
  return std::make_shared<TrackFrameSink>(std::move(track));
}

std::shared_ptr<IRoomService> NewRoomService(const VideoConfig& cfg, std::chrono::milliseconds timeout) {
  return std::make_shared<RoomService>(cfg, timeout);
}

// Only the room service is built from cfg. The videoConfig entry asks the application context
// again at each call, so a participant started later uses the settings of that moment.
TranslatorBackend DefaultBackend(const VideoConfig& cfg) {
  TranslatorBackend b;
  b.listCameras = gstreamer::getSources;
  b.probeCamera = gstreamer::checkCameraAvailability;
  b.videoConfig = [] { return app_context::GetContext().GetVideoConfig(); };
  b.getToken = [](const std::string& room, const std::string& channel, int64_t n) {
    return auth_service::AuthService().GetToken(room, channel, n);
  };
  b.publish = publishCamera;
  b.rooms = NewRoomService(cfg);
  return b;
}

// Identity is name and number together; the Selected flag does not count. A device that returns
// under the same number with another name is a different camera.
bool SameCamera(const Source& a, const Source& b) { return a.Name == b.Name && a.Id == b.Id; }

// Brings a known camera list in line with the devices reported now, keeping the order and the
// Selected flags of those still present. With current [A selected, B selected] and reported [B,
// C], C is appended unselected and A is dropped, which gives [B selected, C unselected].
std::vector<Source> compareSources(const std::vector<Source>& reported, std::vector<Source> current) {
  auto in = [](const std::vector<Source>& list, const Source& s) {
    return std::any_of(list.begin(), list.end(), [&](const Source& o) { return SameCamera(o, s); });
  };
  std::vector<Source> added;
  for (const auto& r : reported) {
    if (!in(current, r)) {
      Source s = r;
      s.Selected = false;
      added.push_back(s);
    }
  }
  current.insert(current.end(), added.begin(), added.end());
  // Runs after the insertion without harm to the new entries, because they were all taken from
  // reported.
  std::erase_if(current, [&](const Source& s) { return !in(reported, s); });
  return current;
}

// ---- RoomParticipant ----

Error RoomParticipant::StartVideoStream(const TranslatorBackend& backend, const std::string& channelId,
                                        int64_t cameraNumber, std::function<void()> lost) {
  // Read at each start, before a token is requested, so a configuration failure leaves the
  // participant without a name and without a connection.
  auto cfg = backend.videoConfig();
  if (!cfg) return logged(cfg.error(), "Не удалось прочитать настройки видео");
  auto [token, tokenErr] = backend.getToken(roomName_, channelId, cameraNumber);
  if (tokenErr) return logged(tokenErr, "Не удалось получить токен публикации");
  {
    // The name is set before publishing, so a start that fails later can still be removed from the
    // room by name. Channel "7" and camera 2 give "publisher_7_2". If the token request failed,
    // the name stays empty, which the rollback in startAndUpdateParticipant reads as nothing to
    // remove on the server.
    std::lock_guard g(mu_);
    participantName_ = "publisher_" + channelId + "_" + std::to_string(cameraNumber);
  }
  // The connection may end before this participant does; only a participant
  // that was not stopped on purpose reports it.
  auto onLost = [weak = weak_from_this(), lost = std::move(lost)] {
    // The connection holds this callback and the participant holds the connection; a strong
    // pointer here would make a cycle that keeps both alive. It also means the participant must be
    // owned by a shared_ptr.
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard g(self->mu_);
      // Lets the loss through at most once, and not at all after Stop, which closes the connection
      // itself.
      if (self->stopped_ || self->lost_) return;
      self->lost_ = true;
    }
    // Called after the lock is released, so the receiver may call back into this participant.
    if (lost) lost();
  };
  auto [pub, pubErr] = backend.publish(cfg->LivekitUrl, token, cameraNumber, std::move(onLost));
  {
    // Stored before the error is looked at: after a failed publish the room may already be joined,
    // and Stop can leave it only through this field.
    std::lock_guard g(mu_);
    connection_ = pub.connection;
  }
  if (pubErr) return logged(pubErr, "Не удалось опубликовать видео камеры");
  auto [pipeline, pipeErr] = gstreamer::CreatePipeline("vp8", {pub.sink}, gstreamer::getVideoSrc(cameraNumber),
                                                       cameraNumber);
  bool stopped = false;
  {
    // Storing the pipeline and reading the flag under one lock leaves no gap between them: a Stop
    // that came first is seen here, and one that comes later finds the pipeline.
    std::lock_guard g(mu_);
    pipeline_ = pipeline;
    stopped = stopped_;
  }
  if (pipeErr) return logged(pipeErr, "Не удалось создать конвейер камеры");
  // A participant stopped meanwhile (its camera unplugged) does not start.
  if (!stopped) pipeline.Start();
  return nullptr;
}

// Takes what it needs under the lock and shuts it down outside. The loss callback locks the same
// mutex, so closing the connection with it held could deadlock if the callback ran during the
// close.
void RoomParticipant::Stop() {
  gstreamer::Pipeline pipeline;
  std::shared_ptr<void> connection;
  {
    std::lock_guard g(mu_);
    stopped_ = true;
    lost_ = false;
    // Copied, not moved, so CameraNumber still answers after Stop. The connection is moved out,
    // and a second Stop finds none.
    pipeline = pipeline_;
    connection = std::move(connection_);
  }
  // The pipeline first, so no frame is written to a track whose connection
  // is going away.
  pipeline.Stop();
  connection.reset();
}

// The number comes from the pipeline, so it identifies the camera only once StartVideoStream has
// stored one.
int64_t RoomParticipant::CameraNumber() const {
  std::lock_guard g(mu_);
  return pipeline_.id();
}

std::string RoomParticipant::ParticipantName() const {
  std::lock_guard g(mu_);
  return participantName_;
}

bool RoomParticipant::Lost() const {
  std::lock_guard g(mu_);
  return lost_;
}

// ---- VideoTranslator ----

VideoTranslator::VideoTranslator(TranslatorBackend backend) : backend_(std::move(backend)) {}

VideoTranslator::~VideoTranslator() {
  {
    // Clears the handler first, so that connections closing during the stops below find nothing to
    // call. Callbacks that outlive the translator hold only a weak pointer to this sink.
    std::lock_guard g(lost_->mu);
    lost_->handler = nullptr;
  }
  for (auto& p : participantsCopy()) p->Stop();
}

std::unique_ptr<VideoTranslator> NewVideoTranslator(const VideoConfig& cfg) {
  return std::make_unique<VideoTranslator>(DefaultBackend(cfg));
}

// Callers walk this snapshot without the lock. The shared pointers keep participants alive even if
// another thread takes them off the list meanwhile.
std::vector<std::shared_ptr<RoomParticipant>> VideoTranslator::participantsCopy() const {
  std::lock_guard g(mu_);
  return participants_;
}

std::string VideoTranslator::roomNameCopy() const {
  std::lock_guard g(mu_);
  return roomName_;
}

// The handler is looked up at the moment of a loss, so a new one also serves participants that are
// already running.
void VideoTranslator::SetOnParticipantLost(std::function<void(int64_t cameraNumber)> handler) {
  std::lock_guard g(lost_->mu);
  lost_->handler = std::move(handler);
}

std::pair<std::vector<Source>, Error> VideoTranslator::GetSources(DeviceAddHandler deviceAdd,
                                                                  DeviceDeleteHandler deviceDelete) {
  return backend_.listCameras(std::move(deviceAdd), std::move(deviceDelete));
}

// Keeps those wanted cameras that are both listed and answer the probe, in the order wanted.
// Unavailable ones are left out without an error as long as one remains; if none does, or none was
// wanted, the result is ErrNotSelected.
std::pair<std::vector<Source>, Error> VideoTranslator::checkCameraAvailable(const std::vector<Source>& wanted,
                                                                            const DeviceAddHandler& deviceAdd,
                                                                            const DeviceDeleteHandler& deviceDelete) {
  auto [listed, err] = backend_.listCameras(deviceAdd, deviceDelete);
  if (err) return {{}, logged(err, "Не удалось получить список камер")};
  std::vector<Source> retained;
  for (const auto& w : wanted) {
    bool matches = std::any_of(listed.begin(), listed.end(), [&](const Source& l) { return SameCamera(l, w); });
    // Every wanted camera is probed, listed or not.
    bool available = backend_.probeCamera(w);
    if (matches && available) retained.push_back(w);
  }
  if (retained.empty()) return {{}, logged(vt::ErrNotSelected, "Камеры не выбраны")};
  return {retained, nullptr};
}

// Starts one participant per camera in parallel and waits for all of them. It is all or nothing
// for this call: one failure takes back each participant begun here, while those from earlier
// calls go on. The err passed in is an earlier failure that new ones are chained to.
std::pair<std::vector<std::string>, Error> VideoTranslator::startAndUpdateParticipant(
    const std::vector<Source>& cameras, const std::string& room, Error err, const std::string& channelId) {
  // The tasks' failures, handed to this thread one at a time.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Error> errors;
    // Counts finished tasks, whether they succeeded or not. It changes under the same lock as
    // errors, so once it reaches the number of tasks no error is still to come.
    size_t ended = 0;
  } q;
  std::vector<std::shared_ptr<RoomParticipant>> begun;
  std::vector<std::thread> tasks;
  // Builds the loss callback for one camera. It captures the sink and the number but not the
  // translator, since a connection may report its end after the translator is gone.
  auto lostFor = [sink = std::weak_ptr<LostSink>(lost_)](int64_t n) {
    return [sink, n] {
      auto s = sink.lock();
      if (!s) return;
      std::function<void(int64_t)> handler;
      {
        std::lock_guard g(s->mu);
        handler = s->handler;
      }
      // Called without the lock: the receiver may be the last owner of
      // whatever owns this translator.
      if (handler) handler(n);
    };
  };
  for (const auto& cam : cameras) {
    auto p = std::make_shared<RoomParticipant>(room);
    {
      // Listed before its task runs, so a StopStream from another thread can reach a participant
      // that is still connecting.
      std::lock_guard g(mu_);
      participants_.push_back(p);
    }
    begun.push_back(p);
    // The task refers to q and this directly, which holds only because the threads are joined
    // before this function returns.
    auto task = [weak = std::weak_ptr<RoomParticipant>(p), &q, this, channelId, n = cam.Id, lost = lostFor(cam.Id)] {
      Error e;
      if (auto self = weak.lock()) e = self->StartVideoStream(backend_, channelId, n, lost);
      std::lock_guard lock(q.mu);
      if (e) q.errors.push_back(e);
      ++q.ended;
      q.cv.notify_all();
    };
    try {
      tasks.emplace_back(std::move(task));
    } catch (const std::system_error& e) {
      // No task for this camera: its start fails like any other.
      std::lock_guard lock(q.mu);
      // The thread was not added to tasks, so ended must not be raised for it; otherwise the wait
      // below would compare unequal counts.
      q.errors.push_back(Error::New(std::string("не удалось запустить задачу камеры: ") + e.what()));
    }
  }
  // Kept apart from err, which may already carry a removal failure from ChangeStream; that alone
  // must not undo cameras that started well.
  bool failed = false;
  {
    std::unique_lock lock(q.mu);
    for (;;) {
      // Wakes for an error or for the end of the last task. With three cameras of which one got no
      // thread, tasks.size() is 2 and one error is queued: the first pass logs it at once, and the
      // loop ends when ended reaches 2. With no cameras it passes immediately.
      q.cv.wait(lock, [&] { return !q.errors.empty() || q.ended == tasks.size(); });
      while (!q.errors.empty()) {
        Error e = q.errors.front();
        q.errors.pop_front();
        failed = true;
        logger::Error().Err(e).Msg("Не удалось запустить трансляцию камеры");
        err = err ? vt::ChainErrors(err, e) : e;
      }
      if (q.ended == tasks.size()) break;
    }
  }
  for (auto& t : tasks) t.join();
  // Taken before the rollback, so after a failure the returned names still include the
  // participants of this call.
  auto names = namesOf(participantsCopy());
  if (failed) {
    // A broadcast that failed to start must not keep publishing: everything
    // this call began leaves the room and the list. The error still returns.
    const std::string roomName = roomNameCopy();
    for (const auto& p : begun) {
      p->Stop();
      if (const auto name = p->ParticipantName(); !name.empty()) {
        // A failed removal is only logged; the error returned stays that of the start.
        logged(backend_.rooms->RemoveParticipant(roomName, name), "Не удалось удалить участника из комнаты");
      }
    }
    std::lock_guard g(mu_);
    // Matched by pointer and not by name, so an older participant of the same camera and channel
    // stays in the list.
    std::erase_if(participants_, [&](const std::shared_ptr<RoomParticipant>& p) {
      return std::find(begun.begin(), begun.end(), p) != begun.end();
    });
  }
  return {names, err};
}

std::pair<NewStreamResult, Error> VideoTranslator::StartStream(const NewStreamData& data, DeviceAddHandler deviceAdd,
                                                               DeviceDeleteHandler deviceDelete) {
  // Cameras are checked before anything is created on the server, so a request without a usable
  // camera leaves no empty room behind.
  auto [retained, err] = checkCameraAvailable(data.SelectedSources, deviceAdd, deviceDelete);
  if (err) return {{}, err};
  const std::string roomName = "room-" + data.Token;
  {
    std::lock_guard g(mu_);
    roomName_ = roomName;
  }
  auto [room, roomErr] = backend_.rooms->CreateRoom(roomName);
  if (roomErr) {
    return {{}, logged(vt::WrapError(vt::ErrStartStreamCreateRoom, roomErr.Message()), "Не удалось создать комнату")};
  }
  // Participants join under the name the server returned, while later administration calls use the
  // stored roomName_.
  auto [names, startErr] = startAndUpdateParticipant(retained, room, nullptr, data.ChannelId);
  return {NewStreamResult{roomName, names}, startErr};
}

// Moves the broadcast to a new selection without touching cameras in both. With 1 and 2 running
// and 2 and 3 selected, 1 is stopped and removed, 2 keeps its connection and 3 is started.
// Removals come first, and their errors do not prevent the additions.
std::pair<ChangeStreamResult, Error> VideoTranslator::ChangeStream(const ChangeStreamData& data,
                                                                   DeviceAddHandler deviceAdd,
                                                                   DeviceDeleteHandler deviceDelete) {
  std::set<int64_t> selected;
  for (const auto& s : data.SelectedSources) selected.insert(s.Id);
  const auto current = participantsCopy();
  const std::string roomName = roomNameCopy();
  std::set<std::string> removeNames;
  for (const auto& p : current) {
    if (!selected.contains(p->CameraNumber())) removeNames.insert(p->ParticipantName());
  }
  Error removeErr;
  std::vector<std::shared_ptr<RoomParticipant>> removed;
  {
    // Splits the live list and not the snapshot, so participants that another thread added in
    // between are kept unless their name is among those to remove.
    std::lock_guard g(mu_);
    std::vector<std::shared_ptr<RoomParticipant>> kept;
    for (const auto& p : participants_) {
      (removeNames.contains(p->ParticipantName()) ? removed : kept).push_back(p);
    }
    participants_ = std::move(kept);
  }
  for (const auto& p : removed) {
    p->Stop();
    if (Error e = backend_.rooms->RemoveParticipant(roomName, p->ParticipantName())) {
      Error wrapped = vt::WrapError(vt::ErrDeleteUser, e.Message());
      removeErr = removeErr ? vt::ChainErrors(removeErr, wrapped) : wrapped;
    }
  }

  std::vector<Source> toAdd;
  const auto remaining = participantsCopy();
  for (const auto& s : data.SelectedSources) {
    bool has = std::any_of(remaining.begin(), remaining.end(), [&](const auto& p) { return p->CameraNumber() == s.Id; });
    if (!has) toAdd.push_back(s);
  }
  Error err = removeErr;
  if (!toAdd.empty()) {
    // Only the cameras to be added are probed. If none is usable the call ends here, with the
    // removals above already done.
    auto [retained, checkErr] = checkCameraAvailable(toAdd, deviceAdd, deviceDelete);
    if (checkErr) return {{}, checkErr};
    auto [rooms, listErr] = backend_.rooms->ListRooms(roomName);
    if (!listErr && rooms.empty()) listErr = Error::New("комната " + roomName + " не найдена");
    if (listErr) {
      // No room record to join: the change fails with the room error.
      Error e = vt::WrapError(vt::ErrChangeStreamConnectToRoom, listErr.Message());
      err = err ? vt::ChainErrors(err, e) : e;
    } else {
      // The returned names are dropped and read again below, because a rollback may have shortened
      // the list since they were taken.
      err = startAndUpdateParticipant(retained, rooms.front(), err, data.ChannelId).second;
    }
  }
  ChangeStreamResult result{namesOf(participantsCopy())};
  return {result, logged(err, "Не удалось изменить трансляцию")};
}

// Stops the local participants first, then removes whoever the server still lists, including any
// that this translator did not start, and deletes the room last.
Error VideoTranslator::StopStream() {
  const auto current = participantsCopy();
  const std::string roomName = roomNameCopy();
  for (const auto& p : current) p->Stop();
  auto [ids, listErr] = backend_.rooms->ListParticipants(roomName);
  if (listErr) {
    // Leaves early with the participant list and the room untouched. A failure to remove a single
    // participant, by contrast, is collected and the room is still deleted.
    return logged(vt::WrapError(vt::ErrDeleteUser, listErr.Message()), "Не удалось получить участников комнаты");
  }
  Error err;
  for (const auto& id : ids) {
    if (Error e = backend_.rooms->RemoveParticipant(roomName, id)) {
      Error wrapped = logged(vt::WrapError(vt::ErrDeleteUser, e.Message()), "Не удалось удалить участника из комнаты");
      err = err ? vt::ChainErrors(err, wrapped) : wrapped;
    }
  }
  {
    std::lock_guard g(mu_);
    participants_.clear();
  }
  if (Error e = backend_.rooms->DeleteRoom(roomName)) {
    Error wrapped = logged(vt::WrapError(vt::ErrStopStreamDeleteRoom, e.Message()), "Не удалось удалить комнату");
    err = err ? vt::ChainErrors(err, wrapped) : wrapped;
  }
  return err;
}

Error VideoTranslator::DeleteDeviceTranslation(int64_t cameraNumber) {
  std::vector<std::shared_ptr<RoomParticipant>> gone;
  {
    std::lock_guard g(mu_);
    std::vector<std::shared_ptr<RoomParticipant>> kept;
    for (const auto& p : participants_) (p->CameraNumber() == cameraNumber ? gone : kept).push_back(p);
    // A camera without participants is not an error. The list is unchanged, as kept holds only
    // copies of the pointers.
    if (gone.empty()) return nullptr;
    participants_ = std::move(kept);
  }
  const std::string roomName = roomNameCopy();
  // Every participant of the camera goes, not only the last one started.
  Error err;
  for (const auto& p : gone) {
    p->Stop();
    if (Error e = backend_.rooms->RemoveParticipant(roomName, p->ParticipantName())) {
      logger::Error().Err(e).Msg("Не удалось удалить участника из комнаты");
      err = err ? vt::ChainErrors(err, e) : e;
    }
  }
  return err;
}

// Takes out the participants whose connection ended by itself and returns their camera numbers,
// one per participant.
std::vector<int64_t> VideoTranslator::EndLostParticipants() {
  std::vector<std::shared_ptr<RoomParticipant>> gone;
  {
    std::lock_guard g(mu_);
    std::vector<std::shared_ptr<RoomParticipant>> kept;
    // Lost has to be asked before Stop, which clears the flag.
    for (const auto& p : participants_) (p->Lost() ? gone : kept).push_back(p);
    participants_ = std::move(kept);
  }
  const std::string roomName = roomNameCopy();
  std::vector<int64_t> ended;
  for (const auto& p : gone) {
    ended.push_back(p->CameraNumber());
    p->Stop();
    // The server may be gone: its answer is only logged.
    if (Error e = backend_.rooms->RemoveParticipant(roomName, p->ParticipantName())) {
      logger::Error().Err(e).Msg("Не удалось удалить участника из комнаты");
    }
  }
  return ended;
}

// With several participants for one camera, the one earliest in the list wins. An empty string
// means that none was found or that the name is not set yet.
std::string VideoTranslator::GetMainParticipantName(int64_t cameraNumber) const {
  for (const auto& p : participantsCopy()) {
    if (p->CameraNumber() == cameraNumber) return p->ParticipantName();
  }
  return "";
}

std::vector<std::string> VideoTranslator::GetTotalUsers() const { return namesOf(participantsCopy()); }

}  // namespace gripton_remote_control::video_translator::translator
