// The envelope exchanged with the cloud remote-control service, its builder
// and the check applied to envelopes the service sends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lmf_lib/helpers/json/json.h"
#include "platform/error.h"

namespace lmf_lib::channel_client::message {

using helpers::json::Json;

// Names one party of the link (the device's is its socket.io session id).
using ChannelIdentifier = std::string;
using MessageType = std::string;
using GroupMessage = std::string;
using DataType = std::string;

inline const MessageType MessageTypeBusiness = "business";
inline const MessageType MessageTypeAcknowledgement = "acknowledgement";

enum class DeliveryStatus : int64_t { Success = 0, Error = 1 };

// Groups and data types in use.
inline const GroupMessage ROUTING_GROUP = "ROUTING_GROUP";
inline const GroupMessage PROGRAMING_GROUP = "PROGRAMING_GROUP";
inline const GroupMessage VIDEO_GROUP = "VIDEO_GROUP";
inline const GroupMessage MODE_GROUP = "MODE_GROUP";
inline const GroupMessage SERVICE_ERROR_GROUP = "SERVICE_ERROR_GROUP";

inline const DataType CONNECTION_DETAILS = "CONNECTION_DETAILS";
inline const DataType DISCONNECTION_DETAILS = "DISCONNECTION_DETAILS";
inline const DataType VALIDATION_ERROR = "VALIDATION_ERROR";
inline const DataType PROTOCOL_VERSION_MISMATCH = "PROTOCOL_VERSION_MISMATCH";
inline const DataType PROGRAM = "PROGRAM";
inline const DataType PROGRAM_RESULT = "PROGRAM_RESULT";
inline const DataType QX_SDK_MODELS_LIST_REQUEST = "QX_SDK_MODELS_LIST_REQUEST";
inline const DataType MODEL_LIST_RESPONSE = "MODEL_LIST_RESPONSE";
inline const DataType CONNECTION_REQUEST = "CONNECTION_REQUEST";
inline const DataType CONNECTION_DENIED = "CONNECTION_DENIED";
inline const DataType PROGRAMMING_ENABLE = "PROGRAMMING_ENABLE";
inline const DataType PROGRAMMING_DISABLE = "PROGRAMMING_DISABLE";
inline const DataType VIDEO_STREAM_ENABLE = "VIDEO_STREAM_ENABLE";
inline const DataType VIDEO_STREAM_DISABLE = "VIDEO_STREAM_DISABLE";
inline const DataType REMOTE_DESKTOP_ENABLE = "REMOTE_DESKTOP_ENABLE";
inline const DataType REMOTE_DESKTOP_DISABLE = "REMOTE_DESKTOP_DISABLE";
inline const DataType VIDEO_STREAM_UPDATE = "VIDEO_STREAM_UPDATE";
inline const DataType REMOTE_DESKTOP_UPDATE = "REMOTE_DESKTOP_UPDATE";
inline const DataType CONNECTION_ACCEPTED = "CONNECTION_ACCEPTED";
inline const DataType PROGRAM_ERROR = "PROGRAM_ERROR";
inline const DataType TRANSLATION_ERROR = "TRANSLATION_ERROR";
inline const DataType ROUTING_ERROR = "ROUTING_ERROR";
inline const DataType INTERPRETER_ERROR = "INTERPRETER_ERROR";
inline const DataType UNKNOWN_ERROR = "UNKNOWN_ERROR";

// The four error values whose texts classify an error in MakeErrorMessage.
const platform::Error& ErrTranslation();  // "Translation error"
const platform::Error& ErrRouting();      // "Routing error"
const platform::Error& ErrValidation();   // "Validating error"
const platform::Error& ErrInterpreter();  // "Interpreter error"

struct Header {
  message::MessageType MessageType;
  ChannelIdentifier Sender;
  // Absent (written as null) when no destination was ever given.
  std::optional<std::vector<ChannelIdentifier>> Destination;
  std::string DateSend;

  friend bool operator==(const Header&, const Header&) = default;
};

struct BusinessMessage {
  message::GroupMessage GroupMessage;
  message::DataType DataType;
  std::string Data;

  friend bool operator==(const BusinessMessage&, const BusinessMessage&) = default;
};

struct AcknowledgementMessage {
  DeliveryStatus Status = DeliveryStatus::Success;
  std::string Text;

  friend bool operator==(const AcknowledgementMessage&, const AcknowledgementMessage&) = default;
};

// A valid envelope has a header and exactly one of the two other parts.
struct Message {
  std::optional<message::Header> Header;
  std::optional<message::BusinessMessage> BusinessMessage;
  std::optional<message::AcknowledgementMessage> AcknowledgementMessage;
  // Made inside the device (the end of a link), never read from or written to
  // the wire: the service cannot set it, whatever its header says.
  bool Local = false;

  friend bool operator==(const Message&, const Message&) = default;
};

void to_json(Json& j, const Header& v);
void from_json(const Json& j, Header& v);
void to_json(Json& j, const BusinessMessage& v);
void from_json(const Json& j, BusinessMessage& v);
void to_json(Json& j, const AcknowledgementMessage& v);
void from_json(const Json& j, AcknowledgementMessage& v);
void to_json(Json& j, const Message& v);
void from_json(const Json& j, Message& v);

// The envelope's JSON text.
std::expected<std::string, platform::Error> Marshal(const Message& m);
// Reads an envelope; JSON null gives an empty envelope. A "status" that is
// not an integer (or any member of the wrong type) makes it unreadable.
std::expected<Message, platform::Error> Unmarshal(std::string_view text);

// The local time now in the envelope's "date_send" form:
// "2006-01-02 15:04:05.123 +0300 MSK m=+12.345678901".
std::string DateSendNow();

class MessageBuilder {
 public:
  virtual ~MessageBuilder() = default;
  // Sets a business part in SERVICE_ERROR_GROUP with the error's text; the
  // data type comes from the text. Gives the envelope as built so far.
  virtual message::Message MakeErrorMessage(const platform::Error& err) = 0;
  virtual message::Message Message() = 0;
  virtual MessageBuilder& SetAcknowledgementMessage(DeliveryStatus status, std::string text) = 0;
  virtual MessageBuilder& SetData(GroupMessage group, DataType dataType, std::string data) = 0;
  // A new header dated now; no destinations leave "destination" null.
  virtual MessageBuilder& SetHeader(MessageType messageType, ChannelIdentifier sender,
                                    std::vector<ChannelIdentifier> destinations = {}) = 0;
};

class DefaultMessageBuilder final : public MessageBuilder {
 public:
  message::Message MakeErrorMessage(const platform::Error& err) override;
  message::Message Message() override { return msg_; }
  MessageBuilder& SetAcknowledgementMessage(DeliveryStatus status, std::string text) override;
  MessageBuilder& SetData(GroupMessage group, DataType dataType, std::string data) override;
  MessageBuilder& SetHeader(MessageType messageType, ChannelIdentifier sender,
                            std::vector<ChannelIdentifier> destinations = {}) override;

 private:
  message::Message msg_;
};

// A fresh builder holding an empty envelope.
std::unique_ptr<MessageBuilder> Builder();

class MessageValidator {
 public:
  virtual ~MessageValidator() = default;
  // (true, "") for a valid envelope, else (false, the first failed rule's text).
  virtual std::pair<bool, std::string> Validate(const Message& m) const = 0;
};

class DefaultValidator final : public MessageValidator {
 public:
  std::pair<bool, std::string> Validate(const Message& m) const override;
};

}  // namespace lmf_lib::channel_client::message
