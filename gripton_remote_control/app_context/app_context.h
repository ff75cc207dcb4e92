// The process-wide configuration object of the main program: the settings
// file's records, the gamepad aliases and the cloud link's state.
//
// Safe for concurrent use: every accessor returns a copy taken under a shared
// lock, every change goes through a named writer under the exclusive lock,
// and the action blocks are one shared, self-locking set. Writers that also
// rewrite the settings file hold ConfigFileMutex (config_reader.h) as well.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "lmf_lib/channel_client/service_connector/config.h"
#include "platform/error.h"

namespace gripton_remote_control::app_context {

// How the configuration finds its files and makes QR codes; tests replace them.
struct Environment {
  // The directory holding a relative name: beside the executable, else the
  // working directory (with an error when neither holds it).
  std::function<std::pair<std::string, platform::Error>(std::string_view name)> ExecutablePath;
  context_types::QrCodeGenerator QrCode;
};
Environment DefaultEnvironment();

class ConfigReader;

class AppContext {
 public:
  explicit AppContext(Environment env = DefaultEnvironment());
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Loads "conf/conf.ini" and the gamepad alias file. A failure leaves the
  // records of the steps before it loaded and the others as they were.
  platform::Error Init();

  // ---- accessors (copies) ----
  context_types::Settings GetSettings() const;
  context_types::SystemSettings GetSystemSettings() const;
  context_types::UserSettings GetUserSettings() const;
  context_types::GTDeviceConfig GetDeviceConfig() const;
  // The servo count as the last Init read it.
  context_types::Degrees GetConstModel() const;
  context_types::GamePadConfig GetGamePadConfig() const;
  context_types::ServiceConnectorState GetServiceConnectorState() const;
  lmf_lib::channel_client::service_connector::Config GetServiceConnectorSettings() const;
  // "ошибка получения настроек интепретатора программ" until an Init accepted them.
  std::expected<context_types::ProgramExecuteSettings, platform::Error> GetProgramExecuteSettings() const;
  std::expected<context_types::VideoConfig, platform::Error> GetVideoConfig() const;
  std::expected<context_types::LoggerConfig, platform::Error> GetLogConfig() const;
  // The action blocks (the same set as GetSystemSettings().BlockAction).
  context_types::BlockAction& GetBlockAction() const;

  // ---- writers ----
  // Status and token, the link and QR code rebuilt from [ServiceConnectorSettings]
  // ApplicationBaseLink, the new-version data and the disconnect reason.
  void SetServiceConnectorState(std::string token, context_types::ServiceConnectorStatus status,
                                bool isAvailableNewVersion, std::string downloadLink, std::string disconnectReason);
  // Stores the gamepad choice in the settings file and here.
  platform::Error SetGamePadConfig(const context_types::GamePadConfig& config);
  // Writes the in-memory device configuration back to the settings file.
  platform::Error UpdateDeviceConfig();
  // [SystemSettings] ServoDriveSpeed, in memory only.
  void SetServoDriveSpeed(int64_t speed);
  void SetGamepadIsConnected(bool connected);
  // A servo's calibration (in memory; UpdateDeviceConfig writes it).
  void SetServoCalibrateValue(context_types::GTServo servo, context_types::Angle value);
  void SetServoIsCalibrate(context_types::GTServo servo, bool use);

  const Environment& env() const { return env_; }

 private:
  friend class ConfigReader;

  struct Records {
    context_types::Settings settings;
    context_types::SystemSettings systemSettings;
    context_types::UserSettings userSettings;
    context_types::GTDeviceConfig vexoConfig;
    context_types::Degrees constModel = 0;
    context_types::GamePadConfig gamePadConfig;
    context_types::ServiceConnectorState serviceConnector;
    lmf_lib::channel_client::service_connector::Config serviceConnectorSettings;
    std::optional<context_types::VideoConfig> videoConfig;
    std::optional<context_types::ProgramExecuteSettings> programExecuteSettings;
    std::optional<context_types::LoggerConfig> logConfig;
    // WSDeadline holds nanoseconds (the file's milliseconds scaled by Init).
    bool wsDeadlineScaled = false;
  };

  platform::Error load(Records& r);
  platform::Error validate(const Records& r) const;

  // Called by ConfigReader after a successful save.
  void setUserSettings(const context_types::UserSettings& s);
  void setDeviceConfig(const context_types::GTDeviceConfig& c);
  void setServodriveCountAndModel(context_types::Degrees count, const std::string& model);
  void setGamePadSelection(bool autodetect, const context_types::GamepadDeviceName& selected,
                           const context_types::GamepadDeviceName& def);

  const Environment env_;
  mutable std::shared_mutex mu_;
  std::mutex initMu_;            // one Init at a time
  std::mutex connectorStateMu_;  // one SetServiceConnectorState at a time
  Records r_;
};

// The one configuration object, created empty on first use.
AppContext& GetContext();

}  // namespace gripton_remote_control::app_context
