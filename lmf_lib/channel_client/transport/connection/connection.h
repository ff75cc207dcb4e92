// The connection layer of the cloud link: one socket.io network adapter and
// the check of the acknowledgements that come back.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "lmf_lib/channel_client/message/message.h"
#include "lmf_lib/channel_client/network/socket_io/socket_io.h"
#include "platform/context.h"
#include "platform/error.h"

namespace lmf_lib::channel_client::transport::connection {

using TypeConnection = std::string;
inline const TypeConnection CLIENT = "CLIENT";

struct Config {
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
  connection::TypeConnection TypeConnection = CLIENT;
};

// What the service answered to one envelope.
struct SendResult {
  message::DeliveryStatus Status = message::DeliveryStatus::Success;
  std::string Text;
  platform::Error Err;
};

class Connection {
 public:
  Connection(Config cfg, std::unique_ptr<network::socket_io::Network> net,
             std::shared_ptr<const message::MessageValidator> validator)
      : cfg_(std::move(cfg)), net_(std::move(net)), validator_(std::move(validator)) {}

  // Closes the channel; its end-of-link handling runs on this thread.
  void Close() { net_->CloseConnection(); }
  std::string GetChannelIdentifier() { return net_->GetChannelIdentifier(); }
  // Sends `msg` and waits (up to 3 s) for the acknowledgement.
  SendResult Send(const platform::Context& ctx, const message::Message& msg);
  bool IsAlive() { return net_->IsAlive(); }

 private:
  Config cfg_;
  std::unique_ptr<network::socket_io::Network> net_;
  std::shared_ptr<const message::MessageValidator> validator_;
};

// Dials; on failure "%s - Ошибка подключения к серверу: %v", also written on
// the plain error logger.
std::expected<std::unique_ptr<Connection>, platform::Error> New(
    const Config& cfg, std::shared_ptr<const message::MessageValidator> validator);

}  // namespace lmf_lib::channel_client::transport::connection
