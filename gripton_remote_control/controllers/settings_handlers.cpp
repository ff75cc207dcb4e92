// Settings, gamepad settings, the calibration position and the SDK's model
// list.
#include <algorithm>
#include <cctype>

#include <re2/re2.h>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/controllers/handlers.h"
#include "gripton_remote_control/controllers/reply.h"
#include "gripton_remote_control/models/rcm/manager/rcm.h"
#include "gripton_remote_control/drivers/sdk/models.h"
#include "gripton_remote_control/models/rcm/device/servodrive_dispatcher/servodrive_dispatcher.h"
#include "gripton_remote_control/servo_position_manager/servo_position_manager.h"
#include "gripton_remote_control/program_handler/outputs/user_programs.h"
#include "lmf_lib/helpers/json/json.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::controllers {
namespace {

namespace ct = app_context::context_types;
using lmf_lib::log::Errorf;
using lmf_lib::response::Success;
using platform::Error;

// Serves the settings page: it changes the device, user, system and gamepad settings, moves the
// servos to and from their calibration position, and lists the device models. A settings body
// passes through DecodeRecord first, which accepts nothing but a JSON object. For the full
// settings, PlanSettings then compares the request with the configuration and returns a
// SettingsPlan, and ActionUpdateSettings applies only the parts the plan marks as changed. The
// calibration handlers work through the servo position manager and share ReplyResult for their
// outcome.
std::string Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // The result is a copy, so it stays valid after the text it was cut from is gone. ServoModels
  // relies on this, as its list lives only as long as the `if` that holds it.
  return std::string(s);
}

std::string Lower(std::string s) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The servo models the SDK lists: the manager's model list, else the SDK
// asked now.
std::expected<std::vector<std::string>, Error> ServoModels(models::rcm::IRemoteControlManager& rcm) {
  // A failed list is not an error here: control falls through to the SDK query at the end, as it
  // does when no entry has the prefix.
  if (auto list = rcm.GetModelList()) {
    for (const std::string& entry : list->Models) {
      constexpr std::string_view kPrefix = "servodrive ";
      // The prefix includes the space, so an entry that merely begins with the same word, such as
      // "servodrives A", is skipped.
      if (!entry.starts_with(kPrefix)) continue;
      std::vector<std::string> models;
      std::string_view rest = std::string_view(entry).substr(kPrefix.size());
      // For "servodrive A, B" the rest is "A, B": the first pass stores "A" and leaves " B", the
      // second finds no comma, stores "B" and stops. A comma at the very end leaves nothing to
      // read, so it adds no empty name.
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        models.push_back(Trimmed(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      // The first matching entry decides. If nothing follows its prefix the list is empty and the
      // SDK is not asked, so every new model is then refused.
      return models;
    }
  }
  return drivers::GetModels("servodrive");
}

// What "/update/settings" will change, decided before anything changes.
struct SettingsPlan {
  // While this is false, `device` holds only defaults and must not be applied.
  bool deviceChanged = false;
  ct::GTDeviceConfig device;  // count and model only
  // Unlike `device`, `user` is filled in either way; this flag only tells whether it differs from
  // the stored settings.
  bool userChanged = false;
  ct::UserSettings user;
};

// Checks the request against the configuration. A failure names the first
// value that cannot be taken; nothing has changed then.
std::expected<SettingsPlan, Error> PlanSettings(const ct::FullSettings& s, models::rcm::IRemoteControlManager& rcm) {
  auto& config = app_context::GetContext();
  // A copy taken once, so every comparison below works against the same count and model.
  const ct::GTDeviceConfig current = config.GetDeviceConfig();
  SettingsPlan plan;

  // A count outside 4..6 leaves the count as it is; an empty model leaves
  // the model as it is.
  const bool countChanged = s.ServodriveCount != current.ServodriveCount && s.ServodriveCount >= ct::FOUR &&
                            s.ServodriveCount <= ct::SIX;
  const bool modelChanged = !s.ServoModel.empty() && s.ServoModel != current.ServodriveModel;
  // The model list is fetched only for a new model, so other settings can be saved even when
  // neither the manager nor the SDK can supply one.
  if (modelChanged) {
    auto models = ServoModels(rcm);
    if (!models) return std::unexpected(Errorf("не удалось получить список моделей сервоприводов: %v", models.error()));
    // The match is exact, including case and inner spaces; the listed names were trimmed but the
    // requested one is not.
    if (std::find(models->begin(), models->end(), s.ServoModel) == models->end()) {
      return std::unexpected(Errorf("модель сервопривода %q не поддерживается", s.ServoModel));
    }
  }
  if (countChanged || modelChanged) {
    plan.deviceChanged = true;
    // Both fields are always filled, the unchanged one from the current configuration. With 5
    // servos of model "A", a request for 9 of "B" plans 5 of "B", while 9 of "A" plans no device
    // change at all.
    plan.device.ServodriveCount = countChanged ? s.ServodriveCount : current.ServodriveCount;
    plan.device.ServodriveModel = modelChanged ? s.ServoModel : current.ServodriveModel;
  }

  const ct::UserSettings user = config.GetUserSettings();
  plan.user.GuiTheme = s.GuiTheme;
  plan.user.GuiType = s.GuiType;
  plan.user.ServoDriveConstaint = s.ServoDriveConstaint;
  plan.user.SoundEffect = s.SoundEffect;
  plan.user.ProgramExecuteTimeout = s.ProgramExecuteTimeout;
  // The comparison covers the whole record, so one differing field marks all the user settings for
  // saving.
  plan.userChanged = !(plan.user == user);
  // Values equal to the stored ones are not checked again, so a request that changes only the
  // device cannot fail on them.
  if (plan.userChanged) {
    // Being static, the pattern is compiled once, on first use. It takes exactly six hex digits in
    // either case: "1A2b3C" passes, "#1A2b3C" and "FFF" do not.
    static const RE2 kTheme("(?i)^[a-f0-9]{6}$");
    // This trimmed lower-case form serves the check only; the plan keeps the text as it was sent.
    const std::string type = Lower(Trimmed(s.GuiType));
    // Zero is accepted here, while the execution timeout below must be at least 1.
    if (s.ServoDriveConstaint < 0) {
      return std::unexpected(Errorf("недопустимое ограничение одновременной работы сервоприводов: %d",
                                    s.ServoDriveConstaint));
    }
    if (!RE2::FullMatch(s.GuiTheme, kTheme)) {
      return std::unexpected(Errorf("недопустимое значение gui_theme: %q", s.GuiTheme));
    }
    if (type != "gamepad" && type != "default") {
      return std::unexpected(Errorf("недопустимое значение gui_type: %q", s.GuiType));
    }
    if (s.ProgramExecuteTimeout <= 0) {
      return std::unexpected(Errorf("недопустимое значение program_execute_timeout: %d", s.ProgramExecuteTimeout));
    }
  }
  return plan;
}

// A settings body is one JSON object. Any other JSON value ("abc", 123, [],
// true, null) names no member, so as a record it would be all zeros and
// reset the settings: it does not decode.
template <typename T>
std::expected<T, Error> DecodeRecord(std::string_view body) {
  auto parsed = lmf_lib::helpers::json::Parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  // The shape is checked on the parsed value first, since decoding alone would not tell a wrong
  // kind of value from an object with no members.
  if (!parsed->is_object()) {
    return std::unexpected(Error::New(std::string("json: cannot unmarshal ") + parsed->type_name() +
                                      " into a settings record"));
  }
  // Decoding starts again from the text, and its own error goes back to the caller unchanged.
  return lmf_lib::helpers::json::Unmarshal<T>(body);
}

// The full stop at the end is part of the reply's text, not the log's.
void ReplyResult(ResponseWriter& w, const Error& err, std::string_view text) {
  if (err) {
    LogError(err, text);
    // The failure travels inside a Success envelope: the request itself was handled, and the
    // `false` in ResultData tells the page that the operation did not work.
    Reply(w, Success(ResultData(false, std::string(text) + ".")));
    return;
  }
  Reply(w, Success(ResultData(true)));
}

}  // namespace

// Checks every value before it changes anything; any failure answers
// status 0 with its text.
void CGriptonRemoteControl::ActionUpdateSettings(ResponseWriter& w, Request& r) {
  auto settings = DecodeRecord<ct::FullSettings>(r.Body);
  if (!settings) {
    constexpr std::string_view kText = "Ошибка расшифровки JSON при обновлении настроек";
    LogError(settings.error(), kText);
    ReplyFailed(w, kText);
    return;
  }
  auto rcm = models::rcm::GetRCM(r.Ctx);
  if (!rcm) {
    constexpr std::string_view kText = "Ошибка вызова  RCM при обновлении настроек";
    LogError(rcm.error(), kText);
    ReplyFailed(w, kText);
    return;
  }
  // The plan must be complete before the first update below, as a value refused later would leave
  // the settings half changed.
  auto plan = PlanSettings(*settings, **rcm);
  if (!plan) {
    constexpr std::string_view kText = "Ошибка валидации настроек при обновлении настроек";
    LogError(plan.error(), kText);
    // The validation message names the refused value, so it is added to the reply and the page can
    // show what to correct.
    ReplyFailed(w, std::string(kText) + ": " + plan.error().Message());
    return;
  }
  if (plan->deviceChanged) {
    // The device goes first. If it fails, the request ends with the dispatcher's limit and the
    // user settings untouched.
    if (auto err = (*rcm)->UpdateGTDeviceConfig(plan->device)) {
      ReplyFailed(w, "Ошибка обновления настроек гриптона при обновлении настроек: " + err.Message());
      return;
    }
  }
  if (plan->userChanged) {
    // The dispatcher keeps its own limit, so saving the settings alone would not change how many
    // servos may work at the same time.
    models::rcm::device::servodrive_dispatcher::GetServodriveDispatcher().SetLimit(plan->user.ServoDriveConstaint);
    if (auto err = (*rcm)->UpdateUserSettings(plan->user)) {
      ReplyFailed(w, "Ошибка обновления пользовательских настроек при обновлении настроек: " + err.Message());
      return;
    }
  }
  Reply(w, Success(ResultData(true)));
}

void CGriptonRemoteControl::ActionUpdateSystemSettings(ResponseWriter& w, Request& r) {
  // Of the decoded record only ServoDriveSpeed is used. The remote control manager is not needed,
  // since the speed is set on the application context.
  auto settings = DecodeRecord<ct::SystemSettings>(r.Body);
  if (!settings) {
    LogError(settings.error(), "Ошибка расшифровки JSON при запросе на обновление системных настроек");
    return;
  }
  // The gamepad's speed changes at once; the settings file keeps its own.
  app_context::GetContext().SetServoDriveSpeed(settings->ServoDriveSpeed);
  Reply(w, Success(ResultData(true)));
}

void CGriptonRemoteControl::ActionUpdateGamePadSettings(ResponseWriter& w, Request& r) {
  auto gamepad = DecodeRecord<ct::GamePadConfig>(r.Body);
  if (!gamepad) {
    LogError(gamepad.error(), "Ошибка расшифровки JSON при запросе на обновление настроек геймпада");
    return;
  }
  auto rcm = models::rcm::GetRCM(r.Ctx);
  if (!rcm) {
    constexpr std::string_view kText = "Ошибка вызова  RCM при запросе на обновление настроек геймпада";
    LogError(rcm.error(), kText);
    ReplyFailed(w, kText);
    return;
  }
  // The manager logs its own failures; a choice that did not reach the file
  // would be lost at the next start, so the page hears of it.
  if (auto err = (*rcm)->UpdateGamepadSettings(*gamepad)) {
    ReplyFailed(w, "Ошибка обновления настроек геймпада при запросе на обновление настроек геймпада: " + err.Message());
    return;
  }
  Reply(w, Success(ResultData(true)));
}

void CGriptonRemoteControl::ActionGetGamePadSettings(ResponseWriter& w, Request& r) {
  // Read straight from the application context, so the page can load these settings even when
  // there is no remote control manager.
  const ct::GamePadConfig gamepad = app_context::GetContext().GetGamePadConfig();
  const auto envelope = Success(Json(gamepad));
  // Encoding is tested before anything is sent, so a failure becomes a proper failure reply.
  if (!envelope.JSON()) {
    constexpr std::string_view kText = "Ошибка кодирования gamepadSettings при запросе на получение настроек геймпада";
    LogError(envelope.JSON().error(), kText);
    ReplyFailed(w, kText);
    return;
  }
  Reply(w, envelope);
}

void CGriptonRemoteControl::ActionPositionServoDrive(ResponseWriter& w, Request& r) {
  w.set("Content-Type", "application/json");
  // The over-current stop holds the servos off until its block lifts.
  if (program_handler::outputs::OverCurrentBlocked()) {
    ReplyFailed(w, program_handler::outputs::kMovesBlockedText);
    return;
  }
  // Fetched only after the over-current check, so a blocked request never reaches the position
  // manager.
  auto spm = servo_position_manager::GetServoPositionManager();
  if (!spm) {
    ReplyResult(w, spm.error(), "Ошибка инициализации менеджера сервоприводов при запросе на калибровку сервоприводов");
    return;
  }
  // One call answers both outcomes: a null error gives the success reply, and a set one is logged
  // and answered with this text.
  ReplyResult(w, (*spm)->UseCalibrateValues(),
              "Ошибка установки сервоприводов в нужную позицию при запросе на калибровку сервоприводов");
}

void CGriptonRemoteControl::ActionClearPositionServoDrive(ResponseWriter& w, Request& r) {
  w.set("Content-Type", "application/json");
  auto spm = servo_position_manager::GetServoPositionManager();
  if (!spm) {
    ReplyResult(w, spm.error(),
                "Ошибка инициализации менеджера сервоприводов при запросе на отмену калибровки сервоприводов");
    return;
  }
  // The positions must be cleared before the servos are enabled again below; if clearing fails,
  // the handler returns and EnableServos is not called.
  if (auto err = (*spm)->ClearPosition()) {
    ReplyResult(w, err,
                "Ошибка приведения сервоприводов к свободным положениям при запросе на отмену калибровки "
                "сервоприводов");
    return;
  }
  // The manager is needed only for the last step, so by the time its absence is reported the
  // positions have already been cleared.
  auto rcm = models::rcm::GetRCM(r.Ctx);
  if (!rcm) {
    constexpr std::string_view kText = "Ошибка вызова  RCM при запросе на отмену калибровки сервоприводов";
    LogError(rcm.error(), kText);
    ReplyFailed(w, kText);
    return;
  }
  (*rcm)->EnableServos();
  Reply(w, Success(ResultData(true)));
}

void CGriptonRemoteControl::ActionDeviceModelList(ResponseWriter& w, Request& r) {
  auto rcm = models::rcm::GetRCM(r.Ctx);
  if (!rcm) {
    constexpr std::string_view kText = "Ошибка вызова RCM при запросе на список моделей устройств";
    LogError(rcm.error(), kText);
    ReplyFailed(w, kText);
    return;
  }
  auto list = (*rcm)->GetModelList();
  if (!list) {
    // From here on a failure is a bare 500 with no body, so the client has to look at the status.
    w.WriteHeader(500);
    return;
  }
  auto text = lmf_lib::helpers::json::Marshal(*list);
  if (!text) {
    w.WriteHeader(500);
    return;
  }
  // The list is sent as plain JSON without the Success envelope the other handlers use, so its
  // reader must not expect one.
  w.Write(*text + "\n");
}

}  // namespace gripton_remote_control::controllers
