/*
 * Connects the envelope types to a socket.io client in both directions. OpenConnection turns the
 * configuration into a URL, dials, and registers the handlers from within the dial callback.
 * Incoming "DATA" envelopes are validated, fired at the dispatcher and answered with an
 * acknowledgement, while the end of a channel is turned into a business envelope and fired at the
 * same dispatcher. Outgoing envelopes go from GoSocketIO through ClientStrategy to the client, and
 * the reply text is read back as an envelope.
 */
#include "lmf_lib/channel_client/network/socket_io/socket_io.h"

#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/channel_client/event/event.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"

namespace lmf_lib::channel_client::network::socket_io {

namespace logger = gripton_remote_control::logger;
using helpers::json::Json;
using message::Message;

namespace {

// Works on bytes, not characters, so a letter of two UTF-8 bytes gives two escapes: "é" becomes
// %C3%A9. A space becomes %20, not "+".
std::string Escape(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be outside what std::isalnum accepts and
  // would give a negative index into hex.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half of the byte first, then the low half: '&' is 0x26 and gives "%26".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Strings come out bare, without quotes or escapes; other values come out as JSON text. A value
// that cannot be dumped prints as nothing.
std::string Printed(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return helpers::json::Dump(v).value_or("");
}

// The "DATA" handler: validate, hand to the dispatcher, acknowledge.
Message OnData(const message::MessageValidator& validator, socketio::Channel& ch, const Message& env) {
  auto [ok, reason] = validator.Validate(env);
  if (ok) {
    // A Success acknowledgement means that the envelope was valid and was passed on; no result of
    // handling the event goes into the reply.
    event::GetDispatcher().FireEvent(platform::Context(), event::Event{event::DATA, "", env});
    logger::Info().Str("channel_id", ch.Id()).Msg("Клиент из канала вызвал событие \"DATA\"");
    // Reading env.Header without a check relies on the validator refusing envelopes that have no
    // header, as DefaultValidator does. Any other validator passed in has to keep that rule.
    return message::Builder()
        ->SetHeader(message::MessageTypeAcknowledgement, env.Header->Sender, env.Header->Destination.value_or(std::vector<std::string>{}))
        .SetAcknowledgementMessage(message::DeliveryStatus::Success, "Ack")
        .Message();
  }
  // An envelope can fail because its header is missing or its sender is empty, so neither can be
  // assumed here. The fallback keeps the reply's sender and destination from being empty.
  std::string sender = env.Header && !env.Header->Sender.empty() ? env.Header->Sender : UNKNOWN_SENDER;
  logger::Error().Err(platform::Error::New(reason)).Str("channel_id", ch.Id()).Msg("Сообщение из канала не прошло валидацию");
  // The service gets a fixed text; the rule that failed is only written to the log.
  return message::Builder()
      ->SetHeader(message::MessageTypeAcknowledgement, sender, {sender})
      .SetAcknowledgementMessage(message::DeliveryStatus::Error, "Message is not valid")
      .Message();
}

void OnDisconnection(socketio::Channel& ch, const Json& arg) {
  // A copy of the id, used for both ends of the envelope and again in the log line after env has
  // been moved away.
  const std::string sid = ch.Id();
  Message env = message::Builder()
                    ->SetHeader(message::MessageTypeBusiness, sid, {sid})
                    .SetData(message::ROUTING_GROUP, message::DISCONNECTION_DETAILS, DisconnectionReason(arg))
                    .Message();
  event::GetDispatcher().FireEvent(platform::Context(), event::Event{event::DISCONNECT, "", std::move(env)});
  logger::Info().Str("channel_id", sid).Msg("Сервер закрыл соединение с каналом");
}

}  // namespace

// Parameters keep a fixed order and each ends in "&", so a non-empty query also ends in "&", as in
// "?token=t&".
std::string BuildURL(const ConnectionConfig& cfg) {
  std::string url = platform::GoSprintf(cfg.Secure ? "wss://%s:%s/socket.io/" : "ws://%s:%s/socket.io/", cfg.Host, cfg.Port);
  std::string q;
  // An empty value drops the whole parameter, key included.
  auto text = [&q](const char* key, const std::string& v) {
    if (!v.empty()) q += std::string(key) + "=" + Escape(v) + "&";
  };
  // Only -1, 0 and 1 are sent; 2, for example, leaves the parameter out, while 0 is still written.
  // std::to_string makes digits of the int8_t, which would be appended as a character if added
  // directly.
  auto mode = [&q](const char* key, int8_t v) {
    if (v >= -1 && v <= 1) q += std::string(key) + "=" + std::to_string(v) + "&";
  };
  text("token", cfg.TokenParam);
  text("protocolVersion", cfg.ProtocolVersion);
  text("softwareVersion", cfg.SoftwareVersion);
  mode("programmingMode", cfg.ProgrammingMode);
  mode("videoTranslationMode", cfg.VideoTranslationMode);
  mode("remoteDesktopMode", cfg.RemoteDesktopMode);
  mode("realtimeControlMode", cfg.RealtimeControlMode);
  text("deviceModel", cfg.DeviceModel);
  return q.empty() ? url : url + "?" + q;
}

// An array is printed in brackets with spaces between its elements, so ["a", 1] gives "[a 1]"; any
// other value is printed without brackets.
std::string DisconnectionReason(const Json& arg) {
  if (arg.is_null() || (arg.is_array() && arg.empty())) return "";
  std::string printed;
  if (arg.is_array()) {
    printed = "[";
    for (size_t i = 0; i < arg.size(); ++i) {
      if (i) printed += " ";
      printed += Printed(arg[i]);
    }
    printed += "]";
  } else {
    printed = Printed(arg);
  }
  return "разрыв соединения: " + printed + "\n";
}

void ClientStrategy::close() { client_->Close(); }

// A failed request and an unreadable reply both return an error with the same prefix. The reply is
// parsed but not validated, so an acknowledgement with an Error status is still returned as a
// value, and the caller has to look at its status.
std::expected<Message, platform::Error> ClientStrategy::send(const platform::Context&, const Message& msg) {
  auto reply = client_->Ack("DATA", msg, cfg_->AcknowledgeTimeout);
  if (!reply) return std::unexpected(log::Errorf("ClientStrategy::send() err:%s", reply.error()));
  auto env = message::Unmarshal(*reply);
  if (!env) return std::unexpected(log::Errorf("ClientStrategy::send() err:%s", env.error()));
  return std::move(*env);
}

// strategy_ keeps plain pointers to the client and to the member cfg_, so client_ and cfg_ must
// stay declared before it, and the object must not be moved once built. OpenConnection creates it
// on the heap and hands out only the owning pointer, which keeps the address fixed.
GoSocketIO::GoSocketIO(std::unique_ptr<socketio::Client> client, ConnectionConfig cfg,
                       std::shared_ptr<const message::MessageValidator> validator)
    : client_(std::move(client)), cfg_(std::move(cfg)), strategy_(client_.get(), &cfg_), validator_(std::move(validator)) {}

void GoSocketIO::CloseConnection() { strategy_.close(); }

std::string GoSocketIO::GetChannelIdentifier() { return client_->Id(); }

std::expected<Message, platform::Error> GoSocketIO::Send(const platform::Context& ctx, const Message& msg) {
  return strategy_.send(ctx, msg);
}

std::expected<std::unique_ptr<Network>, platform::Error> OpenConnection(
    ConnectionConfig cfg, std::shared_ptr<const message::MessageValidator> validator) {
  auto client = socketio::Client::Dial(BuildURL(cfg), socketio::transport::WebsocketTransport{},
                                       [&validator](socketio::Client& c) {
                                         // The outer lambda borrows the validator by reference,
                                         // which holds while Dial runs it. This handler takes its
                                         // own copy of the shared_ptr, so it does not depend on
                                         // the local one that is moved away below.
                                         c.On("DATA", [validator](socketio::Channel& ch, Message env) {
                                           return OnData(*validator, ch, env);
                                         });
                                         // Needs nothing but the channel it is given, so it can be
                                         // registered before the GoSocketIO object exists.
                                         c.On(socketio::OnDisconnection,
                                              [](socketio::Channel& ch, Json arg) { OnDisconnection(ch, arg); });
                                       });
  if (!client) return std::unexpected(client.error());
  // Has to come after a successful dial and before the next line, which moves both the client and
  // cfg away.
  cfg.ClientChannel = (*client)->channel();
  return std::make_unique<GoSocketIO>(std::move(*client), std::move(cfg), std::move(validator));
}

}  // namespace lmf_lib::channel_client::network::socket_io
