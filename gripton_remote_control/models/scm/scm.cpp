/*
 * Holds one state and one context for each of three remote modes and reports changes as messages
 * through a connector. A call takes the lock, picks the mode by exact name, changes the fields and
 * then hands the payload to send, which builds the JSON text, asks for the connector and logs and
 * wraps a failure. Fields change before the send and are not rolled back if it fails. Contexts
 * given to Update for the programming and desktop modes wait here until the next Enable carries
 * them. GetSCM hands out one shared manager.
 */
#include "gripton_remote_control/models/scm/scm.h"

#include <mutex>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::models::scm {
namespace {

namespace msg = lmf_lib::channel_client::message;
namespace sc = lmf_lib::channel_client::service_connector;
using lmf_lib::log::Errorf;

// One field list serves both WriteFields and ReadFields, so a key cannot differ between writing
// and reading. `auto&` binds to a const record when writing and to a mutable one when reading.
constexpr auto kProgrammingContextFields = [](auto& v, auto&& f) { f("execute_timeout", v.ExecuteTimeout); };
constexpr auto kRemoteDesktopContextFields = [](auto& v, auto&& f) { f("remote_desktop_id", v.RemoteDesktopId); };

// How each sending operation reports a failed send: the log line and the
// returned text (with one %v for the cause).
struct SendTexts {
  // Logged as it stands: the cause goes into the log record through Err, so this text has no verb.
  const char* logged;
  const char* returned;
};
// Only the programming enable uses this pair; the other two enables share kEnable.
constexpr SendTexts kEnableJSON{"Сообщение о включении: не удалось отправить сообщение в JSON",
                                "сообщение о включении: не удалось отправить сообщение в JSON: %v"};
constexpr SendTexts kEnable{"Сообщение о включении: не удалось отправить сообщение",
                            "сообщение о включении: не удалось отправить сообщение: %v"};
constexpr SendTexts kDisable{"Сообщение об отключении: не удалось отправить сообщение",
                             "сообщение об отключении: не удалось отправить сообщение: %v"};
constexpr SendTexts kUpdate{"Сообщение об обновлении: не удалось отправить сообщение",
                            "сообщение об обновлении: не удалось отправить сообщение: %v"};
constexpr SendTexts kAccepted{"Сообщение об успешном присоединении: не удалось отправить сообщение",
                              "сообщение об успешном присоединении: не удалось отправить сообщение: %v"};
constexpr SendTexts kDenied{"Сообщение об отказе в присоединении: не удалось отправить сообщение",
                            "сообщение об отказе в присоединении: не удалось отправить сообщение: %v"};

class stateControlManager final : public IStateControlManager {
 public:
  // Filling the time-out here gives a programming enable a value to send even before the first
  // Update.
  stateControlManager(std::string executeTimeout, ConnectorSource connector) : connector_(std::move(connector)) {
    programmingContext_.ExecuteTimeout = std::move(executeTimeout);
  }

  // An unknown name falls through to the error with no state touched. Matching is case-sensitive,
  // so "programming" is not found.
  platform::Error Enable(std::string_view mode) override {
    std::unique_lock lk(mu_);
    if (mode == PROGRAMMING) {
      programming_ = Enabled;
      return send(msg::PROGRAMMING_ENABLE, Json(ProgrammingEnableMessage{programmingContext_}), kEnableJSON);
    }
    if (mode == VIDEO_STREAM) {
      videoStream_ = Enabled;
      // The video enable has no payload; the room and cameras travel in Update and
      // ConnectionAccepted.
      return send(msg::VIDEO_STREAM_ENABLE, std::nullopt, kEnable);
    }
    if (mode == REMOTE_DESKTOP) {
      remoteDesktop_ = Enabled;
      // Carries the id kept by the last Update, or an empty id if there was none.
      return send(msg::REMOTE_DESKTOP_ENABLE, Json(RemoteDesktopEnableMessage{remoteDesktopContext_}), kEnable);
    }
    return ErrModeNotFound();
  }

  platform::Error Disable(std::string_view mode) override {
    std::unique_lock lk(mu_);
    auto conn = connector_ ? connector_() : nullptr;
    // Comes before the mode is looked at, so without a link even an unknown name succeeds. Past
    // this check the state turns Disabled even if the send then fails.
    if (!conn || conn->GetChannelIdentifier().empty()) return {};
    if (mode == VIDEO_STREAM) {
      videoStream_ = Disabled;
      return send(msg::VIDEO_STREAM_DISABLE, std::nullopt, kDisable);
    }
    if (mode == REMOTE_DESKTOP) {
      remoteDesktop_ = Disabled;
      return send(msg::REMOTE_DESKTOP_DISABLE, std::nullopt, kDisable);
    }
    if (mode == PROGRAMMING) {
      programming_ = Disabled;
      return send(msg::PROGRAMMING_DISABLE, std::nullopt, kDisable);
    }
    return ErrModeNotFound();
  }

  // Each branch checks the record's type before storing, so a wrong record leaves the old context
  // in place. The mode's state is not consulted: an update goes out for a Disabled mode too.
  platform::Error Update(std::string_view mode, const ModeContext& context) override {
    std::unique_lock lk(mu_);
    if (mode == VIDEO_STREAM) {
      const auto* c = std::get_if<VideoStreamContext>(&context);
      if (!c) return ErrContextParsing();
      videoStreamContext_ = *c;
      // The "none" replacement is made on a copy, so the stored context keeps the empty name it
      // was given.
      VideoStreamContext sent = *c;
      if (sent.MainCameraName.empty()) sent.MainCameraName = "none";
      return send(msg::VIDEO_STREAM_UPDATE, Json(sent), kUpdate);
    }
    if (mode == REMOTE_DESKTOP) {
      const auto* c = std::get_if<RemoteDesktopContext>(&context);
      if (!c) return ErrContextParsing();
      remoteDesktopContext_.RemoteDesktopId = c->RemoteDesktopId;
      return send(msg::REMOTE_DESKTOP_UPDATE, Json(remoteDesktopContext_), kUpdate);
    }
    if (mode == PROGRAMMING) {
      const auto* c = std::get_if<ProgrammingContext>(&context);
      if (!c) return ErrContextParsing();
      // The next "PROGRAMMING_ENABLE" carries it.
      programmingContext_ = *c;
      return {};
    }
    return ErrModeNotFound();
  }

  // The mode name is ignored; only the record's type decides. Unlike Update, an empty main camera
  // name is sent as it is.
  platform::Error ConnectionAccepted(std::string_view, const ModeContext& context) override {
    std::unique_lock lk(mu_);
    const auto* c = std::get_if<VideoStreamContext>(&context);
    if (!c) {
      logger::Error().Err(ErrContextParsing()).Send();
      return ErrContextParsing();
    }
    videoStreamContext_ = *c;
    return send(msg::CONNECTION_ACCEPTED, Json(*c), kAccepted);
  }

  // Stores nothing, but still takes the write lock because send relies on it for message order.
  platform::Error ConnectionDenied(std::string_view, const ModeContext& context) override {
    std::unique_lock lk(mu_);
    const auto* c = std::get_if<VideoStreamConnectionDeniedMessage>(&context);
    if (!c) {
      logger::Error().Err(ErrContextParsing()).Send();
      return ErrContextParsing();
    }
    return send(msg::CONNECTION_DENIED, Json(*c), kDenied);
  }

  // Readers share the lock with each other but wait while a send is in progress. An unknown name
  // also yields Disabled, so check the error before using the state.
  std::pair<ModeState, platform::Error> GetState(std::string_view mode) override {
    std::shared_lock lk(mu_);
    if (mode == PROGRAMMING) return {programming_, {}};
    if (mode == VIDEO_STREAM) return {videoStream_, {}};
    if (mode == REMOTE_DESKTOP) return {remoteDesktop_, {}};
    return {Disabled, ErrModeNotFound()};
  }

  // Contexts are kept, so a later Enable still carries the last one stored.
  void DisableAllModes() override {
    std::unique_lock lk(mu_);
    programming_ = Disabled;
    videoStream_ = Disabled;
    remoteDesktop_ = Disabled;
  }

 private:
  // One "MODE_GROUP" envelope to the connection's own channel identifier;
  // no data gives an empty "data". Called under the write lock, which stays
  // held across the acknowledgement so mode messages keep their order.
  platform::Error send(const msg::DataType& dataType, const std::optional<Json>& data, const SendTexts& texts) {
    platform::Error err;
    // Asked for on each message, so a connector that appears later is picked up; the local
    // shared_ptr keeps it alive during the send.
    auto conn = connector_ ? connector_() : nullptr;
    std::string text;
    if (data) {
      auto dumped = lmf_lib::helpers::json::Dump(*data);
      if (!dumped) err = dumped.error();
      else text = std::move(*dumped);
    }
    // A JSON failure recorded above takes precedence over a missing connector.
    if (!err && !conn) err = platform::Error::New("подключение не существует");
    if (!err) {
      msg::Message m = msg::Builder()
                           ->SetHeader(msg::MessageTypeBusiness, "", {conn->GetChannelIdentifier()})
                           .SetData(msg::MODE_GROUP, dataType, std::move(text))
                           .Message();
      err = conn->SendOutputMessage(m);
    }
    if (!err) return {};
    logger::Error().Err(err).Msg(texts.logged);
    // With kDisable and no connector this gives "сообщение об отключении: не удалось отправить
    // сообщение: подключение не существует".
    return Errorf(texts.returned, err);
  }

  // May be an empty function, which counts as no connector. It is called with mu_ held, so it must
  // not call back into the manager: the mutex is not recursive.
  const ConnectorSource connector_;
  std::shared_mutex mu_;
  // Fields guarded by mu_.
  ModeState programming_ = Disabled;
  ProgrammingContext programmingContext_;
  ModeState videoStream_ = Disabled;
  VideoStreamContext videoStreamContext_;
  ModeState remoteDesktop_ = Disabled;
  RemoteDesktopContext remoteDesktopContext_;
};

}  // namespace

void to_json(Json& j, const ProgrammingContext& v) { lmf_lib::helpers::json::WriteFields(j, v, kProgrammingContextFields); }
void from_json(const Json& j, ProgrammingContext& v) { lmf_lib::helpers::json::ReadFields(j, v, kProgrammingContextFields); }
// A Latin "c" typed into this key would still compile but put a different key on the wire.
void to_json(Json& j, const ProgrammingEnableMessage& v) { j = Json::object({{"сontext", v.Сontext}}); }
void to_json(Json& j, const RemoteDesktopContext& v) {
  lmf_lib::helpers::json::WriteFields(j, v, kRemoteDesktopContextFields);
}
void from_json(const Json& j, RemoteDesktopContext& v) {
  lmf_lib::helpers::json::ReadFields(j, v, kRemoteDesktopContextFields);
}
void to_json(Json& j, const RemoteDesktopEnableMessage& v) { j = Json::object({{"сontext", v.Сontext}}); }

// A function-local static is built once, on first use, even when several threads ask at the same
// time.
const platform::Error& ErrModeNotFound() {
  static const platform::Error e = platform::Error::New("полученный режим не найден");
  return e;
}

const platform::Error& ErrContextParsing() {
  static const platform::Error e = platform::Error::New("не удалось привести тип контекста режима");
  return e;
}

std::unique_ptr<IStateControlManager> NewStateControlManager(std::string executeTimeout, ConnectorSource connector) {
  return std::make_unique<stateControlManager>(std::move(executeTimeout), std::move(connector));
}

// The mutex covers both the check and the creation, so simultaneous first calls get the same
// manager. The configured time-out is read only then; later changes go through Update.
IStateControlManager& GetSCM() {
  static std::mutex mu;
  // Never destroyed: callers on other tasks may hold it at exit.
  static IStateControlManager* scm = nullptr;
  std::lock_guard lk(mu);
  if (!scm) {
    // The lambda looks the connector up at send time, so the manager may be created before the
    // connector is.
    scm = NewStateControlManager(std::to_string(app_context::GetContext().GetUserSettings().ProgramExecuteTimeout),
                                 [] { return lmf_lib::channel_client::service_connector::Instance(); })
              .release();
  }
  return *scm;
}

}  // namespace gripton_remote_control::models::scm
