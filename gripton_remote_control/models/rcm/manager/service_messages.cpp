// The cloud link of the manager: the connector and the program handler made
// at start-up, and the handling of the service's routing, model-list and
// video messages.
#include <mutex>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/manager/manager.h"
#include "gripton_remote_control/models/rcm/manager/video_stream_link.h"
#include "gripton_remote_control/models/scm/scm.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::models::rcm {
namespace {

namespace ct = app_context::context_types;
namespace msg = lmf_lib::channel_client::message;
namespace sc = lmf_lib::channel_client::service_connector;
using lmf_lib::helpers::json::Json;
using lmf_lib::log::Errorf;

constexpr std::string_view kProtocolVersion = "1.0.0";
constexpr std::string_view kDeniedText = "Отказано в доступе";

// The payload of "CONNECTION_DETAILS".
struct ConnectionDetailsMessage {
  std::string Token;                   // "token"
  bool IsAvailableNewVersion = false;  // "is_available_new_version"
  std::string NewVersion;              // "new_version"
  std::string NewVersionDownloadLink;  // "new_version_download_link"
};
constexpr auto kDetailsFields = [](auto& v, auto&& f) {
  f("token", v.Token);
  f("is_available_new_version", v.IsAvailableNewVersion);
  f("new_version", v.NewVersion);
  f("new_version_download_link", v.NewVersionDownloadLink);
};
[[maybe_unused]] void to_json(Json& j, const ConnectionDetailsMessage& v) {
  lmf_lib::helpers::json::WriteFields(j, v, kDetailsFields);
}
void from_json(const Json& j, ConnectionDetailsMessage& v) { lmf_lib::helpers::json::ReadFields(j, v, kDetailsFields); }

// The answer to "QX_SDK_MODELS_LIST_REQUEST"; every key always written.
struct ModelsListResponseMessage {
  std::vector<std::string> Models;  // "models"
  bool IsSuccess = false;           // "is_success"
  std::string ErrorText;            // "error_text"
};
void to_json(Json& j, const ModelsListResponseMessage& v) {
  j = Json::object();
  j["models"] = v.Models;
  j["is_success"] = v.IsSuccess;
  j["error_text"] = v.ErrorText;
}

std::mutex videoLookupMu;
VideoStreamLookup videoLookup;  // guarded by videoLookupMu

}  // namespace

void SetVideoStreamLookup(VideoStreamLookup lookup) {
  std::lock_guard lk(videoLookupMu);
  videoLookup = std::move(lookup);
}

std::shared_ptr<IVideoStreamLink> CurrentVideoStream() {
  VideoStreamLookup lookup;
  {
    std::lock_guard lk(videoLookupMu);
    lookup = videoLookup;
  }
  return lookup ? lookup() : nullptr;
}

void remoteControlManager::InitServiceConnector() {
  auto& appContext = app_context::GetContext();
  const sc::Config settings = appContext.GetServiceConnectorSettings();
  auto& scm = scm::GetSCM();

  sc::Config cfg;
  cfg.Host = settings.Host;
  cfg.Port = settings.Port;
  cfg.DeviceType = settings.DeviceType;
  cfg.NetworkProtocol = settings.NetworkProtocol;
  cfg.Secure = settings.Secure;
  cfg.SoftwareVersion = settings.SoftwareVersion;
  cfg.DeviceModel = settings.DeviceModel;
  cfg.ProtocolVersion = std::string(kProtocolVersion);
  cfg.ApplicationBaseLink = "";
  cfg.ProgrammingMode = scm.GetState(scm::PROGRAMMING).first;
  cfg.VideoTranslationMode = scm.GetState(scm::VIDEO_STREAM).first;
  cfg.RemoteDesktopMode = scm.GetState(scm::REMOTE_DESKTOP).first;
  cfg.RealtimeControlMode = scm::Unavaible;

  connector_ = sc::InitConnector(ctx_, cfg);
  if (!connector_) {
    logger::Error().Str("device_type", cfg.DeviceType).Msg("Коннектор к сервису удаленного доступа не создан");
    return;
  }
  const std::string routing = platform::GoSprintf("%s.%s", msg::ROUTING_GROUP, "*");
  const std::string programming = platform::GoSprintf("%s.%s", msg::PROGRAMING_GROUP, "*");
  const std::string video = platform::GoSprintf("%s.%s", msg::VIDEO_GROUP, "*");
  auto self = shared_from_this();
  (void)connector_->Subscribe(routing, self);
  (void)connector_->Subscribe(programming, self);
  programHandler_ = program_handler::NewProgramHandler(appContext);
  if (programHandler_) (void)connector_->Subscribe(programming, programHandler_);
  (void)connector_->Subscribe(video, self);
}

void remoteControlManager::ReceiveMessage(const platform::Context& link, const msg::Message& m) {
  const std::string group = m.BusinessMessage ? m.BusinessMessage->GroupMessage : std::string();
  const std::string type = m.BusinessMessage ? m.BusinessMessage->DataType : std::string();
  logger::Info().Str("group_message", group).Str("data_type", type).Msg("Пришло сообщение от удаленного сервиса");
  // What the service sent behind its own end of the link, or what still
  // arrives while the link ends, belongs to a link that is gone.
  if (link.Err() && !(group == msg::ROUTING_GROUP && type == msg::DISCONNECTION_DETAILS)) {
    logger::Warn().Str("data_type", type).Msg("Сообщение получено после завершения соединения: не обработано");
    return;
  }

  if (group == msg::ROUTING_GROUP) {
    if (type == msg::CONNECTION_DETAILS) return onConnectionDetails(link, m);
    if (type == msg::DISCONNECTION_DETAILS) return onDisconnectionDetails(link, m);
    if (type == msg::VALIDATION_ERROR) return onRejected(m, false);
    if (type == msg::PROTOCOL_VERSION_MISMATCH) return onRejected(m, true);
  } else if (group == msg::PROGRAMING_GROUP) {
    if (type == msg::QX_SDK_MODELS_LIST_REQUEST) return onModelsListRequest(m);
  } else if (group == msg::VIDEO_GROUP) {
    // Without a video stream manager there is no broadcast to admit anyone
    // to: the request is left unanswered.
    auto video = CurrentVideoStream();
    if (!video) {
      logger::Info().Str("data_type", type).Msg("Видеотрансляция не инициализирована: сообщение не обработано");
      return;
    }
    if (type == msg::CONNECTION_REQUEST) return video->SendConnectionAccepted();
    if (type == msg::CONNECTION_DENIED) return video->SendConnectionDenied(kDeniedText);
  }
}

void remoteControlManager::onConnectionDetails(const platform::Context& link, const msg::Message& m) {
  ConnectionDetailsMessage details;
  if (auto err = lmf_lib::helpers::json::UnmarshalInto(m.BusinessMessage->Data, details)) {
    logger::Error().Err(err).Msg("Ошибка парсинга деталей подключения при обработке сообщения о деталях подключения");
  }
  // Details that arrive after their link has ended would leave the device
  // marked connected, with servo commands blocked, and nobody to lift it.
  if (!connector_ || link.Err() || connector_->GetChannelIdentifier().empty()) {
    logger::Warn().Msg("Детали подключения получены после завершения соединения: сообщение не обработано");
    return;
  }
  app_context::GetContext().SetServiceConnectorState(details.Token, ct::ServiceConnectorStatus::CONNECTED,
                                                     details.IsAvailableNewVersion, details.NewVersionDownloadLink, "");
  statusChangeCallbacks();
  app_context::GetContext().GetBlockAction().EnableBlockAction(ct::BlockActionType::SERVICE_CONNECT);
  if (auto err = scm::GetSCM().Enable(scm::PROGRAMMING)) {
    logger::Error().Err(err).Msg("Ошибка при изменении режима работы после сообщениях о деталях соединения");
  }
}

void remoteControlManager::onDisconnectionDetails(const platform::Context& link, const msg::Message& m) {
  std::string reason = m.BusinessMessage->Data;
  // Only the connector's own report of a link's end is local; whatever the
  // service writes in its header, its envelope is the service's.
  if (!m.Local) {
    // The service says the device is disconnected: the link it came on is
    // closed too, so the state and the link never disagree. The end of the
    // link that follows keeps the service's reason.
    if (connector_) {
      if (auto err = connector_->DisconnectLink(link)) {
        logger::Error().Err(err).Msg("Не удалось закрыть соединение после сообщения сервиса об отключении");
      }
    }
  } else if (reason.empty()) {
    auto state = app_context::GetContext().GetServiceConnectorState();
    if (state.Status == ct::ServiceConnectorStatus::DISCONNECTED) reason = state.DisconnectReason;
  }
  app_context::GetContext().SetServiceConnectorState("", ct::ServiceConnectorStatus::DISCONNECTED, false, "", reason);
  statusChangeCallbacks();
  app_context::GetContext().GetBlockAction().DisableBlockAction(ct::BlockActionType::SERVICE_CONNECT);
  auto video = CurrentVideoStream();
  if (!video) return;
  auto [state, err] = video->GetStreamState();
  if (err) {
    logger::Error().Err(err).Msg("Отключение удаленного доступа: не удалось получить состояние видеотрансляции");
  }
  if (state.State == 1) {
    if (auto serr = video->StopStream()) {
      logger::Error().Err(serr).Msg("Отключение удаленного доступа: не удалось отключить видеотрансляцию");
    }
  }
  // Also when nothing was broadcast or the stop failed: the old pin and
  // channel must not outlive the link.
  video->Forget();
}

void remoteControlManager::onRejected(const msg::Message& m, bool versionMismatch) {
  platform::Error err = connector_ ? connector_->Disconnect() : platform::Error::New("подключение не существует");
  if (err) {
    if (versionMismatch) {
      logger::Error().Err(err).Msg(
          "Не удалось отключить устройство от сервиса удаленного доступа при несоответствии версий протоколов");
      ErrorCallbacks(Errorf(
          "не удалось отключить устройство от сервиса удаленного доступа при несоответствии версий протоколов: %v",
          err));
    } else {
      logger::Error().Err(err).Msg(
          "Не удалось отключить устройство от сервиса удаленного доступа при сообщении об ошибке валидации");
      ErrorCallbacks(err);
    }
  }
  // The token is emptied as on any other end of the link: the service has
  // just refused it, so its link and QR code must not be offered any more.
  app_context::GetContext().SetServiceConnectorState("", ct::ServiceConnectorStatus::DISCONNECTED, false, "", "");
  app_context::GetContext().GetBlockAction().DisableBlockAction(ct::BlockActionType::SERVICE_CONNECT);
  statusChangeCallbacks();
  types::Feedback event;
  event.Event = std::string(versionMismatch ? types::event::PROTOCOL_VERSION_MISMATCH
                                            : types::event::SERVICE_VALIDATION_ERROR);
  event.TypeMessage = std::string(types::type_message::Device);
  event.Error.Text = m.BusinessMessage->Data;
  sendSystemEvent(std::move(event));
}

void remoteControlManager::onModelsListRequest(const msg::Message& m) {
  const std::string sender = m.Header ? m.Header->Sender : std::string();
  auto list = GetModelList();
  if (!list) {
    auto err = platform::Error::New("список моделей при запросе списка моделей от удаленного сервиса не был сформирован");
    logger::Error().Err(err).Send();
    if (auto serr = sc::SendErrorMessage(msg::SERVICE_ERROR_GROUP, msg::PROGRAM_ERROR, sender, err)) {
      logger::Error().Err(serr).Msg("Не удалось отправить сообщение об ошибке формирования списка моделей");
    }
    return;
  }
  ModelsListResponseMessage answer;
  answer.Models = list->Models;
  answer.IsSuccess = true;
  auto data = lmf_lib::helpers::json::Marshal(answer);
  if (!data) {
    logger::Error().Err(data.error()).Msg("Не удалось сформировать ответ со списком моделей");
    return;
  }
  msg::Message out = msg::Builder()
                         ->SetHeader(msg::MessageTypeBusiness, "", {sender})
                         .SetData(msg::PROGRAMING_GROUP, msg::MODEL_LIST_RESPONSE, std::move(*data))
                         .Message();
  platform::Error err = connector_ ? connector_->SendOutputMessage(out) : platform::Error::New("подключение не существует");
  if (err) logger::Error().Err(err).Msg("Не удалось отправить список моделей удаленному сервису");
}

void remoteControlManager::ErrorCallbacks(const platform::Error& err) {
  logger::Error().Err(err).Msg("Произошла ошибка, связанная с обработкой сообщений от удаленного сервиса");
  types::Feedback event;
  event.Event = std::string(types::event::SERVICE_RC_ERROR);
  event.TypeMessage = std::string(types::type_message::Device);
  event.ServiceConnectorContext.Status = ct::ServiceConnectorStatus::Error;
  event.Error.Text = err ? err.Message() : std::string();
  sendSystemEvent(std::move(event));
}

void remoteControlManager::statusChangeCallbacks() {
  types::Feedback event;
  event.Event = std::string(types::event::SERVICE_RC_CHANGE_STATUS);
  event.TypeMessage = std::string(types::type_message::Device);
  event.ServiceConnectorContext = app_context::GetContext().GetServiceConnectorState();
  sendSystemEvent(std::move(event));
}

// Waits until the system-event fan-out takes the event (or the manager's
// context ends); without device workers there is no queue to wait on.
void remoteControlManager::sendSystemEvent(types::Feedback event) {
  if (systemEvents_.IsNil()) return;
  (void)systemEvents_.Send(std::move(event), ctx_);
}

}  // namespace gripton_remote_control::models::rcm
