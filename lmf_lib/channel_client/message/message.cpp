/*
 * Builds, checks, writes and reads the message envelope, which has a header and either a business
 * message or an acknowledgement. A builder fills one stored Message step by step, and Marshal
 * turns a Message into text. On the way in, Unmarshal parses the text and the from_json overloads
 * check the types of the members, throwing on a mismatch; Unmarshal turns that into an error
 * value. Validate is a separate step that checks which parts and fields are filled, so a message
 * can be readable and still be refused.
 */
#include "lmf_lib/channel_client/message/message.h"

#include <ctime>

#include <chrono>
#include <cstdio>

#include "platform/gofmt.h"

namespace lmf_lib::channel_client::message {

namespace hj = helpers::json;

// The four class errors are function-local statics, made on first use, so they are ready even for
// code that runs during static initialization. MakeErrorMessage recognises them by their text, so
// changing a text also changes what it matches.
const platform::Error& ErrTranslation() {
  static const platform::Error e = platform::Error::New("Translation error");
  return e;
}
const platform::Error& ErrRouting() {
  static const platform::Error e = platform::Error::New("Routing error");
  return e;
}
const platform::Error& ErrValidation() {
  static const platform::Error e = platform::Error::New("Validating error");
  return e;
}
const platform::Error& ErrInterpreter() {
  static const platform::Error e = platform::Error::New("Interpreter error");
  return e;
}

namespace {

// A member that must be text when present.
void GetText(const Json& j, std::string_view key, std::string& out) {
  const Json* m = hj::Find(j, key);
  // A missing or null member leaves out unchanged, so the caller's default survives.
  if (m == nullptr || m->is_null()) return;
  if (!m->is_string()) throw std::invalid_argument("member \"" + std::string(key) + "\" is not a string");
  out = m->get<std::string>();
}

// The start of the process, for the monotonic reading of "date_send".
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

}  // namespace

void to_json(Json& j, const Header& v) {
  j = Json::object();
  j["message_type"] = v.MessageType;
  j["sender"] = v.Sender;
  j["destination"] = v.Destination;
  j["date_send"] = v.DateSend;
}

void from_json(const Json& j, Header& v) {
  if (!j.is_object()) throw std::invalid_argument("header is not an object");
  GetText(j, "message_type", v.MessageType);
  GetText(j, "sender", v.Sender);
  if (const Json* d = hj::Find(j, "destination"); d != nullptr && !d->is_null()) {
    if (!d->is_array()) throw std::invalid_argument("member \"destination\" is not an array");
    // Collected in a local list first, so a bad entry throws before v.Destination is touched.
    std::vector<ChannelIdentifier> list;
    for (const auto& e : *d) {
      if (e.is_null()) {
        // A null entry keeps its place as an empty identifier: ["a", null] gives two destinations,
        // "a" and "".
        list.emplace_back();
        continue;
      }
      if (!e.is_string()) throw std::invalid_argument("member \"destination\" holds a value that is not a string");
      list.push_back(e.get<std::string>());
    }
    v.Destination = std::move(list);
  }
  GetText(j, "date_send", v.DateSend);
}

void to_json(Json& j, const BusinessMessage& v) {
  j = Json::object();
  j["group_message"] = v.GroupMessage;
  j["data_type"] = v.DataType;
  j["data"] = v.Data;
}

void from_json(const Json& j, BusinessMessage& v) {
  if (!j.is_object()) throw std::invalid_argument("business_message is not an object");
  GetText(j, "group_message", v.GroupMessage);
  GetText(j, "data_type", v.DataType);
  GetText(j, "data", v.Data);
}

void to_json(Json& j, const AcknowledgementMessage& v) {
  j = Json::object();
  j["status"] = static_cast<int64_t>(v.Status);
  j["text"] = v.Text;
}

void from_json(const Json& j, AcknowledgementMessage& v) {
  if (!j.is_object()) throw std::invalid_argument("acknowledgement_message is not an object");
  if (const Json* s = hj::Find(j, "status"); s != nullptr && !s->is_null()) {
    // Only an integer that fits int64 is a status; 1.5, "1" or 2^63 make the
    // envelope unreadable.
    if (s->is_number_unsigned()) {
      const auto u = s->get<uint64_t>();
      // Tested before the cast, because 9223372036854775808 is one more than int64 holds and would
      // otherwise end up as a negative status.
      if (u > static_cast<uint64_t>(INT64_MAX)) throw std::out_of_range("member \"status\" overflows int64");
      v.Status = static_cast<DeliveryStatus>(static_cast<int64_t>(u));
    } else if (s->is_number_integer()) {
      // Negative values such as -1 arrive here. The unsigned test has to come first, since
      // is_number_integer is also true for unsigned numbers and would bypass the range check.
      v.Status = static_cast<DeliveryStatus>(s->get<int64_t>());
    } else {
      throw std::invalid_argument("member \"status\" is not an integer");
    }
  }
  GetText(j, "text", v.Text);
}

void to_json(Json& j, const Message& v) {
  j = Json::object();
  j["header"] = v.Header;
  j["business_message"] = v.BusinessMessage;
  j["acknowledgement_message"] = v.AcknowledgementMessage;
}

void from_json(const Json& j, Message& v) {
  // A null envelope is not an error: v stays as it was, and Validate then refuses a message
  // without a header.
  if (j.is_null()) return;
  if (!j.is_object()) throw std::invalid_argument("envelope is not an object");
  auto part = [&j](std::string_view key, auto& out) {
    const Json* m = hj::Find(j, key);
    if (m == nullptr || m->is_null()) return;
    // Each part is read into a temporary and moved over only when complete, so a part that throws
    // never leaves a half-filled value in the envelope. The type is taken from the optional, so
    // one lambda serves all three parts.
    std::remove_cvref_t<decltype(*out)> tmp;
    from_json(*m, tmp);
    out = std::move(tmp);
  };
  part("header", v.Header);
  part("business_message", v.BusinessMessage);
  part("acknowledgement_message", v.AcknowledgementMessage);
}

std::expected<std::string, platform::Error> Marshal(const Message& m) {
  Json j;
  to_json(j, m);
  return hj::Dump(j);
}

std::expected<Message, platform::Error> Unmarshal(std::string_view text) {
  auto parsed = hj::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  Message m;
  // The readers report mismatches by throwing; the catch keeps exceptions away from the caller,
  // and the partly filled m is dropped.
  try {
    from_json(*parsed, m);
  } catch (const std::exception& e) {
    return std::unexpected(platform::Error::New(std::string("json: ") + e.what()));
  }
  return m;
}

// Gives the local wall-clock time, its zone offset and name, and the seconds since process start,
// as in "2024-03-01 09:05:07.12 +0100 CET m=+2.500000000".
std::string DateSendNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Taken from the steady clock, so changing the system time does not disturb this reading.
  const auto mono = std::chrono::steady_clock::now() - kProcessStart;
  tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  std::string out = platform::GoSprintf("%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                                        lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  if (ts.tv_nsec != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and, once the
    // trailing zeros are gone, ".005". A whole second gets no fraction at all.
    std::string frac = platform::GoSprintf("%09d", static_cast<int64_t>(ts.tv_nsec));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const long off = lt.tm_gmtoff;
  // The sign is split off so that hours and minutes are computed from a positive number: -12600
  // seconds gives 3 hours and 30 minutes, written "-0330".
  const long aoff = off < 0 ? -off : off;
  const std::string zone_offset =
      platform::GoSprintf("%c%02d%02d", off < 0 ? '-' : '+', static_cast<int>(aoff / 3600),
                          static_cast<int>((aoff % 3600) / 60));
  out += " " + zone_offset + " ";
  const char* abbr = lt.tm_zone;
  // A zone without a name (as some "Etc" zones) shows its offset again.
  out += (abbr != nullptr && abbr[0] != '\0' && abbr[0] != '+' && abbr[0] != '-') ? std::string(abbr) : zone_offset;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count();
  out += platform::GoSprintf(" m=+%d.%09d", static_cast<int64_t>(ns / 1000000000), static_cast<int64_t>(ns % 1000000000));
  return out;
}

// Sorts the error by searching its text, so a wrapped error still finds its class: "send: Routing
// error" becomes ROUTING_ERROR. The stored business message is replaced, while a header or
// acknowledgement set earlier stays. An empty error gives empty data and UNKNOWN_ERROR.
Message DefaultMessageBuilder::MakeErrorMessage(const platform::Error& err) {
  const std::string text = err ? err.Message() : std::string();
  struct Class {
    const platform::Error& (*err)();
    const DataType* type;
  };
  static const Class kClasses[] = {{ErrTranslation, &TRANSLATION_ERROR},
                                   {ErrRouting, &ROUTING_ERROR},
                                   {ErrValidation, &VALIDATION_ERROR},
                                   {ErrInterpreter, &INTERPRETER_ERROR}};
  DataType type = UNKNOWN_ERROR;
  for (const auto& c : kClasses) {
    if (text.find(c.err().Message()) != std::string::npos) {
      type = *c.type;
      // The first match wins, so the table order decides when a text contains several class texts.
      break;
    }
  }
  msg_.BusinessMessage = message::BusinessMessage{SERVICE_ERROR_GROUP, type, text};
  return msg_;
}

MessageBuilder& DefaultMessageBuilder::SetAcknowledgementMessage(DeliveryStatus status, std::string text) {
  // A business message set earlier is not cleared, and Validate refuses an envelope that holds
  // both.
  msg_.AcknowledgementMessage = message::AcknowledgementMessage{status, std::move(text)};
  return *this;
}

MessageBuilder& DefaultMessageBuilder::SetData(GroupMessage group, DataType dataType, std::string data) {
  msg_.BusinessMessage = message::BusinessMessage{std::move(group), std::move(dataType), std::move(data)};
  return *this;
}

// Replaces the whole header and stamps the date at this call, not when the message is sent.
MessageBuilder& DefaultMessageBuilder::SetHeader(MessageType messageType, ChannelIdentifier sender,
                                                 std::vector<ChannelIdentifier> destinations) {
  message::Header h;
  h.MessageType = std::move(messageType);
  h.Sender = std::move(sender);
  if (!destinations.empty()) h.Destination = std::move(destinations);
  h.DateSend = DateSendNow();
  msg_.Header = std::move(h);
  return *this;
}

std::unique_ptr<MessageBuilder> Builder() { return std::make_unique<DefaultMessageBuilder>(); }

// Returns the first failed rule with its text, or true with an empty text. The presence checks
// come first because the later lines dereference the optional parts.
std::pair<bool, std::string> DefaultValidator::Validate(const Message& m) const {
  if (!m.Header) return {false, "Header cannot be nil"};
  if (!m.BusinessMessage && !m.AcknowledgementMessage) {
    return {false, "BusinessMessage or AcknowledgementMessage cannot be nil"};
  }
  if (m.BusinessMessage && m.AcknowledgementMessage) {
    return {false, "BusinessMessage or AcknowledgementMessage cannot be initialized at the same time"};
  }
  const auto& h = *m.Header;
  if (h.DateSend.empty()) return {false, "DateSend cannot be empty"};
  if (!h.Destination || h.Destination->empty()) return {false, "Destination cannot be empty"};
  if (h.MessageType.empty()) return {false, "MessageType cannot be empty"};
  if (h.Sender.empty()) return {false, "Sender cannot be negative"};
  // Data may be empty, and an acknowledgement has no field checks of its own.
  if (m.BusinessMessage) {
    if (m.BusinessMessage->GroupMessage.empty()) return {false, "GroupMessage cannot be empty"};
    if (m.BusinessMessage->DataType.empty()) return {false, "DataType cannot be empty"};
  }
  return {true, ""};
}

}  // namespace lmf_lib::channel_client::message
