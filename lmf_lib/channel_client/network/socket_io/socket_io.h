// The socket.io network adapter: builds the connection URL, dials, turns
// the "DATA" and "disconnection" events of the channel into dispatcher
// events, and sends envelopes as acknowledged "DATA" requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "lmf_lib/channel_client/message/message.h"
#include "lmf_lib/channel_client/socketio/client.h"
#include "platform/context.h"
#include "platform/error.h"

namespace lmf_lib::channel_client::network::socket_io {

using TypeSocketIO = std::string;
inline const TypeSocketIO CLIENT = "CLIENT";

inline constexpr const char* UNKNOWN_SENDER = "UNKNOWN_SENDER";

struct ConnectionConfig {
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
  socket_io::TypeSocketIO TypeSocketIO = CLIENT;
  // The channel of the open client; set once the client exists.
  std::shared_ptr<socketio::Channel> ClientChannel;
  std::chrono::milliseconds AcknowledgeTimeout = std::chrono::seconds(3);
};

// ws[s]://host:port/socket.io/ with the device's query; query values are
// percent-encoded (letters, digits and "-._~" stay as they are).
std::string BuildURL(const ConnectionConfig& cfg);

// "разрыв соединения: <reasons>\n", or empty for no reason (closed by the
// device, or a null argument).
std::string DisconnectionReason(const helpers::json::Json& arg);

class Network {
 public:
  virtual ~Network() = default;
  virtual void CloseConnection() = 0;
  virtual std::string GetChannelIdentifier() = 0;
  // The reply envelope, or "ClientStrategy::send() err:%s".
  virtual std::expected<message::Message, platform::Error> Send(const platform::Context& ctx,
                                                                const message::Message& msg) = 0;
  // False once the channel has ended.
  virtual bool IsAlive() = 0;
};

class ClientStrategy {
 public:
  ClientStrategy(socketio::Client* client, const ConnectionConfig* cfg) : client_(client), cfg_(cfg) {}
  void close();
  std::expected<message::Message, platform::Error> send(const platform::Context& ctx, const message::Message& msg);

 private:
  socketio::Client* client_;
  const ConnectionConfig* cfg_;
};

class GoSocketIO final : public Network {
 public:
  GoSocketIO(std::unique_ptr<socketio::Client> client, ConnectionConfig cfg,
             std::shared_ptr<const message::MessageValidator> validator);
  void CloseConnection() override;
  std::string GetChannelIdentifier() override;
  std::expected<message::Message, platform::Error> Send(const platform::Context& ctx,
                                                        const message::Message& msg) override;
  bool IsAlive() override { return client_->IsAlive(); }

 private:
  std::unique_ptr<socketio::Client> client_;
  ConnectionConfig cfg_;
  ClientStrategy strategy_;
  std::shared_ptr<const message::MessageValidator> validator_;
};

// Dials and registers the handlers.
std::expected<std::unique_ptr<Network>, platform::Error> OpenConnection(
    ConnectionConfig cfg, std::shared_ptr<const message::MessageValidator> validator);

}  // namespace lmf_lib::channel_client::network::socket_io
