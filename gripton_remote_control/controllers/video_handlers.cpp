// The video broadcast's routes: prepare, inspect, start, change and stop.
// Unlike the other routes they check the method first.
#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/controllers/handlers.h"
#include "gripton_remote_control/controllers/reply.h"
#include "gripton_remote_control/models/rcm/manager/rcm.h"
#include "gripton_remote_control/controllers/video_stream.h"
#include "lmf_lib/channel_client/service_connector/connector.h"
#include "lmf_lib/helpers/json/json.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::controllers {
namespace {

using lmf_lib::response::Success;

// Handles the HTTP side of the video broadcast. Each route has a constant VideoRoute with its
// method and failure texts, and the small helpers check one condition each and write the refusal
// themselves. A handler therefore runs them in order and returns at the first that fails, so that
// only one reply is written. InitVideoStreamManager gathers the configuration and creates the
// video manager; the other handlers need that manager to exist and pass the operation to it.
struct VideoRoute {
  std::string_view method;
  std::string_view noManager;     // the remote-control manager is missing
  std::string_view failed;        // the video manager's operation failed
};

// VideoManager puts this after the route's own text. For kStop the page reads "Не удалось
// остановить видеотрансляцию: менеджер видеотрансляции не инициализирован".
constexpr std::string_view kNoVideoManager = "менеджер видеотрансляции не инициализирован";

// The failure text is empty because this route never reaches VideoManager or Failed, the two
// places that read it; its handler writes its own errors.
constexpr VideoRoute kInit{"GET",
                           "Не удалось получить объект менеджера пульта управления при инициализации менеджера "
                           "видеотрансляции",
                           ""};
constexpr VideoRoute kState{"GET",
                            "Не удалось получить объект менеджера пульта управления при получении данных о состоянии "
                            "видеотрансляции",
                            "Не удалось получить состояние видеотрансляции"};
constexpr VideoRoute kDefault{"GET",
                              "Не удалось получить объект менеджера пульта управления при установке первой камеры как "
                              "выбранной",
                              "Не удалось установить первую камеру как выбранную"};
constexpr VideoRoute kStart{"POST",
                            "Не удалось получить объект менеджера пульта управления при запросе на старт "
                            "видеотрансляции",
                            "Не удалось запустить видеотрансляцию"};
constexpr VideoRoute kChange{"POST",
                             "Не удалось получить объект менеджера пульта управления пр запросе на изменения камер "
                             "видеотрансляции",
                             "Не удалось изменить источники видеотрансляции"};
constexpr VideoRoute kStop{"GET",
                           "Не удалось получить объект менеджера пульта управления при запросе на остановку "
                           "видеотрансляции",
                           "Не удалось остановить видеотрансляцию"};

// False (after answering 405) when the request's method is not the route's.
bool MethodAllowed(ResponseWriter& w, const Request& r, const VideoRoute& route) {
  // The comparison is exact, so a HEAD request to a GET route is refused as well.
  if (r.Method == route.method) return true;
  // HTTP requires a 405 answer to name the permitted method in `Allow`, and the header has to be
  // set before http::Error sends the reply.
  w.set("Allow", route.method);
  http::Error(w, "Метод запрещен!", 405);
  return false;
}

// The remote-control manager, or null after answering its absence.
std::shared_ptr<models::rcm::IRemoteControlManager> Manager(ResponseWriter& w, const Request& r,
                                                            const VideoRoute& route) {
  auto rcm = models::rcm::GetRCM(r.Ctx);
  if (!rcm) {
    LogError(rcm.error(), route.noManager);
    ReplyFailed(w, route.noManager);
    return nullptr;
  }
  return *rcm;
}

// The video manager, or null after answering its absence with the route's
// failure text.
std::shared_ptr<video::IVideoStreamManager> VideoManager(ResponseWriter& w, const VideoRoute& route) {
  // Asked for on every request, because the manager can appear after an initialisation and go away
  // after a stop.
  auto manager = video::GetVideoStreamManager();
  if (!manager) ReplyFailed(w, std::string(route.failed) + ": " + std::string(kNoVideoManager));
  return manager;
}

// The body of start and change; nullopt after answering that it cannot be read.
std::optional<video::vtt::StreamData> StreamBody(ResponseWriter& w, const Request& r, std::string_view text) {
  // The body is one record (or null); anything else cannot be read as one.
  auto parsed = lmf_lib::helpers::json::Parse(r.Body);
  auto data = lmf_lib::helpers::json::Unmarshal<video::vtt::StreamData>(r.Body);
  // Both results are needed: the parse proves the kind of value and the decode proves the fields.
  // "[]" is refused by the first even if the decoder would take it, and an object with a field of
  // the wrong type is left to the second.
  if (!parsed || !(parsed->is_object() || parsed->is_null()) || !data) {
    ReplyFailed(w, text);
    return std::nullopt;
  }
  return *data;
}

// A failed operation: the envelope and the announcement on the system events.
void Failed(ResponseWriter& w, video::IVideoStreamManager& manager, const VideoRoute& route,
            const platform::Error& err) {
  // The requesting page gets the route's general text, while the event sent next carries the
  // actual error message to those listening on the system events.
  ReplyFailed(w, route.failed);
  manager.VideoStreamErrorCallbacks(err.Message());
}

}  // namespace

void CVideoStream::InitVideoStreamManager(ResponseWriter& w, Request& r) {
  if (!MethodAllowed(w, r, kInit)) return;
  // Here the manager is more than a presence check: its system feedback channel becomes the one on
  // which the video manager reports events.
  auto rcm = Manager(w, r, kInit);
  if (!rcm) return;
  auto& config = app_context::GetContext();
  auto videoConfig = config.GetVideoConfig();
  // The video settings are optional. They are checked here because the dereference below needs
  // them to be present.
  if (!videoConfig) {
    http::Error(w, "Не удалось получить настройки видеотрансляции при инициализации менеджера видеотрансляции", 500);
    return;
  }
  video::ManagerConfig mc;
  mc.SystemEvents = rcm->GetDeviceConfig().SystemFeedback.Feedback;
  mc.Config = *videoConfig;
  mc.Pin = config.GetServiceConnectorState().Token;
  // Without a connector ChannelId stays empty, and it is left to Init to judge the incomplete
  // configuration.
  if (auto connector = lmf_lib::channel_client::service_connector::Instance()) {
    mc.ChannelId = connector->GetChannelIdentifier();
  }
  // Init returns null when a manager is already in place, so a page that repeats this request gets
  // a normal success.
  if (auto err = video::Init(mc)) {
    http::Error(w, platform::GoSprintf("не удалось инициализировать менеджера видеотрансляций: %v", err), 500);
    return;
  }
  Reply(w, Success(ResultData(true)));
}

void CVideoStream::GetStreamState(ResponseWriter& w, Request& r) {
  // The `||` stops at the first helper that fails, and that helper has already replied. The remote
  // control manager is only required to exist; its pointer is not used.
  if (!MethodAllowed(w, r, kState) || !Manager(w, r, kState)) return;
  auto manager = VideoManager(w, kState);
  if (!manager) return;
  auto state = manager->GetStreamState();
  if (!state) {
    // The page must learn of the failure too, not get an empty 200.
    LogError(state.error(), kState.failed);
    return Failed(w, *manager, kState, state.error());
  }
  Reply(w, Success(Json(*state)));
}

void CVideoStream::SetDefaultChooseState(ResponseWriter& w, Request& r) {
  if (!MethodAllowed(w, r, kDefault) || !Manager(w, r, kDefault)) return;
  auto manager = VideoManager(w, kDefault);
  if (!manager) return;
  // This operation returns a state and no error, so there is no failure branch as in the other
  // routes.
  Reply(w, Success(Json(manager->SetDefaultChooseState())));
}

void CVideoStream::StartStream(ResponseWriter& w, Request& r) {
  if (!MethodAllowed(w, r, kStart)) return;
  auto data = StreamBody(w, r, "Не удалось считать тело запроса на старт видеотрансляции");
  // The body is read before the managers are looked up, so an unreadable body is reported first
  // even when no broadcast manager exists.
  if (!data || !Manager(w, r, kStart)) return;
  auto manager = VideoManager(w, kStart);
  if (!manager) return;
  auto result = manager->StartStream(*data);
  // Failed needs the video manager for its announcement, which is why it can be used only after
  // VideoManager has returned one.
  if (!result) return Failed(w, *manager, kStart, result.error());
  Reply(w, Success(Json(*result)));
}

void CVideoStream::ChangeStream(ResponseWriter& w, Request& r) {
  if (!MethodAllowed(w, r, kChange)) return;
  auto data = StreamBody(w, r, "Не удалось считать тело запроса на изменения камер видеотрансляции");
  if (!data || !Manager(w, r, kChange)) return;
  auto manager = VideoManager(w, kChange);
  if (!manager) return;
  // Takes the same record as a start, but the result type is its own, so the page gets a different
  // reply for a change.
  auto result = manager->ChangeStream(*data);
  if (!result) return Failed(w, *manager, kChange, result.error());
  Reply(w, Success(Json(*result)));
}

void CVideoStream::StopStream(ResponseWriter& w, Request& r) {
  if (!MethodAllowed(w, r, kStop) || !Manager(w, r, kStop)) return;
  auto manager = VideoManager(w, kStop);
  if (!manager) return;
  // A stop may make the process drop its manager. The local pointer keeps the object alive, so
  // Failed can still announce an error through it.
  if (auto err = manager->StopStream()) return Failed(w, *manager, kStop, err);
  Reply(w, Success(ResultData(true)));
}

}  // namespace gripton_remote_control::controllers
