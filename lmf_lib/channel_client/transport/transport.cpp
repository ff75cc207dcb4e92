/*
 * Builds one client around a freshly dialled connection and closes that connection when the client
 * is destroyed. Init copies the settings one layer down, dials, and returns either the owning
 * client or an error that wraps the lower one. Print supplies the settings for that error text
 * with the token masked.
 */
#include "lmf_lib/channel_client/transport/transport.h"

#include "lmf_lib/helpers/monitoring/monitoring.h"
#include "lmf_lib/log/caller_name.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"

namespace lmf_lib::channel_client::transport {

namespace {

class Client final : public IClient {
 public:
  explicit Client(std::unique_ptr<connection::Connection> conn) : conn_(std::move(conn)) {}
  // Destroy leaves conn_ in place, so Destroy followed by destruction calls Close twice on one
  // connection; the second call must not announce the end of the link again.
  ~Client() override { conn_->Close(); }
  platform::Error Destroy() override {
    conn_->Close();
    return {};
  }
  // The reference is valid only while this client lives.
  connection::Connection& Main() override { return *conn_; }

 private:
  std::unique_ptr<connection::Connection> conn_;
};

}  // namespace

std::string Print(const ClientConfig& c) {
  // An empty token prints as nothing and a set one as "***", so the text shows whether a token was
  // given but not its value.
  return platform::GoSprintf(
      "{Secure:%t Host:%s Port:%s TokenParam:%s SoftwareVersion:%s ProtocolVersion:%s ProgrammingMode:%d "
      "VideoTranslationMode:%d RemoteDesktopMode:%d RealtimeControlMode:%d DeviceModel:%s DefaultNetworkProtocol:%s}",
      c.Secure, c.Host, c.Port, c.TokenParam.empty() ? "" : "***", c.SoftwareVersion, c.ProtocolVersion,
      c.ProgrammingMode, c.VideoTranslationMode, c.RemoteDesktopMode, c.RealtimeControlMode, c.DeviceModel,
      c.DefaultNetworkProtocol);
}

std::expected<std::unique_ptr<IClient>, platform::Error> Init(
    const ClientConfig& cfg, std::shared_ptr<const message::MessageValidator> validator) {
  connection::Config cc;
  cc.Secure = cfg.Secure;
  cc.Host = cfg.Host;
  cc.Port = cfg.Port;
  cc.TokenParam = cfg.TokenParam;
  cc.SoftwareVersion = cfg.SoftwareVersion;
  cc.ProtocolVersion = cfg.ProtocolVersion;
  cc.ProgrammingMode = cfg.ProgrammingMode;
  cc.VideoTranslationMode = cfg.VideoTranslationMode;
  cc.RemoteDesktopMode = cfg.RemoteDesktopMode;
  cc.RealtimeControlMode = cfg.RealtimeControlMode;
  cc.DeviceModel = cfg.DeviceModel;
  cc.TypeConnection = connection::CLIENT;
  auto conn = connection::New(cc, std::move(validator));
  if (!conn) {
    // connection::New has already reported its own error, so one failed dial is reported twice,
    // the second time with the settings in front.
    auto err = log::Errorf("%s - Ошибка инициализации подключения с хостом[%s]: %v", log::CallerName(), Print(cfg),
                           conn.error());
    helpers::monitoring::Error(err);
    return std::unexpected(err);
  }
  helpers::monitoring::Info("Соединение с сервером успешно установлено");
  return std::make_unique<Client>(std::move(*conn));
}

}  // namespace lmf_lib::channel_client::transport
