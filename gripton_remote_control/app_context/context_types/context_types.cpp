#include "gripton_remote_control/app_context/context_types/context_types.h"

#include <algorithm>

#include "gripton_remote_control/app_context/context_types/log_hook.h"
#include "lmf_lib/helpers/qr_code.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::app_context::context_types {

using lmf_lib::helpers::json::Get;
using lmf_lib::log::Errorf;

platform::Error Settings::Validate() const {
  if (DeviceType != DeviceTypeVirtual && DeviceType != DeviceTypeHardware) {
    return Errorf("ошибка валидации параметра DeviceType: '%s'. Допустимые значения: virtual, hardware", DeviceType);
  }
  return {};
}

platform::Error UserSettings::Validate() const {
  if (ProgramExecuteTimeout <= 0) return platform::Error::New("поле ProgramExecuteTimeout невалидно");
  return {};
}

void BlockAction::EnableBlockAction(BlockActionType t) {
  std::lock_guard lock(mu_);
  auto it = std::lower_bound(blockQueue_.begin(), blockQueue_.end(), t);
  if (it == blockQueue_.end() || *it != t) blockQueue_.insert(it, t);
}

void BlockAction::DisableBlockAction(BlockActionType t) {
  std::lock_guard lock(mu_);
  auto it = std::lower_bound(blockQueue_.begin(), blockQueue_.end(), t);
  if (it != blockQueue_.end() && *it == t) blockQueue_.erase(it);
}

bool BlockAction::IsBlocked() const {
  std::lock_guard lock(mu_);
  return !blockQueue_.empty();
}

std::vector<BlockActionType> BlockAction::Active() const {
  std::lock_guard lock(mu_);
  return blockQueue_;
}

std::string SettingsProgramLogging::String() const {
  if (value == "all" || value == "none" || value == "python" || value == "blockly") return value;
  return "";
}

std::string VideoConfig::String() const {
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
  return [](const std::string& text) {
    return lmf_lib::helpers::GenerateQRCode({.Text = text, .ImageSize = 1000, .RecoveryLevel = 3});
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
  auto code = generate(Link);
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
  return c.ArrowA;
}

const ServoDriveConfig& ServoOf(const GTDeviceConfig& c, GTServo s) {
  return ServoOf(const_cast<GTDeviceConfig&>(c), s);
}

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

void to_json(Json& j, const SystemSettings& v) {
  j = Json::object();
  j["servo_drive_speed"] = v.ServoDriveSpeed;
  j["gamepad_is_connected"] = v.GamepadIsConnected;
  j["block_action"] = Json::object();
}

void from_json(const Json& j, SystemSettings& v) {
  Get(j, "servo_drive_speed", v.ServoDriveSpeed);
  Get(j, "gamepad_is_connected", v.GamepadIsConnected);
}

void to_json(Json& j, const UserSettings& v) {
  j = Json::object();
  j["gui_theme"] = v.GuiTheme;
  j["gui_type"] = v.GuiType;
  j["servo_drive_constaint"] = v.ServoDriveConstaint;
  j["sound_effect"] = v.SoundEffect;
  j["program_execute_timeout"] = v.ProgramExecuteTimeout;
}

void from_json(const Json& j, UserSettings& v) {
  Get(j, "gui_theme", v.GuiTheme);
  Get(j, "gui_type", v.GuiType);
  Get(j, "servo_drive_constaint", v.ServoDriveConstaint);
  Get(j, "sound_effect", v.SoundEffect);
  Get(j, "program_execute_timeout", v.ProgramExecuteTimeout);
}

void to_json(Json& j, const FullSettings& v) {
  j = Json::object();
  j["gui_theme"] = v.GuiTheme;
  j["gui_type"] = v.GuiType;
  j["servo_drive_constaint"] = v.ServoDriveConstaint;
  j["sound_effect"] = v.SoundEffect;
  j["servodrive_count"] = v.ServodriveCount;
  j["servo_model"] = v.ServoModel;
  j["program_execute_timeout"] = v.ProgramExecuteTimeout;
}

void from_json(const Json& j, FullSettings& v) {
  Get(j, "gui_theme", v.GuiTheme);
  Get(j, "gui_type", v.GuiType);
  Get(j, "servo_drive_constaint", v.ServoDriveConstaint);
  Get(j, "sound_effect", v.SoundEffect);
  Get(j, "servodrive_count", v.ServodriveCount);
  Get(j, "servo_model", v.ServoModel);
  Get(j, "program_execute_timeout", v.ProgramExecuteTimeout);
}

void to_json(Json& j, const GamepadButtonAliases& v) {
  j = Json::object();
  j["Buttons"] = v.Buttons;
  j["Axes"] = v.Axes;
}

void from_json(const Json& j, GamepadButtonAliases& v) {
  Get(j, "Buttons", v.Buttons);
  Get(j, "Axes", v.Axes);
}

void to_json(Json& j, const GamePadConfig& v) {
  j = Json::object();
  j["autodetect"] = v.Autodetect;
  j["selected_device_name"] = v.SelectedDeviceName;
  j["device_names_list"] = v.DeviceNamesList;
  j["selected_alias"] = v.SelectedAlias;
  j["default"] = v.Default;
  j["aliases"] = v.Aliases;
}

void from_json(const Json& j, GamePadConfig& v) {
  Get(j, "autodetect", v.Autodetect);
  Get(j, "selected_device_name", v.SelectedDeviceName);
  Get(j, "device_names_list", v.DeviceNamesList);
  Get(j, "selected_alias", v.SelectedAlias);
  Get(j, "default", v.Default);
  Get(j, "aliases", v.Aliases);
}

void to_json(Json& j, const ServiceConnectorState& v) {
  j = Json::object();
  j["status"] = static_cast<int64_t>(v.Status);
  j["token"] = v.Token;
  j["link"] = v.Link;
  j["qrcode"] = v.QrCode;
  j["is_available_new_version"] = v.IsAvailableNewVersion;
  j["new_version_download_link"] = v.NewVersionDowloadLink;
  j["device_model"] = v.DeviceModel;
  j["disconnect_reason"] = v.DisconnectReason;
}

void from_json(const Json& j, ServiceConnectorState& v) {
  int64_t status = static_cast<int64_t>(v.Status);
  Get(j, "status", status);
  v.Status = static_cast<ServiceConnectorStatus>(status);
  Get(j, "token", v.Token);
  Get(j, "link", v.Link);
  Get(j, "qrcode", v.QrCode);
  Get(j, "is_available_new_version", v.IsAvailableNewVersion);
  Get(j, "new_version_download_link", v.NewVersionDowloadLink);
  Get(j, "device_model", v.DeviceModel);
  Get(j, "disconnect_reason", v.DisconnectReason);
}

void to_json(Json& j, const ServoDriveConfig& v) {
  j = Json::object();
  j["pin"] = v.Pin;
  j["name"] = v.DriverName;
  j["range"] = v.AcRange;
  j["min_angle"] = v.MinAngle;
  j["max_angle"] = v.MaxAngle;
  j["min_speed"] = v.MinSpeed;
  j["max_speed"] = v.MaxSpeed;
  j["min_step"] = v.MinStep;
  j["start_position"] = v.StartPosition;
  j["reversed"] = v.Reversed;
  j["calibrate_value"] = v.CalibrateValue;
}

void from_json(const Json& j, ServoDriveConfig& v) {
  Get(j, "pin", v.Pin);
  Get(j, "name", v.DriverName);
  Get(j, "range", v.AcRange);
  Get(j, "min_angle", v.MinAngle);
  Get(j, "max_angle", v.MaxAngle);
  Get(j, "min_speed", v.MinSpeed);
  Get(j, "max_speed", v.MaxSpeed);
  Get(j, "min_step", v.MinStep);
  Get(j, "start_position", v.StartPosition);
  Get(j, "reversed", v.Reversed);
  Get(j, "calibrate_value", v.CalibrateValue);
}

}  // namespace gripton_remote_control::app_context::context_types
