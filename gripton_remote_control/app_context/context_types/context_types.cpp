/*
 * Gives the configuration records their behaviour: validation, a lock-guarded set of action
 * blocks, chained setters for the cloud link's state, servo lookup and the JSON forms. Each JSON
 * form rests on one field list, a generic lambda that passes key and member to a visitor; writing
 * and reading share it, so their keys cannot drift apart. The cloud state is built in order,
 * token, then link, then QR code, because each step uses the result of the one before.
 */
#include "gripton_remote_control/app_context/context_types/context_types.h"

#include <algorithm>

#include "gripton_remote_control/app_context/context_types/log_hook.h"
#include "lmf_lib/helpers/qr_code.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::app_context::context_types {

using lmf_lib::helpers::json::Get;
using lmf_lib::log::Errorf;

// The comparison is exact, so an empty value or "Virtual" with a capital is refused.
platform::Error Settings::Validate() const {
  if (DeviceType != DeviceTypeVirtual && DeviceType != DeviceTypeHardware) {
    return Errorf("ошибка валидации параметра DeviceType: '%s'. Допустимые значения: virtual, hardware", DeviceType);
  }
  return {};
}

// Only the timeout is checked here; 1 is the smallest value accepted. Theme and type pass
// unexamined.
platform::Error UserSettings::Validate() const {
  if (ProgramExecuteTimeout <= 0) return platform::Error::New("поле ProgramExecuteTimeout невалидно");
  return {};
}

void BlockAction::EnableBlockAction(BlockActionType t) {
  std::lock_guard lock(mu_);
  // The vector stays sorted and free of duplicates, so the search finds either the value or the
  // place for it: adding 1 to {0, 2} gives {0, 1, 2}, and adding 2 again changes nothing.
  auto it = std::lower_bound(blockQueue_.begin(), blockQueue_.end(), t);
  if (it == blockQueue_.end() || *it != t) blockQueue_.insert(it, t);
}

void BlockAction::DisableBlockAction(BlockActionType t) {
  std::lock_guard lock(mu_);
  // The search may end at the next greater value or at the end, hence both tests. Enabling is not
  // counted, so one removal clears a block however often it was set.
  auto it = std::lower_bound(blockQueue_.begin(), blockQueue_.end(), t);
  if (it != blockQueue_.end() && *it == t) blockQueue_.erase(it);
}

bool BlockAction::TryEnableBlockAction(BlockActionType t) {
  std::lock_guard lock(mu_);
  // Refuses even when the one active block is t itself. The set is empty past this line, so a
  // plain append keeps it sorted.
  if (!blockQueue_.empty()) return false;
  blockQueue_.push_back(t);
  return true;
}

// The answer holds only for the moment of the call. A caller that wants to claim the idle state
// needs TryEnableBlockAction, which tests and sets under one lock.
bool BlockAction::IsBlocked() const {
  std::lock_guard lock(mu_);
  return !blockQueue_.empty();
}

std::vector<BlockActionType> BlockAction::Active() const {
  std::lock_guard lock(mu_);
  // The copy is made while the lock is held, so the caller can walk through it while other threads
  // change the set.
  return blockQueue_;
}

std::string SettingsProgramLogging::String() const {
  // Case matters here: "ALL" gives an empty string.
  if (value == "all" || value == "none" || value == "python" || value == "blockly") return value;
  return "";
}

std::string VideoConfig::String() const {
  // An unset key stays visibly empty, which helps to find a missing setting. A set one becomes
  // three asterisks whatever its length.
  auto mask = [](const std::string& s) { return s.empty() ? std::string() : std::string("***"); };
  return "{LivekitUrl:" + LivekitUrl + " AuthUrl:" + AuthUrl + " LivekitApiKey:" + mask(LivekitApiKey) +
         " LivekitApiSecret:" + mask(LivekitApiSecret) + "}";
}

bool IsKnownGamepadDeviceName(std::string_view name) {
  return std::find(KnownGamepadDeviceNames.begin(), KnownGamepadDeviceNames.end(), name) !=
         KnownGamepadDeviceNames.end();
}

std::vector<GamepadDeviceName> KnownGamepadDeviceNameList() {
  return {KnownGamepadDeviceNames.begin(), KnownGamepadDeviceNames.end()};
}

QrCodeGenerator DefaultQrCodeGenerator() {
  return [](const std::string& text, const std::source_location& caller) {
    // The caller's location is handed on explicitly; a default taken here would name this lambda
    // instead of the operation that asked for the code.
    return lmf_lib::helpers::GenerateQRCode({.Text = text, .ImageSize = 1000, .RecoveryLevel = 3}, caller);
  };
}

ServiceConnectorState& ServiceConnectorState::SetStatus(ServiceConnectorStatus s) {
  Status = s;
  return *this;
}

ServiceConnectorState& ServiceConnectorState::SetToken(std::string token) {
  Token = std::move(token);
  return *this;
}

ServiceConnectorState& ServiceConnectorState::BuildLink(std::string_view baseLink) {
  // Call this again after the token changes, since SetToken leaves the old link in place. Base
  // "base" and token "1234" give "base?pin=1234"; if either is empty, the old link is cleared
  // rather than kept.
  if (!baseLink.empty() && !Token.empty()) {
    Link = platform::GoSprintf("%s?pin=%s", baseLink, Token);
  } else {
    Link.clear();
  }
  return *this;
}

ServiceConnectorState& ServiceConnectorState::BuildQrCode(const QrCodeGenerator& generate) {
  if (Link.empty()) {
    QrCode.clear();
    return *this;
  }
  // The generator runs only for a non-empty link. The location passed is this method, so that is
  // the name a failure carries.
  auto code = generate(Link, std::source_location::current());
  if (!code) {
    Log(LogLevel::Error, "Ошибка создания qr-code для удаленного доступа", code.error());
    return *this;
  }
  QrCode = std::move(*code);
  return *this;
}

ServiceConnectorState& ServiceConnectorState::SetNewVersionDownloadLink(bool available, std::string link) {
  IsAvailableNewVersion = available;
  NewVersionDowloadLink = std::move(link);
  return *this;
}

ServiceConnectorState& ServiceConnectorState::SetDisconnectReasonMessage(std::string reason) {
  DisconnectReason = std::move(reason);
  return *this;
}

ServoDriveConfig& ServoOf(GTDeviceConfig& c, GTServo s) {
  switch (s) {
    case GTServo::ArrowA: return c.ArrowA;
    case GTServo::ArrowB: return c.ArrowB;
    case GTServo::BaseSD: return c.BaseSD;
    case GTServo::Claw: return c.Claw;
    case GTServo::ClawRotate: return c.ClawRotate;
    case GTServo::ClawUpDown: return c.ClawUpDown;
  }
  // Reached only with a value outside the enumeration, such as a cast integer; a reference has to
  // name some servo. A new enumerator needs its own case, or it would silently act on ArrowA.
  return c.ArrowA;
}

const ServoDriveConfig& ServoOf(const GTDeviceConfig& c, GTServo s) {
  // Dropping const lets one switch serve both overloads. Nothing is written through the cast, and
  // the result is const again.
  return ServoOf(const_cast<GTDeviceConfig&>(c), s);
}

// These words are the last part of the settings file's section names, as in
// "GTDeviceConfig.ArrowA", so changing one would break the match with existing files.
std::string_view ServoSectionName(GTServo s) {
  switch (s) {
    case GTServo::ArrowA: return "ArrowA";
    case GTServo::ArrowB: return "ArrowB";
    case GTServo::BaseSD: return "BaseSD";
    case GTServo::Claw: return "Claw";
    case GTServo::ClawRotate: return "ClawRotate";
    case GTServo::ClawUpDown: return "ClawUpDown";
  }
  return "";
}

// ---- JSON ----

namespace {

using lmf_lib::helpers::json::ReadFields;
using lmf_lib::helpers::json::WriteFields;

// v is generic so that the same list serves a const record when writing and a mutable one when
// reading. The strings are the wire format: renaming one breaks clients, while a member can be
// renamed freely.
constexpr auto kSystemSettingsFields = [](auto& v, auto&& f) {
  f("servo_drive_speed", v.ServoDriveSpeed);
  f("gamepad_is_connected", v.GamepadIsConnected);
};

constexpr auto kUserSettingsFields = [](auto& v, auto&& f) {
  f("gui_theme", v.GuiTheme);
  f("gui_type", v.GuiType);
  f("servo_drive_constaint", v.ServoDriveConstaint);
  f("sound_effect", v.SoundEffect);
  f("program_execute_timeout", v.ProgramExecuteTimeout);
};

constexpr auto kFullSettingsFields = [](auto& v, auto&& f) {
  f("gui_theme", v.GuiTheme);
  f("gui_type", v.GuiType);
  f("servo_drive_constaint", v.ServoDriveConstaint);
  f("sound_effect", v.SoundEffect);
  f("servodrive_count", v.ServodriveCount);
  f("servo_model", v.ServoModel);
  f("program_execute_timeout", v.ProgramExecuteTimeout);
};

// These keys are capitalised, unlike those of the other records.
constexpr auto kGamepadButtonAliasesFields = [](auto& v, auto&& f) {
  f("Buttons", v.Buttons);
  f("Axes", v.Axes);
};

constexpr auto kGamePadConfigFields = [](auto& v, auto&& f) {
  f("autodetect", v.Autodetect);
  f("selected_device_name", v.SelectedDeviceName);
  f("device_names_list", v.DeviceNamesList);
  f("selected_alias", v.SelectedAlias);
  f("default", v.Default);
  f("aliases", v.Aliases);
};

// The status (an enumeration, on the wire its integer) is written before these.
constexpr auto kServiceConnectorStateFields = [](auto& v, auto&& f) {
  f("token", v.Token);
  f("link", v.Link);
  f("qrcode", v.QrCode);
  f("is_available_new_version", v.IsAvailableNewVersion);
  f("new_version_download_link", v.NewVersionDowloadLink);
  f("device_model", v.DeviceModel);
  f("disconnect_reason", v.DisconnectReason);
};

// IsCalibrate has no entry, so reading a servo from JSON leaves that flag as it was.
constexpr auto kServoDriveConfigFields = [](auto& v, auto&& f) {
  f("pin", v.Pin);
  f("name", v.DriverName);
  f("range", v.AcRange);
  f("min_angle", v.MinAngle);
  f("max_angle", v.MaxAngle);
  f("min_speed", v.MinSpeed);
  f("max_speed", v.MaxSpeed);
  f("min_step", v.MinStep);
  f("start_position", v.StartPosition);
  f("reversed", v.Reversed);
  f("calibrate_value", v.CalibrateValue);
};

}  // namespace

void to_json(Json& j, const SystemSettings& v) {
  j = Json::object();
  WriteFields(j, v, kSystemSettingsFields);
  j["block_action"] = Json::object();
}

// "block_action" is not in the field list, so whatever a body sends there is ignored and the
// record keeps its shared set of blocks.
void from_json(const Json& j, SystemSettings& v) { ReadFields(j, v, kSystemSettingsFields); }

void to_json(Json& j, const UserSettings& v) {
  j = Json::object();
  WriteFields(j, v, kUserSettingsFields);
}

void from_json(const Json& j, UserSettings& v) { ReadFields(j, v, kUserSettingsFields); }

void to_json(Json& j, const FullSettings& v) {
  j = Json::object();
  WriteFields(j, v, kFullSettingsFields);
}

void from_json(const Json& j, FullSettings& v) { ReadFields(j, v, kFullSettingsFields); }

void to_json(Json& j, const GamepadButtonAliases& v) {
  j = Json::object();
  WriteFields(j, v, kGamepadButtonAliasesFields);
}

void from_json(const Json& j, GamepadButtonAliases& v) { ReadFields(j, v, kGamepadButtonAliasesFields); }

void to_json(Json& j, const GamePadConfig& v) {
  j = Json::object();
  WriteFields(j, v, kGamePadConfigFields);
}

void from_json(const Json& j, GamePadConfig& v) { ReadFields(j, v, kGamePadConfigFields); }

void to_json(Json& j, const ServiceConnectorState& v) {
  j = Json::object();
  j["status"] = static_cast<int64_t>(v.Status);
  WriteFields(j, v, kServiceConnectorStateFields);
}

void from_json(const Json& j, ServiceConnectorState& v) {
  // The enumeration travels as an integer, so it passes through a local that starts from the
  // current status; a body without the key therefore leaves the status unchanged.
  int64_t status = static_cast<int64_t>(v.Status);
  Get(j, "status", status);
  v.Status = static_cast<ServiceConnectorStatus>(status);
  ReadFields(j, v, kServiceConnectorStateFields);
}

void to_json(Json& j, const ServoDriveConfig& v) {
  j = Json::object();
  WriteFields(j, v, kServoDriveConfigFields);
}

void from_json(const Json& j, ServoDriveConfig& v) { ReadFields(j, v, kServoDriveConfigFields); }

}  // namespace gripton_remote_control::app_context::context_types
