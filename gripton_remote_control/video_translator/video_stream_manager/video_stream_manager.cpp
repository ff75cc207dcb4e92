/*
 * Carries out the start, change and stop of the video broadcast and reacts to cameras being
 * plugged in or out and to lost media server connections, reporting results as system events and
 * working-mode changes. opMu_ lets one broadcast-changing operation run at a time; mu_ guards
 * state_ and roomName_, is taken after opMu_ when both are needed, and is released before events
 * and mode calls go out. Reports of lost connections merely set a flag, and a thread of the
 * manager's own does the teardown. The device handlers and the lost-connection handler hold weak
 * references, so a late call finds the manager gone and does nothing.
 */
#include "gripton_remote_control/video_translator/video_stream_manager/video_stream_manager.h"

#include <optional>
#include <system_error>

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/video_translator/video_translator_types/video_errors.h"
#include "platform/join_thread.h"

namespace gripton_remote_control::video_translator::video_stream_manager {

namespace event = models::rcm::types::event;

namespace {

std::string render(const vtt::StreamData& d) {
  vtt::Json j = d;
  return j.dump();
}

std::string render(const vtt::VideoStreamContext& c) {
  vtt::Json j = c;
  return j.dump();
}

// Keeps the order of the sources; an empty result means that no camera is chosen, which
// deviceDelete uses to decide on a stop.
std::vector<vtt::Source> selected(const std::vector<vtt::Source>& sources) {
  std::vector<vtt::Source> out;
  for (const auto& s : sources) {
    if (s.Selected) out.push_back(s);
  }
  return out;
}

}  // namespace

// The checks run in order and stop at the first gap: with neither a queue nor a pin, just the
// queue is reported. Null means the settings are complete.
Error CheckManagerConfig(bool hasQueue, bool hasConfig, const std::string& pin, const std::string& channelId) {
  const char* text = nullptr;
  if (!hasQueue) {
    text = "инициализация менеджера видеотрансляций: канал для прослушивания системных событий не инициализирован";
  } else if (!hasConfig) {
    text = "инициализация менеджера видеотрансляций: настройки для видеотрансляции не определены";
  } else if (pin.empty()) {
    text = "инициализация менеджера видеотрансляций: пин-код для удаленного доступа не определен";
  } else if (channelId.empty()) {
    text = "инициализация менеджера видеотрансляций: идентификатор клиент-канала не определен";
  }
  if (!text) return nullptr;
  Error err = Error::New(text);
  logger::Error().Err(err).Msg("Не удалось создать менеджер видеотрансляций");
  return err;
}

// Null passes through as null. The code depends on the process name as well as the error, so
// callers name the operation, such as "start", "change" or "stop".
Error WrapWithCode(const Error& err, std::string_view process) {
  if (!err) return nullptr;
  return vtt::WrapError(err, "Код ошибки: " + vtt::DetectedError(err, process));
}

// The handlers need weak references, which exist only once a shared_ptr owns the object, so the
// wiring is done here and not in the constructor.
std::shared_ptr<VideoStreamManager> VideoStreamManager::New(ManagerDeps deps) {
  auto m = std::shared_ptr<VideoStreamManager>(new VideoStreamManager(std::move(deps)));
  try {
    // A raw pointer is used because an owning one in the thread would keep the manager alive and
    // its destructor, which ends the thread, would never run.
    m->lostTask_ = std::thread([raw = m.get()] { raw->lostLoop(); });
  } catch (const std::system_error& e) {
    logger::Error().Str("error", e.what()).Msg("Не удалось запустить задачу отслеживания связи с медиасервером");
  }
  // The manager owns its translator through deps_, so a strong reference in this handler would
  // form a cycle.
  if (m->deps_.translator) m->deps_.translator->SetOnParticipantLost([weak = std::weak_ptr<VideoStreamManager>(m)](int64_t n) {
    if (auto self = weak.lock()) self->participantLost(n);
  });
  return m;
}

// -1 stands for no main camera.
VideoStreamManager::VideoStreamManager(ManagerDeps deps) : deps_(std::move(deps)) { state_.MainSourceId = -1; }

VideoStreamManager::~VideoStreamManager() {
  {
    std::lock_guard g(lostMu_);
    // Set under the mutex, so the change cannot fall between the loop's check and its sleep, where
    // the notification would be missed.
    lostQuit_ = true;
  }
  lostCv_.notify_all();
  platform::JoinUnlessSelf(lostTask_);
}

// Called from the connection's thread, so it must not block. The number is only logged; the loop
// asks the translator which participants are lost, so reports for cameras 1 and 2 that arrive
// close together may be handled in one pass.
void VideoStreamManager::participantLost(int64_t cameraNumber) {
  logger::Error().Str("DeviceId", std::to_string(cameraNumber)).Msg("Связь камеры с медиасервером потеряна");
  {
    std::lock_guard g(lostMu_);
    lostPending_ = true;
  }
  lostCv_.notify_all();
}

void VideoStreamManager::lostLoop() {
  std::unique_lock g(lostMu_);
  for (;;) {
    lostCv_.wait(g, [&] { return lostPending_ || lostQuit_; });
    // Quitting wins over a pending report.
    if (lostQuit_) return;
    // Cleared before the work, not after it: a report that comes in during the teardown sets the
    // flag again and gets a pass of its own.
    lostPending_ = false;
    // Released during the teardown so that participantLost does not wait for the media server.
    g.unlock();
    endLostParticipants();
    g.lock();
  }
}

// Example: with cameras 1 and 2 live, losing 2 leaves the state at 1 and updates the mode with
// camera 1; losing both sets the state to 0 and disables the mode. Either way one error event goes
// out for each camera ended.
void VideoStreamManager::endLostParticipants() {
  std::lock_guard op(opMu_);
  const auto ended = deps_.translator->EndLostParticipants();
  // Another operation may have removed the participant between the report and this call; then
  // there is nothing to tell.
  if (ended.empty()) return;
  const auto users = deps_.translator->GetTotalUsers();
  bool stopped = false;
  vtt::StreamState st;
  vtt::VideoStreamContext ctx;
  {
    std::lock_guard lock(mu_);
    if (state_.State == 1 && users.empty()) {
      state_.State = 0;
      stopped = true;
    }
    // Copied under mu_, so the slow sends below work on a consistent snapshot without holding the
    // lock.
    st = state_;
    ctx = formatToVideoStreamContext(users);
  }
  for (int64_t n : ended) {
    VideoStreamErrorCallbacks(vtt::WrapError(
        vtt::ErrConnectToRoom, "камера " + std::to_string(n) + ": связь с медиасервером потеряна, трансляция камеры остановлена"));
  }
  if (stopped) {
    sendState(st);
    if (Error e = deps_.modes->Disable(kVideoStreamMode)) {
      logger::Error().Msg("остановка стрима: не удалось изменить режим работы: " + e.Message());
    }
  } else if (st.State == 1) {
    if (Error e = deps_.modes->Update(kVideoStreamMode, ctx)) {
      logger::Error().Msg("изменение списка камер: не удалось измененить режим работы: " + e.Message());
    }
  }
}

gstreamer::DeviceAddHandler VideoStreamManager::addHandler() {
  return [weak = weak_from_this()](const std::string& name) {
    if (auto self = weak.lock()) self->deviceAdd(name);
  };
}

gstreamer::DeviceDeleteHandler VideoStreamManager::deleteHandler() {
  return [weak = weak_from_this()](int64_t id, const std::string& name) {
    if (auto self = weak.lock()) self->deviceDelete(id, name);
  };
}

// Without a channel the event is dropped silently. Otherwise the wait is bounded by
// eventSendTimeout, after which the event is logged as undelivered and not retried.
void VideoStreamManager::send(Feedback fb) {
  if (deps_.systemEvents.IsNil()) return;
  // Copied first because fb is moved into the send, and the log line still needs the name.
  std::string ev = fb.Event;
  if (deps_.systemEvents.SendFor(std::move(fb), deps_.eventSendTimeout) != platform::ChanStatus::kOk) {
    logger::Error().Str("event", ev).Msg("Системное событие видеотрансляции не доставлено");
  }
}

void VideoStreamManager::sendState(const vtt::StreamState& state) {
  Feedback fb;
  fb.Event = std::string(event::VIDEO_STREAM_STATE);
  fb.TypeMessage = "Device";
  fb.VideoStreamState = state;
  send(std::move(fb));
}

vtt::StreamState VideoStreamManager::stateCopy() {
  std::lock_guard lock(mu_);
  return state_;
}

// The caller must hold mu_, which stays held while the cameras are listed, so readers of the state
// wait for the listing.
std::pair<vtt::StreamState, Error> VideoStreamManager::getStreamStateLocked() {
  auto [reported, err] = deps_.translator->GetSources(addHandler(), deleteHandler());
  if (err) {
    // A failed listing also forgets the user's choice: cameras found by the next successful
    // listing come back unselected.
    state_.Sources.clear();
    Error wrapped = WrapWithCode(err, "");
    logger::Error().Err(wrapped).Msg("Произошла ошибка при получении состояния видеотрансляции");
    return {state_, wrapped};
  }
  state_.Sources = translator::compareSources(reported, std::move(state_.Sources));
  return {state_, nullptr};
}

std::pair<vtt::StreamState, Error> VideoStreamManager::GetStreamState() {
  std::lock_guard lock(mu_);
  return getStreamStateLocked();
}

// Marks the first camera without clearing the others; an empty list stays as it is.
vtt::StreamState VideoStreamManager::SetDefaultChooseState() {
  std::lock_guard lock(mu_);
  if (!state_.Sources.empty()) state_.Sources.front().Selected = true;
  return state_;
}

// The choice is stored before the translator runs, so it survives a failed start; the state
// becomes 1 and the event goes out only on success.
std::pair<vtt::NewStreamResult, Error> VideoStreamManager::StartStream(const vtt::StreamData& data) {
  std::lock_guard op(opMu_);
  logger::Info().Str("stream_data", render(data)).Msg("Произошел вызов старта видеотрансляции");
  {
    std::lock_guard lock(mu_);
    state_.Sources = data.Sources;
    state_.MainSourceId = data.MainSourceId;
  }
  vtt::NewStreamData req{deps_.pin, deps_.channelId, selected(data.Sources)};
  auto [result, err] = deps_.translator->StartStream(req, addHandler(), deleteHandler());
  // The result goes back with the error, since a failed start may still name the room and users it
  // tried.
  if (err) return {result, WrapWithCode(err, "start")};
  vtt::StreamState st;
  {
    std::lock_guard lock(mu_);
    state_.State = 1;
    roomName_ = result.RoomName;
    st = state_;
  }
  sendState(st);
  // The broadcast is already running, so a mode failure is logged and does not turn the start into
  // an error.
  if (Error e = deps_.modes->Enable(kVideoStreamMode)) {
    logger::Error().Msg("старт стрима: не удалось изменить режим работы: " + e.Message());
  }
  return {result, nullptr};
}

std::pair<vtt::ChangeStreamResult, Error> VideoStreamManager::ChangeStream(const vtt::StreamData& data) {
  std::lock_guard op(opMu_);
  logger::Info().Str("stream_data", render(data)).Msg("Вызвано изменение состояния видеотрансляции");
  vtt::StreamState st;
  {
    std::lock_guard lock(mu_);
    state_.Sources = data.Sources;
    state_.MainSourceId = data.MainSourceId;
    st = state_;
  }
  // Sent before the translator is asked, so listeners learn of the new choice even if no broadcast
  // runs or the change then fails.
  sendState(st);
  // With no broadcast running the choice is just remembered, and the empty result is a success.
  if (st.State != 1) return {vtt::ChangeStreamResult{}, nullptr};
  vtt::ChangeStreamData req{deps_.channelId, selected(data.Sources)};
  auto [result, err] = deps_.translator->ChangeStream(req, addHandler(), deleteHandler());
  if (err) {
    Error wrapped = WrapWithCode(err, "change");
    logger::Error().Err(wrapped).Msg("Не удалось изменить видеотрансляцию");
    return {result, wrapped};
  }
  vtt::VideoStreamContext ctx;
  {
    std::lock_guard lock(mu_);
    // A missing user list counts as an empty one, giving a context without cameras.
    ctx = formatToVideoStreamContext(result.Users.value_or(std::vector<std::string>{}));
  }
  if (Error e = deps_.modes->Update(kVideoStreamMode, ctx)) {
    logger::Error().Msg("изменение списка камер: не удалось измененить режим работы: " + e.Message());
  }
  return {result, nullptr};
}

Error VideoStreamManager::StopStream() {
  Error stopErr;
  {
    // The block ends before linkDisconnected and forget are called, so those callbacks run without
    // opMu_.
    std::lock_guard op(opMu_);
    logger::Info().Msg("Вызвана остановка видеотрансляции");
    // Tear down whenever participants exist, not only while the state says
    // 1: a failed start may have left publishers behind.
    bool broadcasting = false;
    {
      std::lock_guard lock(mu_);
      // Remembered before the state is reset, because the steps after the teardown need to know
      // whether a broadcast had been announced.
      broadcasting = state_.State == 1;
    }
    if (broadcasting || !deps_.translator->GetTotalUsers().empty()) {
      vtt::StreamState st;
      {
        std::lock_guard lock(mu_);
        // Stays 0 even if the teardown fails. A later stop can still try again, since it also
        // looks at the participants left in the translator.
        state_.State = 0;
        st = state_;
      }
      if (Error err = deps_.translator->StopStream()) {
        Error wrapped = WrapWithCode(err, "stop");
        logger::Error().Err(wrapped).Msg("Не удалось остановить видеотрансляцию");
        stopErr = wrapped;
      }
      // Clearing publishers left by a failed start sends no event and no mode change, as that
      // start never announced a broadcast.
      if (!stopErr && broadcasting) {
        sendState(st);
        if (Error e = deps_.modes->Disable(kVideoStreamMode)) {
          logger::Error().Msg("остановка стрима: не удалось изменить режим работы: " + e.Message());
        }
      }
    }
  }
  // Also after a failed teardown: a manager kept past the link's end would
  // keep its old pin and channel.
  if (deps_.linkDisconnected && deps_.linkDisconnected() && deps_.forget) deps_.forget();
  return stopErr;
}

// The caller must hold mu_, as roomName_ and MainSourceId are read here. With the main camera at
// -1 the main name comes out empty.
vtt::VideoStreamContext VideoStreamManager::formatToVideoStreamContext(const std::vector<std::string>& names) const {
  vtt::VideoStreamContext ctx;
  ctx.RoomName = roomName_;
  for (const auto& n : names) ctx.Cameras.push_back(vtt::VideoCamera{n});
  ctx.MainCameraName = deps_.translator->GetMainParticipantName(state_.MainSourceId);
  return ctx;
}

void VideoStreamManager::SendConnectionAccepted() {
  vtt::VideoStreamContext ctx;
  {
    std::lock_guard lock(mu_);
    ctx = formatToVideoStreamContext(deps_.translator->GetTotalUsers());
  }
  if (Error e = deps_.modes->ConnectionAccepted(kVideoStreamMode, ctx)) {
    logger::Error().Msg("не удалось отправить ответ об успешном присоединении: " + e.Message());
  }
}

void VideoStreamManager::SendConnectionDenied(const std::string& message) {
  if (Error e = deps_.modes->ConnectionDenied(kVideoStreamMode, vtt::VideoStreamConnectionDeniedMessage{message})) {
    logger::Error().Msg("не удалось отправить ответ о неуспешном присодеинении: " + e.Message());
  }
}

void VideoStreamManager::VideoStreamErrorCallbacks(const Error& err) {
  Feedback fb;
  fb.Event = std::string(event::VIDEO_STREAM_ERROR);
  fb.TypeMessage = "Device";
  fb.Error.Text = err.Message();
  send(std::move(fb));
}

void VideoStreamManager::VideoStreamChangeCallbacks() {
  Feedback fb;
  fb.Event = std::string(event::VIDEO_STREAM_STATE);
  fb.TypeMessage = "Device";
  fb.VideoStreamState = stateCopy();
  send(std::move(fb));
}

// The two texts are joined as they are, so the caller's message must end with its own separator,
// such as ": ".
void VideoStreamManager::VideoStreamChangeSourcesCallback(const std::string& message, const std::string& deviceName) {
  Feedback fb;
  fb.Event = std::string(event::SOURCES_LIST);
  fb.TypeMessage = "Device";
  fb.Message = message + deviceName;
  fb.VideoStreamState = stateCopy();
  send(std::move(fb));
}

// The listing is refreshed first so that the event already carries the new camera. If that fails,
// an error event goes out and the sources event follows with an empty list.
void VideoStreamManager::deviceAdd(const std::string& name) {
  if (auto [st, err] = GetStreamState(); err) VideoStreamErrorCallbacks(err);
  logger::Info().Str("device_name", name).Msg("Была подключена камера");
  VideoStreamChangeSourcesCallback("Была подключена камера: ", name);
}

// Ends the camera's participants first, then refreshes the list, then decides by the remaining
// choice. With 1 (main) and 2 selected, unplugging 1 resets the main camera to -1 and updates the
// mode; with just 1 selected, a running broadcast is stopped.
void VideoStreamManager::deviceDelete(int64_t id, const std::string& name) {
  Error delErr;
  {
    std::lock_guard op(opMu_);
    delErr = deps_.translator->DeleteDeviceTranslation(id);
  }
  if (delErr) VideoStreamErrorCallbacks(delErr);
  auto [st, err] = GetStreamState();
  if (err) VideoStreamErrorCallbacks(err);
  bool stop = false;
  {
    std::lock_guard op(opMu_);
    std::optional<vtt::VideoStreamContext> ctx;
    {
      std::lock_guard lock(mu_);
      // A failed listing has emptied the sources, so it lands in the else branch and also stops a
      // running broadcast.
      if (!selected(state_.Sources).empty()) {
        if (state_.MainSourceId == id) state_.MainSourceId = -1;
        ctx = formatToVideoStreamContext(deps_.translator->GetTotalUsers());
      } else {
        state_.MainSourceId = -1;
        // Only noted here: StopStream takes opMu_ itself, so it is called after this block has
        // released it.
        stop = state_.State == 1;
      }
    }
    if (ctx) {
      if (Error e = deps_.modes->Update(kVideoStreamMode, *ctx)) {
        logger::Error().Err(e).Str("video_stream_context", render(*ctx))
            .Msg("Отключение камеры: не удалось изменить режим работы");
      }
    }
  }
  if (stop) {
    if (Error e = StopStream()) {
      logger::Error().Err(e).Msg("Отключение камеры: не удалось остановить стрим");
      VideoStreamErrorCallbacks(e);
    }
  }
  logger::Info().Str("device_name", name).Str("DeviceId", std::to_string(id)).Msg("Была отключена камера");
  // Sent last, so the state it carries already reflects the removal and a possible stop.
  VideoStreamChangeSourcesCallback("Была отключена камера: ", name);
}

}  // namespace gripton_remote_control::video_translator::video_stream_manager
