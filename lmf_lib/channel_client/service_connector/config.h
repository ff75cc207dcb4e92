// The service connector's configuration: the section [ServiceConnectorSettings]
// of the settings file, with the check the application runs at start-up.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace lmf_lib::channel_client::service_connector {

// Kind of device; the only value is GRIPTON_DEVICE.
using DeviceType = std::string;
// Transport of the link; the only value is SOCKET_IO.
using NetworkProtocol = std::string;

inline constexpr std::string_view GRIPTON_DEVICE = "GRIPTON_DEVICE";
inline constexpr std::string_view SOCKET_IO = "SOCKET_IO";

struct Config {
  std::string Host;
  std::string Port;
  service_connector::DeviceType DeviceType;
  service_connector::NetworkProtocol NetworkProtocol;
  bool Secure = false;
  std::string ApplicationBaseLink;
  std::string SoftwareVersion;
  std::string ProtocolVersion;
  // Mode states: -1 unavailable, 0 disabled, 1 enabled.
  int8_t ProgrammingMode = 0;
  int8_t VideoTranslationMode = 0;
  int8_t RemoteDesktopMode = 0;
  int8_t RealtimeControlMode = 0;
  std::string DeviceModel;

  // The first failed rule, in the order port, host, network protocol, device
  // type, software version. The Port and Host texts start with the name of
  // the operation that asked for the check (`caller`).
  platform::Error Validate(const std::source_location& caller = std::source_location::current()) const;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace lmf_lib::channel_client::service_connector
