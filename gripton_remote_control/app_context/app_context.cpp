/*
 * Keeps the program's configuration in one set of records and controls how it is loaded, read and
 * changed. A load fills a private copy section by section and then puts it in place in one step,
 * so readers are not held up while files are read. Code that changes the settings file, or the
 * servo calibration that is written to it, takes the file mutex first and the object's lock
 * second; the reverse order in new code could deadlock. The private setters lock for themselves,
 * so whoever calls them must not already hold mu_.
 */
#include "gripton_remote_control/app_context/app_context.h"

#include <filesystem>
#include <limits>

#include "gripton_remote_control/app_context/config_reader.h"
#include "gripton_remote_control/app_context/context_types/log_hook.h"
#include "lmf_lib/helpers/executable_path.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::app_context {

namespace ct = context_types;
using lmf_lib::log::Errorf;
using platform::Error;

namespace {

// The settings file relative to the base directory.
const std::string kConfRelative = (std::filesystem::path("conf") / "conf.ini").string();

// Passes the cause beside the message, so the logged text stays fixed while the returned error has
// the cause formatted into it.
void LogError(std::string_view message, const Error& cause) { Log(LogLevel::Error, message, cause); }

}  // namespace

Environment DefaultEnvironment() {
  return Environment{
      .ExecutablePath = [](std::string_view name) { return lmf_lib::helpers::ExecutablePath(name); },
      .QrCode = ct::DefaultQrCodeGenerator(),
  };
}

// The block set must exist from the start because GetBlockAction dereferences it without a check.
// The video and log records are created here because load parses into them through the optional.
// The program settings stay empty until a load accepts them.
AppContext::AppContext(Environment env) : env_(std::move(env)) {
  r_.systemSettings.BlockAction = std::make_shared<ct::BlockAction>();
  r_.videoConfig.emplace();
  r_.logConfig.emplace();
}

// Initialisation of a function-local static is thread-safe, so concurrent first calls still share
// one object.
AppContext& GetContext() {
  // Never destroyed: threads may use it until the process ends.
  static AppContext* context = new AppContext();
  return *context;
}

// Starts from the current records, which is why a key absent from the file keeps its earlier
// value. The object's lock is taken only for the copy out and the copy in, not while load reads
// files. The result is stored whether or not load failed, and the error is returned afterwards.
Error AppContext::Init() {
  std::lock_guard init(initMu_);
  Records next;
  {
    std::shared_lock lock(mu_);
    next = r_;
  }
  Error err = load(next);
  std::unique_lock lock(mu_);
  // The shared block set is never replaced.
  next.systemSettings.BlockAction = r_.systemSettings.BlockAction;
  r_ = std::move(next);
  return err;
}

// Works through the steps in order on the caller's copy and returns at the first failure, so r
// then holds the new content of the steps before it.
Error AppContext::load(Records& r) {
  // 1. Base directory.
  auto [base, baseErr] = env_.ExecutablePath(kConfRelative);
  if (baseErr) {
    LogError("Ошибка получения директории с конфигурационным файлом при инициализации контекста приложения", baseErr);
    return Errorf("ошибка получения директории с конфигурационным файлом при инициализации контекста приложения: %v",
                  baseErr);
  }
  // 2. The reader.
  auto reader = ConfigReader::NewReader((std::filesystem::path(base) / "conf").string(), "conf.ini",
                                        *this);
  if (!reader) {
    LogError("Ошибка формирования ConfigReader при инициализации контекста приложения", reader.error());
    // The newline at the end is part of the returned text, and the tests compare it.
    return Errorf("ошибка формирования ConfigReader при инициализации контекста приложения: %v\n", reader.error());
  }
  // 3. [Settings]; a value kept from an earlier load is in file units again
  // while the section is read, so an absent key is not scaled twice.
  if (r.wsDeadlineScaled) {
    // Example: 5 s is held as 5000000000 ns and becomes 5000 here; step 15 multiplies it back to 5
    // s. Without this division a file lacking the key would have 5000000000 multiplied again.
    r.settings.WSDeadline /= 1000000;
    // Cleared together with the division. If a later step fails, the value is stored in file units
    // with the flag down, and the next load does not divide it again.
    r.wsDeadlineScaled = false;
  }
  if (auto e = reader->ParseSection("Settings", r.settings)) {
    LogError("Ошибка получения сетевых настроек приложения при инициализации контекста приложения", e);
    return Errorf(
        "ошибка получения сетевых настроек приложения из файла конфигурации при инициализации контекста приложения: %v",
        e);
  }
  // 4. [LogConfig].
  if (auto e = reader->ParseSection("LogConfig", *r.logConfig)) {
    LogError("Ошибка получения настройки логирования при инициализации контекста приложения", e);
    return Errorf("ошибка получения настройки логирования при инициализации контекста приложения: %v", e);
  }
  // 5. [SystemSettings].
  if (auto e = reader->ParseSection("SystemSettings", r.systemSettings)) {
    LogError("Ошибка получения системных настроек приложения при инициализации контекста приложения", e);
    return Errorf(
        "ошибка получения системных настроек приложения из файла конфигурации при инициализации контекста "
        "приложения: %v",
        e);
  }
  // 6. [ProgramExecuteSettings] into a new record.
  ct::ProgramExecuteSettings pes;
  // Parsed into a fresh record, so unlike the other sections an absent key does not inherit the
  // previous load's value. A parse failure returns before r is touched and leaves the previously
  // accepted settings in place.
  if (auto e = reader->ParseSection("ProgramExecuteSettings", pes)) {
    return Errorf(
        "ошибка получения пользовательских настроек интерпретатора при инициализации контекста приложения: %v", e);
  }
  // 7. Defaults.
  if (pes.ExecuteTimeout.count() == 0) pes.ExecuteTimeout = ct::DefaultTimeout;
  // Defaults are filled in before the check so that it sees the final values. Only a zero time-out
  // was replaced above; a negative one such as -5 goes on to the check, which reports it as
  // [ExecuteTimeout].
  if (pes.IsLoggingProgram.value.empty()) pes.IsLoggingProgram.value = "none";
  if (pes.LoggingProgramPath.empty()) pes.LoggingProgramPath = "log";
  // 8. The check.
  if (auto wrong = CheckProgramExecuteSettings(pes); !wrong.empty()) {
    // Refused values also drop the settings of an earlier load, so GetProgramExecuteSettings
    // returns an error and does not hand out old ones.
    r.programExecuteSettings.reset();
    return Errorf(
        "ошибка валидации настроек интерпретатора программ, неверно заполненные поля при инициализации контекста "
        "приложения: %v",
        wrong);
  }
  // 9.
  r.programExecuteSettings = pes;
  // Whether a gamepad is connected is a matter of the running program, so the flag starts at false
  // whatever was parsed or held before; SetGamepadIsConnected changes it later.
  r.systemSettings.GamepadIsConnected = false;
  // 10. [UserSettings].
  if (auto e = reader->ParseSection("UserSettings", r.userSettings)) {
    LogError("Ошибка получения пользовательских настроек приложения при инициализации контекста приложения", e);
    return Errorf(
        "ошибка получения пользовательских настроек приложения из файла конфигурации при инициализации контекста "
        "приложения: %v",
        e);
  }
  // 11. The arm.
  auto vexo = reader->ReadVexoConfig();
  if (!vexo) {
    LogError("Ошибка получения конфигурации гриптона при инициализации контекста приложения", vexo.error());
    return Errorf("ошибка получения конфигурации гриптона при инициализации контекста приложения: %v", vexo.error());
  }
  // Only the first device is kept; front() requires that a successful read returns a non-empty
  // list.
  r.vexoConfig = vexo->Griptons.front();
  // Fixed at load time: setServodriveCountAndModel changes the count in vexoConfig but not this
  // one, so the two can differ until the next load.
  r.constModel = r.vexoConfig.ServodriveCount;
  // 12. The gamepad; its record is taken even when reading fails.
  auto [gamepad, gamepadErr] = reader->GetGamepadAliases();
  // Moved before the error check, so the choice read from the settings file is kept even when the
  // alias file cannot be opened.
  r.gamePadConfig = std::move(gamepad);
  if (gamepadErr) {
    LogError("Ошибка получения настроек геймпада при инициализации контекста приложения", gamepadErr);
    return Errorf("ошибка получения настроек геймпада из файла конфигурации при инициализации контекста приложения: %v",
                  gamepadErr);
  }
  // 13. [ServiceConnectorSettings].
  if (auto e = reader->ParseSection("ServiceConnectorSettings", r.serviceConnectorSettings)) {
    LogError("Ошибка получения настроек для сервиса удаленного доступа при инициализации контекста приложения", e);
    return Errorf(
        "ошибка получения настроек для сервиса удаленного доступа из файла конфигурации при инициализации контекста "
        "приложения: %v",
        e);
  }
  // 14. [VideoConfig].
  if (auto e = reader->ParseSection("VideoConfig", *r.videoConfig)) {
    LogError("Ошибка получения настроек для видеотрансляции при инициализации контекста приложения", e);
    return Errorf(
        "ошибка получаения настроек для видеотрансляции из файла конфигурации при инициализации контекста приложения: "
        "%v",
        e);
  }
  // 15. Milliseconds to nanoseconds; a value that does not fit is refused.
  constexpr int64_t kScale = 1000000;
  // The type counts nanoseconds, but at this point the number is still the file's milliseconds: a
  // plain 5000 gives a count of 5000.
  const int64_t ms = r.settings.WSDeadline.count();
  // The limits are divided because the product itself could overflow. The upper limit is
  // 9223372036854, so 3h, read as a count of 10800000000000, is refused.
  if (ms > std::numeric_limits<int64_t>::max() / kScale || ms < std::numeric_limits<int64_t>::min() / kScale) {
    auto cause = Errorf("значение WSDeadline вне допустимого диапазона: %d", ms);
    LogError("Ошибка получения сетевых настроек приложения при инициализации контекста приложения", cause);
    return Errorf(
        "ошибка получения сетевых настроек приложения из файла конфигурации при инициализации контекста приложения: %v",
        cause);
  }
  r.settings.WSDeadline = std::chrono::nanoseconds(ms * kScale);
  // Must change together with the value: it tells the next load to divide before it parses.
  r.wsDeadlineScaled = true;
  // 16. The final check.
  if (auto e = validate(r)) {
    LogError("Ошибка валидации конфига при инициализации контекста приложения", e);
    return Errorf("ошибка валидации конфига при инициализации контекста приложения: %v", e);
  }
  // 17.
  r.serviceConnector = ct::ServiceConnectorState{};
  // The cloud state is reset only by a load that passed every step; a failed load keeps the
  // earlier one.
  return {};
}

// Checks three sections in a fixed order and stops at the first fault, so a file with a wrong
// DeviceType and a wrong ProgramExecuteTimeout reports only the first. The section name is added
// here and the outer text in load.
Error AppContext::validate(const Records& r) const {
  if (auto e = r.settings.Validate()) {
    LogError("ошибка валидации секции [Settings]", e);
    return Errorf("ошибка валидации секции [Settings]: %s", e);
  }
  if (auto e = r.userSettings.Validate()) {
    LogError("ошибка валидации секции [UserSettings]", e);
    return Errorf("ошибка валидации секции [UserSettings]: %s", e);
  }
  const auto connector = r.serviceConnectorSettings;
  if (auto e = connector.Validate()) {
    LogError("ошибка валидации секции [ServiceConnectorSettings]", e);
    return Errorf("ошибка валидации секции [ServiceConnectorSettings]: %s", e);
  }
  return {};
}

// ---- accessors ----

ct::Settings AppContext::GetSettings() const {
  std::shared_lock lock(mu_);
  return r_.settings;
}

ct::SystemSettings AppContext::GetSystemSettings() const {
  std::shared_lock lock(mu_);
  // The copy still shares its BlockAction pointer with this object, so blocks set through it are
  // seen everywhere.
  return r_.systemSettings;
}

ct::UserSettings AppContext::GetUserSettings() const {
  std::shared_lock lock(mu_);
  return r_.userSettings;
}

ct::GTDeviceConfig AppContext::GetDeviceConfig() const {
  std::shared_lock lock(mu_);
  return r_.vexoConfig;
}

ct::Degrees AppContext::GetConstModel() const {
  std::shared_lock lock(mu_);
  return r_.constModel;
}

ct::GamePadConfig AppContext::GetGamePadConfig() const {
  std::shared_lock lock(mu_);
  return r_.gamePadConfig;
}

ct::ServiceConnectorState AppContext::GetServiceConnectorState() const {
  std::shared_lock lock(mu_);
  return r_.serviceConnector;
}

lmf_lib::channel_client::service_connector::Config AppContext::GetServiceConnectorSettings() const {
  std::shared_lock lock(mu_);
  return r_.serviceConnectorSettings;
}

std::expected<ct::ProgramExecuteSettings, Error> AppContext::GetProgramExecuteSettings() const {
  std::shared_lock lock(mu_);
  // Empty before the first accepted load and again after a load whose values were refused.
  if (!r_.programExecuteSettings) {
    return std::unexpected(Error::New("ошибка получения настроек интепретатора программ"));
  }
  return *r_.programExecuteSettings;
}

std::expected<ct::VideoConfig, Error> AppContext::GetVideoConfig() const {
  std::shared_lock lock(mu_);
  if (!r_.videoConfig) return std::unexpected(Error::New("ошибка получения настроек видеотрансляции"));
  return *r_.videoConfig;
}

std::expected<ct::LoggerConfig, Error> AppContext::GetLogConfig() const {
  std::shared_lock lock(mu_);
  if (!r_.logConfig) return std::unexpected(Error::New("ошибка получения настроек logger"));
  return *r_.logConfig;
}

ct::BlockAction& AppContext::GetBlockAction() const {
  // Set once at construction and never replaced.
  return *r_.systemSettings.BlockAction;
}

// ---- writers ----

void AppContext::SetServiceConnectorState(std::string token, ct::ServiceConnectorStatus status,
                                          bool isAvailableNewVersion, std::string downloadLink,
                                          std::string disconnectReason) {
  // The QR code is made without the object's lock; the writers are serialised
  // so the state stays the one the last call built.
  std::lock_guard serial(connectorStateMu_);
  // Built on a local copy, so readers see the old state until the finished one is moved in.
  ct::ServiceConnectorState next;
  std::string baseLink;
  {
    // The state and the base link are read under one lock, so they belong to the same load.
    std::shared_lock lock(mu_);
    next = r_.serviceConnector;
    baseLink = r_.serviceConnectorSettings.ApplicationBaseLink;
  }
  // Status and token are set before the link and the QR code are built, so those steps work on the
  // new values and not on the ones copied from the old state.
  next.SetStatus(status).SetToken(std::move(token)).BuildLink(baseLink).BuildQrCode(env_.QrCode);
  next.SetNewVersionDownloadLink(isAvailableNewVersion, std::move(downloadLink))
      .SetDisconnectReasonMessage(std::move(disconnectReason));
  std::unique_lock lock(mu_);
  auto& s = r_.serviceConnector;
  // Assigned field by field: a field added to the state is stored only if it is also listed here.
  s.Status = next.Status;
  s.Token = std::move(next.Token);
  s.Link = std::move(next.Link);
  s.QrCode = std::move(next.QrCode);
  s.IsAvailableNewVersion = next.IsAvailableNewVersion;
  s.NewVersionDowloadLink = std::move(next.NewVersionDowloadLink);
  s.DisconnectReason = std::move(next.DisconnectReason);
}

Error AppContext::SetGamePadConfig(const ct::GamePadConfig& config) {
  auto [base, baseErr] = env_.ExecutablePath(kConfRelative);
  if (baseErr) {
    LogError("Ошибка получения директории с конфигурационным файлом при изменении конфигурации геймпада", baseErr);
    return Errorf("ошибка получения директории с конфигурационным файлом: %v", baseErr);
  }
  // Held from reading the file to saving it, so another writer's change cannot land in between and
  // be lost.
  std::lock_guard file(ConfigFileMutex());
  auto reader = ConfigReader::NewReader((std::filesystem::path(base) / "conf").string(), "conf.ini", *this);
  if (!reader) {
    LogError("Ошибка формирования ConfigReader при изменении конфигурации геймпада", reader.error());
    return Errorf("ошибка формирования ConfigReader при изменении конфигурации геймпада: %v", reader.error());
  }
  // The reader saves the file and then updates the records through setGamePadSelection, which
  // takes mu_ itself. Holding mu_ here would deadlock, since a shared_mutex is not recursive.
  if (auto e = reader->SetGamepadAliases(config)) {
    LogError("ошибка изменения конфигурационного  файла или контекста приложения", e);
    return Errorf("ошибка изменения конфигурационнного файла или контекста приложения: %v", e);
  }
  return {};
}

Error AppContext::UpdateDeviceConfig() {
  // Held from the snapshot to the end, so no calibration made meanwhile is
  // overwritten by this older snapshot.
  std::lock_guard file(ConfigFileMutex());
  ct::VexoConfig vexo;
  // The reader takes a list of devices, so the single one is wrapped. GetDeviceConfig takes and
  // releases mu_ inside the file mutex, which keeps the lock order.
  vexo.Griptons.push_back(GetDeviceConfig());
  auto [base, baseErr] = env_.ExecutablePath(kConfRelative);
  if (baseErr) {
    LogError("Ошибка получения директории с конфигурационным файлом при обновлении конфигурации гриптона", baseErr);
    return Errorf("ошибка получения директории с конфигурационным файлом при обновлении конфигурации гриптона: %v",
                  baseErr);
  }
  auto reader = ConfigReader::NewReader((std::filesystem::path(base) / "conf").string(), "conf.ini", *this);
  if (!reader) {
    LogError("Ошибка формирования ConfigReader при обновлении конфигурации гриптона", reader.error());
    return Errorf("ошибка формирования ConfigReader при обновлении конфигурации гриптона: %v", reader.error());
  }
  if (auto e = reader->UpdateVexoConfig(vexo)) {
    LogError("Ошибка обновления секции [GTDeviceConfig]", e);
    return Errorf("ошибка обновления секции [GTDeviceConfig]: %v", e);
  }
  return {};
}

// Lasts until an Init finds ServoDriveSpeed in the file and replaces it.
void AppContext::SetServoDriveSpeed(int64_t speed) {
  std::unique_lock lock(mu_);
  r_.systemSettings.ServoDriveSpeed = speed;
}

void AppContext::SetGamepadIsConnected(bool connected) {
  std::unique_lock lock(mu_);
  r_.systemSettings.GamepadIsConnected = connected;
}

// Waits for a running UpdateDeviceConfig through the file mutex; otherwise the snapshot being
// saved could be put back over the new value.
void AppContext::SetServoCalibrateValue(ct::GTServo servo, ct::Angle value) {
  std::lock_guard file(ConfigFileMutex());
  std::unique_lock lock(mu_);
  ct::ServoOf(r_.vexoConfig, servo).CalibrateValue = value;
}

// Takes the same two locks in the same order as SetServoCalibrateValue, for the same reason.
void AppContext::SetServoIsCalibrate(ct::GTServo servo, bool use) {
  std::lock_guard file(ConfigFileMutex());
  std::unique_lock lock(mu_);
  ct::ServoOf(r_.vexoConfig, servo).IsCalibrate = use;
}

void AppContext::setUserSettings(const ct::UserSettings& s) {
  std::unique_lock lock(mu_);
  r_.userSettings = s;
}

void AppContext::setDeviceConfig(const ct::GTDeviceConfig& c) {
  std::unique_lock lock(mu_);
  r_.vexoConfig = c;
}

// Leaves constModel alone, which keeps the count read by the last load.
void AppContext::setServodriveCountAndModel(ct::Degrees count, const std::string& model) {
  std::unique_lock lock(mu_);
  r_.vexoConfig.ServodriveCount = count;
  r_.vexoConfig.ServodriveModel = model;
}

// Changes the choice but not the alias map, which stays as the last load read it.
void AppContext::setGamePadSelection(bool autodetect, const ct::GamepadDeviceName& selected,
                                     const ct::GamepadDeviceName& def) {
  std::unique_lock lock(mu_);
  auto& g = r_.gamePadConfig;
  g.Autodetect = autodetect;
  g.SelectedDeviceName = selected;
  auto it = g.Aliases.find(selected);
  // A name without an entry gets empty aliases; keeping the old ones would apply the previous
  // gamepad's button numbers to the new device.
  g.SelectedAlias = it != g.Aliases.end() ? it->second : ct::GamepadButtonAliases{};
  g.Default = def;
}

}  // namespace gripton_remote_control::app_context
