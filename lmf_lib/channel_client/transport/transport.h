// The transport client: what the service connector holds for one link.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "lmf_lib/channel_client/message/message.h"
#include "lmf_lib/channel_client/transport/connection/connection.h"
#include "platform/error.h"

namespace lmf_lib::channel_client::transport {

struct ClientConfig {
  bool Secure = false;
  std::string Host;
  std::string Port;
  std::string TokenParam;
  std::string SoftwareVersion;
  std::string ProtocolVersion;
  int8_t ProgrammingMode = 0;
  int8_t VideoTranslationMode = 0;
  int8_t RemoteDesktopMode = 0;
  int8_t RealtimeControlMode = 0;
  std::string DeviceModel;
  std::string DefaultNetworkProtocol = "SOCKET_IO";
};

// "{Secure:false Host:h Port:80 ...}"; a token is never printed.
std::string Print(const ClientConfig& cfg);

class IClient {
 public:
  virtual ~IClient() = default;
  // Closes the connection; the end-of-link handling runs before it returns.
  virtual platform::Error Destroy() = 0;
  virtual connection::Connection& Main() = 0;
};

// Dials at once. On failure "%s - Ошибка инициализации подключения с
// хостом[%+v]: %v", also written on the plain error logger.
std::expected<std::unique_ptr<IClient>, platform::Error> Init(
    const ClientConfig& cfg, std::shared_ptr<const message::MessageValidator> validator);

}  // namespace lmf_lib::channel_client::transport
