/*
 * Opens the network adapter from the link settings and turns each reply to a sent message into one
 * SendResult. New copies the settings, dials and hands the open adapter to a Connection, which
 * owns it from then on. The same validator is given to the adapter and kept for the
 * acknowledgements that Send checks.
 */
#include "lmf_lib/channel_client/transport/connection/connection.h"

#include "lmf_lib/helpers/monitoring/monitoring.h"
#include "lmf_lib/log/caller_name.h"
#include "lmf_lib/log/errors.h"

namespace lmf_lib::channel_client::transport::connection {

SendResult Connection::Send(const platform::Context& ctx, const message::Message& msg) {
  auto reply = net_->Send(ctx, msg);
  if (!reply) return SendResult{message::DeliveryStatus::Error, "", reply.error()};
  auto [ok, reason] = validator_->Validate(*reply);
  if (!ok) {
    // The validator's reason travels in Err and Text stays fixed, so an empty sender gives Err
    // "Sender cannot be negative".
    return SendResult{message::DeliveryStatus::Error, "Acknowledgement message is not valid", platform::Error::New(reason)};
  }
  // A valid reply without an acknowledgement part still counts as delivered.
  if (!reply->AcknowledgementMessage) return SendResult{};
  // Err is empty even when the service refused the message, so callers must look at Status too.
  return SendResult{reply->AcknowledgementMessage->Status, reply->AcknowledgementMessage->Text, nullptr};
}

std::expected<std::unique_ptr<Connection>, platform::Error> New(
    const Config& cfg, std::shared_ptr<const message::MessageValidator> validator) {
  network::socket_io::ConnectionConfig nc;
  nc.Secure = cfg.Secure;
  nc.Host = cfg.Host;
  nc.Port = cfg.Port;
  nc.TokenParam = cfg.TokenParam;
  nc.SoftwareVersion = cfg.SoftwareVersion;
  nc.ProtocolVersion = cfg.ProtocolVersion;
  nc.ProgrammingMode = cfg.ProgrammingMode;
  nc.VideoTranslationMode = cfg.VideoTranslationMode;
  nc.RemoteDesktopMode = cfg.RemoteDesktopMode;
  nc.RealtimeControlMode = cfg.RealtimeControlMode;
  nc.DeviceModel = cfg.DeviceModel;
  nc.TypeSocketIO = network::socket_io::CLIENT;
  // The validator is copied here because the Connection below still needs it; only that last use
  // may move it.
  auto net = network::socket_io::OpenConnection(std::move(nc), validator);
  if (!net) {
    auto err = log::Errorf("%s - Ошибка подключения к серверу: %v", log::CallerName(), net.error());
    helpers::monitoring::Error(err);
    return std::unexpected(err);
  }
  return std::make_unique<Connection>(cfg, std::move(*net), std::move(validator));
}

}  // namespace lmf_lib::channel_client::transport::connection
