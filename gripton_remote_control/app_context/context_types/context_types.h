// The configuration records of the main program: one per section of the
// settings file, the JSON bodies built from them, the action blocks that pause
// servo commands and demos, and the state of the cloud link.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "gripton_remote_control/app_context/context_types/units.h"
#include "lmf_lib/helpers/json/json.h"
#include "platform/error.h"

namespace gripton_remote_control::app_context::context_types {

using lmf_lib::helpers::json::Json;

// [Settings] DeviceType: "virtual" (no SDK calls) or "hardware".
using DeviceType = std::string;
inline constexpr std::string_view DeviceTypeVirtual = "virtual";
inline constexpr std::string_view DeviceTypeHardware = "hardware";

// Section [Settings].
struct Settings {
  std::string Port;
  std::string Host;  // read; unused
  int64_t LogDelay = 0;  // read; unused
  // Write deadline of the feedback sockets; milliseconds in the file.
  std::chrono::nanoseconds WSDeadline{0};
  context_types::DeviceType DeviceType;
  int64_t ServoDriveLimit = 0;
  // Web sessions that have not opened a socket yet, at most; "/session"
  // answers 503 beyond. 0 or less: the default.
  int64_t MaxPendingSessions = 32;
  // The web server's bounds; 0 (or a key the file lacks) gives the default
  // in parentheses. Open connections (256).
  int64_t MaxConnections = 0;
  // Seconds a request's header may take to arrive (10), and a kept-alive
  // connection may wait for its next request (60).
  int64_t ReadHeaderTimeout = 0;
  int64_t IdleTimeout = 0;
  // WebSockets served at once (4096, at most half the open-file limit); a
  // handshake beyond is answered 503.
  int64_t MaxWebSockets = 0;
  // Event streams ("/connection/check") open at once (64); they do not
  // count as connections, and one more is answered 503.
  int64_t MaxEventStreams = 0;
  // Host names, comma-separated, that the device answers to besides its
  // addresses, "localhost" and its own host name.
  std::string AllowedHosts;
  // Origins of other sites ("scheme://host[:port]", comma-separated) whose
  // pages may act like the device's own, with the cross-origin headers on
  // "/handle" and "/blockly/stop"; empty: none.
  std::string AllowedOrigins;
  // The address the web server listens on; empty: every interface.
  std::string ListenHost;

  platform::Error Validate() const;
  friend bool operator==(const Settings&, const Settings&) = default;
};

enum class BlockActionType : uint8_t {
  SERVICE_CONNECT = 0,   // the cloud service is connected
  HIGH_VOLTAGE = 1,      // an over-current emergency stop was sent
  DEMO_LAUNCHED = 2,     // a demo plays
  BLOCKLY_LAUNCHED = 3,  // declared; nothing sets it
};

// The set of active action blocks; while any is set servo commands are
// dropped and demos refuse to start. Safe for concurrent use.
class BlockAction {
 public:
  // Adds the value when absent, keeping ascending order.
  void EnableBlockAction(BlockActionType t);
  // Removes the value when present.
  void DisableBlockAction(BlockActionType t);
  // Adds the value only when no block at all is set, in one step with the
  // test, so two callers racing for an idle arm cannot both get it.
  bool TryEnableBlockAction(BlockActionType t);
  bool IsBlocked() const;
  // The active blocks in ascending order.
  std::vector<BlockActionType> Active() const;

 private:
  mutable std::mutex mu_;
  std::vector<BlockActionType> blockQueue_;
};

// Section [SystemSettings]; JSON body of "/update/system_settings".
struct SystemSettings {
  int64_t ServoDriveSpeed = 0;       // "servo_drive_speed"
  bool GamepadIsConnected = false;   // "gamepad_is_connected"
  // "block_action": one set shared by every copy; written as an empty object.
  std::shared_ptr<context_types::BlockAction> BlockAction;
};

// Section [UserSettings].
struct UserSettings {
  std::string GuiTheme;              // "gui_theme": six hexadecimal digits, no "#"
  std::string GuiType;               // "gui_type": "gamepad" or "default"
  int64_t ServoDriveConstaint = 0;   // "servo_drive_constaint"
  bool SoundEffect = false;          // "sound_effect"
  int64_t ProgramExecuteTimeout = 0; // "program_execute_timeout", seconds

  platform::Error Validate() const;
  friend bool operator==(const UserSettings&, const UserSettings&) = default;
};

// The number of servos of the arm.
using Degrees = int64_t;
inline constexpr Degrees FOUR = 4;  // ArrowA, ArrowB, BaseSD, Claw
inline constexpr Degrees FIVE = 5;  // adds ClawRotate
inline constexpr Degrees SIX = 6;   // adds ClawUpDown

// JSON body of "/update/settings" and the "user_settings" of feedback.
struct FullSettings {
  std::string GuiTheme;              // "gui_theme"
  std::string GuiType;               // "gui_type"
  int64_t ServoDriveConstaint = 0;   // "servo_drive_constaint"
  bool SoundEffect = false;          // "sound_effect"
  Degrees ServodriveCount = 0;       // "servodrive_count"
  std::string ServoModel;            // "servo_model"
  int64_t ProgramExecuteTimeout = 0; // "program_execute_timeout"

  friend bool operator==(const FullSettings&, const FullSettings&) = default;
};

// Which programs are logged: "all", "none", "python" or "blockly".
struct SettingsProgramLogging {
  std::string value;
  // The value when it is one of the four words, else "".
  std::string String() const;
  friend bool operator==(const SettingsProgramLogging&, const SettingsProgramLogging&) = default;
};

inline constexpr std::chrono::seconds DefaultTimeout{60};

// Section [ProgramExecuteSettings].
struct ProgramExecuteSettings {
  bool IsRunningPythonInContainer = false;
  std::chrono::nanoseconds ExecuteTimeout{0};
  SettingsProgramLogging IsLoggingProgram;
  std::string LoggingProgramPath;

  friend bool operator==(const ProgramExecuteSettings&, const ProgramExecuteSettings&) = default;
};

// Section [VideoConfig]. The API key and secret sign the media server's
// room-service calls: they are never logged or sent anywhere, so the record
// has no JSON form and its text form masks them.
struct VideoConfig {
  std::string LivekitUrl;
  std::string AuthUrl;
  std::string LivekitApiKey;
  std::string LivekitApiSecret;

  // For messages: the two addresses, the key and secret masked.
  std::string String() const;
  friend bool operator==(const VideoConfig&, const VideoConfig&) = default;
};

// Section [LogConfig].
struct LoggerConfig {
  bool IsDevelopment = false;
  int8_t BasicLevel = 0;  // -1 trace ... 5 panic
  std::string PathLog;
  std::string PrefixLog;

  friend bool operator==(const LoggerConfig&, const LoggerConfig&) = default;
};

// Gamepad names and control aliases (the record types of the gamepad input).
using GamepadDeviceName = std::string;
using GamepadButtonAlias = std::string;

// Button and axis numbers of the joystick device by alias.
struct GamepadButtonAliases {
  std::map<GamepadButtonAlias, int64_t> Buttons;  // "Buttons"
  std::map<GamepadButtonAlias, int64_t> Axes;     // "Axes"
  friend bool operator==(const GamepadButtonAliases&, const GamepadButtonAliases&) = default;
};

inline constexpr std::array<std::string_view, 3> KnownGamepadDeviceNames = {
    "Microsoft_X_Box_One_S_pad", "Usb_gamepad_default", "Sony_Interactive_Entertainment_Wireless_Controller"};
inline constexpr std::string_view DefaultGamepadDeviceName = "Usb_gamepad_default";
bool IsKnownGamepadDeviceName(std::string_view name);
std::vector<GamepadDeviceName> KnownGamepadDeviceNameList();

// Section [GamePadConfig] with the alias file.
struct GamePadConfig {
  bool Autodetect = false;                                // "autodetect"
  GamepadDeviceName SelectedDeviceName;                   // "selected_device_name"
  std::vector<GamepadDeviceName> DeviceNamesList;         // "device_names_list"
  GamepadButtonAliases SelectedAlias;                     // "selected_alias"
  GamepadDeviceName Default;                              // "default"
  std::map<GamepadDeviceName, GamepadButtonAliases> Aliases;  // "aliases"

  friend bool operator==(const GamePadConfig&, const GamePadConfig&) = default;
};

enum class ServiceConnectorStatus : int64_t { Error = -1, DISCONNECTED = 0, CONNECTED = 1 };

// Makes the QR code image (PNG in Base64) of a link. `caller` is the
// operation that asks for the code: a failure's text names it.
using QrCodeGenerator = std::function<std::expected<std::string, platform::Error>(
    const std::string& text, const std::source_location& caller)>;
// The program's encoder at 1000 pixels and the highest error correction.
QrCodeGenerator DefaultQrCodeGenerator();

// The cloud link's state as the web interface shows it.
struct ServiceConnectorState {
  ServiceConnectorStatus Status = ServiceConnectorStatus::DISCONNECTED;  // "status"
  std::string Token;                  // "token": the pin the service gave the device
  std::string Link;                   // "link"
  std::string QrCode;                 // "qrcode"
  bool IsAvailableNewVersion = false; // "is_available_new_version"
  std::string NewVersionDowloadLink;  // "new_version_download_link"
  std::string DeviceModel;            // "device_model": nothing sets it
  std::string DisconnectReason;       // "disconnect_reason"

  ServiceConnectorState& SetStatus(ServiceConnectorStatus s);
  ServiceConnectorState& SetToken(std::string token);
  // Link = base + "?pin=" + token when both are non-empty, else empty.
  ServiceConnectorState& BuildLink(std::string_view baseLink);
  // QrCode = the link's code; a failure is logged and keeps the old code; an
  // empty link clears it.
  ServiceConnectorState& BuildQrCode(const QrCodeGenerator& generate = DefaultQrCodeGenerator());
  ServiceConnectorState& SetNewVersionDownloadLink(bool available, std::string link);
  ServiceConnectorState& SetDisconnectReasonMessage(std::string reason);

  friend bool operator==(const ServiceConnectorState&, const ServiceConnectorState&) = default;
};

// [GTDeviceConfig.PWM].
struct PWMConfig {
  int64_t Address = 0;
  friend bool operator==(const PWMConfig&, const PWMConfig&) = default;
};

// One servo's section ([GTDeviceConfig.ArrowA] ...).
struct ServoDriveConfig {
  int64_t Pin = 0;               // "pin"
  std::string DriverName;        // "name"
  Angle AcRange = 0;             // "range"
  Angle MinAngle = 0;            // "min_angle"
  Angle MaxAngle = 0;            // "max_angle"
  AngularSpeed MinSpeed = 0;     // "min_speed"
  AngularSpeed MaxSpeed = 0;     // "max_speed"
  Angle MinStep = 0;             // "min_step"
  Angle StartPosition = 0;       // "start_position"
  bool Reversed = false;         // "reversed"
  Angle CalibrateValue = 0;      // "calibrate_value"
  bool IsCalibrate = false;      // not in JSON: whether CalibrateValue applies

  friend bool operator==(const ServoDriveConfig&, const ServoDriveConfig&) = default;
};

// [GTDeviceConfig.Led].
struct LEDConfig {
  std::string Name;
  int64_t RedPin = 0;
  int64_t GreenPin = 0;
  int64_t BluePin = 0;
  friend bool operator==(const LEDConfig&, const LEDConfig&) = default;
};

// [GTDeviceConfig.Sensor].
struct SensorConfig {
  int64_t Address = 0;
  float PossibleCurrent = 0;  // amperes
  int64_t TimerServodriveEmergencyShutdown = 0;  // seconds
  int64_t TimerNormalizeServodrive = 0;          // seconds
  friend bool operator==(const SensorConfig&, const SensorConfig&) = default;
};

// [GTDeviceConfig] and its sub-sections: the arm. All six servos exist
// whatever the count; the count decides which are used.
struct GTDeviceConfig {
  std::string Name;
  Degrees ServodriveCount = 0;
  std::string ServodriveModel;
  PWMConfig PWM;
  ServoDriveConfig ArrowA;
  ServoDriveConfig ArrowB;
  ServoDriveConfig BaseSD;
  ServoDriveConfig Claw;
  ServoDriveConfig ClawRotate;
  ServoDriveConfig ClawUpDown;
  LEDConfig Led;
  SensorConfig Sensor;

  friend bool operator==(const GTDeviceConfig&, const GTDeviceConfig&) = default;
};

// The servos of the arm, to name one in a setter.
enum class GTServo { ArrowA, ArrowB, BaseSD, Claw, ClawRotate, ClawUpDown };
ServoDriveConfig& ServoOf(GTDeviceConfig& c, GTServo s);
const ServoDriveConfig& ServoOf(const GTDeviceConfig& c, GTServo s);
// The sub-section name ("ArrowA" ...).
std::string_view ServoSectionName(GTServo s);

// The device configuration as it is read and rewritten (always one arm).
struct VexoConfig {
  std::vector<GTDeviceConfig> Griptons;
};

// JSON forms (keys as noted on the fields). Reading matches keys exactly or
// else case-insensitively; absent members keep their value.
void to_json(Json& j, const SystemSettings& v);
void from_json(const Json& j, SystemSettings& v);
void to_json(Json& j, const UserSettings& v);
void from_json(const Json& j, UserSettings& v);
void to_json(Json& j, const FullSettings& v);
void from_json(const Json& j, FullSettings& v);
void to_json(Json& j, const GamepadButtonAliases& v);
void from_json(const Json& j, GamepadButtonAliases& v);
void to_json(Json& j, const GamePadConfig& v);
void from_json(const Json& j, GamePadConfig& v);
void to_json(Json& j, const ServiceConnectorState& v);
void from_json(const Json& j, ServiceConnectorState& v);
void to_json(Json& j, const ServoDriveConfig& v);
void from_json(const Json& j, ServoDriveConfig& v);

}  // namespace gripton_remote_control::app_context::context_types
