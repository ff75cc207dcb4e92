// The field tables that map the settings file's sections onto the records.
#pragma once

#include <span>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/app_context/ini/fields.h"
#include "lmf_lib/channel_client/service_connector/config.h"

namespace gripton_remote_control::app_context::ini {

// Ties each settings record to a constant list of its fields, so that code reading or rewriting a
// section can walk a record without knowing its members. FieldsOf is overloaded on the pointer
// type alone: the argument is never read, so a null pointer of the right type is enough to pick a
// table. The result is a view of static storage, with nothing to set up first. The codec carries
// the program logging choice to and from text; as an explicit specialization it must be declared
// before anything that would instantiate ValueCodec for that type.
template <>
struct ValueCodec<context_types::SettingsProgramLogging> {
  // Accepts any text, the empty one included, and never returns nullopt, so an unknown word is
  // kept rather than refused. The copy into a string frees the record from the lifetime of the
  // text behind `t`.
  static std::optional<context_types::SettingsProgramLogging> Parse(std::string_view t) {
    return context_types::SettingsProgramLogging{std::string(t)};
  }
  // Gives back the stored text unchanged: "none" parsed and formatted again is still "none".
  static std::string Format(const context_types::SettingsProgramLogging& v) { return v.value; }
};

}  // namespace gripton_remote_control::app_context::ini

namespace gripton_remote_control::app_context {

namespace ct = context_types;
using ConnectorConfig = lmf_lib::channel_client::service_connector::Config;

// One overload per record read from a section; the table's order is the
// order in which a rewrite writes the keys.
inline std::span<const ini::Field<ct::Settings>> FieldsOf(const ct::Settings*) {
  // Must be static, because the returned span points into the array and an automatic one would be
  // gone after the return. MaxConnections, MaxWebSockets, MaxEventStreams, ReadHeaderTimeout and
  // IdleTimeout replace the HTTP server's defaults only when above zero.
  static constexpr ini::Field<ct::Settings> f[] = {
      GR_INI_FIELD(ct::Settings, Port),       GR_INI_FIELD(ct::Settings, Host),
      GR_INI_FIELD(ct::Settings, LogDelay),   GR_INI_FIELD(ct::Settings, WSDeadline),
      GR_INI_FIELD(ct::Settings, DeviceType), GR_INI_FIELD(ct::Settings, ServoDriveLimit),
      GR_INI_FIELD(ct::Settings, MaxPendingSessions),
      GR_INI_FIELD(ct::Settings, MaxConnections), GR_INI_FIELD(ct::Settings, ReadHeaderTimeout),
      GR_INI_FIELD(ct::Settings, IdleTimeout), GR_INI_FIELD(ct::Settings, MaxWebSockets),
      GR_INI_FIELD(ct::Settings, MaxEventStreams),
      GR_INI_FIELD(ct::Settings, AllowedHosts),
      GR_INI_FIELD(ct::Settings, AllowedOrigins),
      GR_INI_FIELD(ct::Settings, ListenHost),
  };
  return f;
}

// The test settings keep these keys under [LogConfig], so the section's name can't be worked out
// from the record's name.
inline std::span<const ini::Field<ct::LoggerConfig>> FieldsOf(const ct::LoggerConfig*) {
  static constexpr ini::Field<ct::LoggerConfig> f[] = {
      GR_INI_FIELD(ct::LoggerConfig, IsDevelopment), GR_INI_FIELD(ct::LoggerConfig, BasicLevel),
      GR_INI_FIELD(ct::LoggerConfig, PathLog), GR_INI_FIELD(ct::LoggerConfig, PrefixLog),
  };
  return f;
}

inline std::span<const ini::Field<ct::SystemSettings>> FieldsOf(const ct::SystemSettings*) {
  static constexpr ini::Field<ct::SystemSettings> f[] = {
      GR_INI_FIELD(ct::SystemSettings, ServoDriveSpeed),
      GR_INI_FIELD(ct::SystemSettings, GamepadIsConnected),
  };
  return f;
}

inline std::span<const ini::Field<ct::ProgramExecuteSettings>> FieldsOf(const ct::ProgramExecuteSettings*) {
  static constexpr ini::Field<ct::ProgramExecuteSettings> f[] = {
      GR_INI_FIELD(ct::ProgramExecuteSettings, IsRunningPythonInContainer),
      GR_INI_FIELD(ct::ProgramExecuteSettings, ExecuteTimeout),
      GR_INI_FIELD(ct::ProgramExecuteSettings, IsLoggingProgram),
      GR_INI_FIELD(ct::ProgramExecuteSettings, LoggingProgramPath),
  };
  return f;
}

inline std::span<const ini::Field<ct::UserSettings>> FieldsOf(const ct::UserSettings*) {
  // These names match the keys of [UserSettings] letter for letter, ServoDriveConstaint included;
  // changing one side alone would part the field from its key.
  static constexpr ini::Field<ct::UserSettings> f[] = {
      GR_INI_FIELD(ct::UserSettings, GuiTheme),
      GR_INI_FIELD(ct::UserSettings, GuiType),
      GR_INI_FIELD(ct::UserSettings, ServoDriveConstaint),
      GR_INI_FIELD(ct::UserSettings, SoundEffect),
      GR_INI_FIELD(ct::UserSettings, ProgramExecuteTimeout),
  };
  return f;
}

// [GTDeviceConfig] itself: only its plain fields; the parts have their own sections.
inline std::span<const ini::Field<ct::GTDeviceConfig>> FieldsOf(const ct::GTDeviceConfig*) {
  static constexpr ini::Field<ct::GTDeviceConfig> f[] = {
      GR_INI_FIELD(ct::GTDeviceConfig, Name),
      GR_INI_FIELD(ct::GTDeviceConfig, ServodriveCount),
      GR_INI_FIELD(ct::GTDeviceConfig, ServodriveModel),
  };
  return f;
}

inline std::span<const ini::Field<ct::PWMConfig>> FieldsOf(const ct::PWMConfig*) {
  // A single entry still comes back as a span, so callers need no special case. The test settings
  // write this address as 0x40, which is 64, and the sensor's in decimal as 65.
  static constexpr ini::Field<ct::PWMConfig> f[] = {GR_INI_FIELD(ct::PWMConfig, Address)};
  return f;
}

// One table serves the sections of six servos, ArrowA to ClawUpDown, so a key added here applies
// to all of them. The test settings fill in all twelve keys for ArrowA but only Pin and DriverName
// for the other five.
inline std::span<const ini::Field<ct::ServoDriveConfig>> FieldsOf(const ct::ServoDriveConfig*) {
  static constexpr ini::Field<ct::ServoDriveConfig> f[] = {
      GR_INI_FIELD(ct::ServoDriveConfig, Pin),           GR_INI_FIELD(ct::ServoDriveConfig, DriverName),
      GR_INI_FIELD(ct::ServoDriveConfig, AcRange),       GR_INI_FIELD(ct::ServoDriveConfig, MinAngle),
      GR_INI_FIELD(ct::ServoDriveConfig, MaxAngle),      GR_INI_FIELD(ct::ServoDriveConfig, MinSpeed),
      GR_INI_FIELD(ct::ServoDriveConfig, MaxSpeed),      GR_INI_FIELD(ct::ServoDriveConfig, MinStep),
      GR_INI_FIELD(ct::ServoDriveConfig, StartPosition), GR_INI_FIELD(ct::ServoDriveConfig, Reversed),
      GR_INI_FIELD(ct::ServoDriveConfig, CalibrateValue), GR_INI_FIELD(ct::ServoDriveConfig, IsCalibrate),
  };
  return f;
}

inline std::span<const ini::Field<ct::LEDConfig>> FieldsOf(const ct::LEDConfig*) {
  static constexpr ini::Field<ct::LEDConfig> f[] = {
      GR_INI_FIELD(ct::LEDConfig, Name), GR_INI_FIELD(ct::LEDConfig, RedPin),
      GR_INI_FIELD(ct::LEDConfig, GreenPin), GR_INI_FIELD(ct::LEDConfig, BluePin),
  };
  return f;
}

inline std::span<const ini::Field<ct::SensorConfig>> FieldsOf(const ct::SensorConfig*) {
  static constexpr ini::Field<ct::SensorConfig> f[] = {
      GR_INI_FIELD(ct::SensorConfig, Address),
      GR_INI_FIELD(ct::SensorConfig, PossibleCurrent),
      GR_INI_FIELD(ct::SensorConfig, TimerServodriveEmergencyShutdown),
      GR_INI_FIELD(ct::SensorConfig, TimerNormalizeServodrive),
  };
  return f;
}

inline std::span<const ini::Field<ct::GamePadConfig>> FieldsOf(const ct::GamePadConfig*) {
  static constexpr ini::Field<ct::GamePadConfig> f[] = {
      GR_INI_FIELD(ct::GamePadConfig, Autodetect),
      GR_INI_FIELD(ct::GamePadConfig, SelectedDeviceName),
      GR_INI_FIELD(ct::GamePadConfig, Default),
  };
  return f;
}

inline std::span<const ini::Field<ct::VideoConfig>> FieldsOf(const ct::VideoConfig*) {
  static constexpr ini::Field<ct::VideoConfig> f[] = {
      GR_INI_FIELD(ct::VideoConfig, LivekitUrl), GR_INI_FIELD(ct::VideoConfig, AuthUrl),
      GR_INI_FIELD(ct::VideoConfig, LivekitApiKey), GR_INI_FIELD(ct::VideoConfig, LivekitApiSecret),
  };
  return f;
}

inline std::span<const ini::Field<ConnectorConfig>> FieldsOf(const ConnectorConfig*) {
  static constexpr ini::Field<ConnectorConfig> f[] = {
      GR_INI_FIELD(ConnectorConfig, Host),
      GR_INI_FIELD(ConnectorConfig, Port),
      GR_INI_FIELD(ConnectorConfig, DeviceType),
      GR_INI_FIELD(ConnectorConfig, NetworkProtocol),
      GR_INI_FIELD(ConnectorConfig, Secure),
      GR_INI_FIELD(ConnectorConfig, ApplicationBaseLink),
      GR_INI_FIELD(ConnectorConfig, SoftwareVersion),
      GR_INI_FIELD(ConnectorConfig, ProtocolVersion),
      GR_INI_FIELD(ConnectorConfig, ProgrammingMode),
      GR_INI_FIELD(ConnectorConfig, VideoTranslationMode),
      GR_INI_FIELD(ConnectorConfig, RemoteDesktopMode),
      GR_INI_FIELD(ConnectorConfig, RealtimeControlMode),
      GR_INI_FIELD(ConnectorConfig, DeviceModel),
  };
  return f;
}

// Holds when the call compiles, whatever it returns. Keep it below the overloads: the records live
// in other namespaces, such as ConnectorConfig's in lmf_lib, so argument-dependent lookup does not
// search this one, and a template finds here only the overloads declared before it.
template <class R>
concept IniRecord = requires(const R* r) { FieldsOf(r); };

}  // namespace gripton_remote_control::app_context
