/*
 * Turns a Message into the text of one packet and back. Encode picks the prefix by kind and
 * appends the number, the event name and the argument as the kind requires; Decode reads the
 * prefix first and leaves the rest to AckNumber and EventParts. The argument is carried as raw
 * JSON text in both directions and is not parsed or checked here. Functions that return a plain
 * platform::Error report success with an empty one.
 */
#include "lmf_lib/channel_client/socketio/protocol/protocol.h"

#include <charconv>

#include "lmf_lib/helpers/json/json.h"

namespace lmf_lib::channel_client::socketio::protocol {

const platform::Error& ErrorWrongMessageType() {
  static const platform::Error e = platform::Error::New("Wrong message type");
  return e;
}
const platform::Error& ErrorWrongPacket() {
  static const platform::Error e = platform::Error::New("Wrong packet");
  return e;
}

namespace {

// Events with and without a request share "42"; only the number after it tells them apart. An
// empty result marks an unknown kind, which Encode refuses.
std::string_view Prefix(int type) {
  switch (type) {
    case MessageTypeOpen: return "0";
    case MessageTypeClose: return "1";
    case MessageTypePing: return "2";
    case MessageTypePong: return "3";
    case MessageTypeEmpty: return "40";
    case MessageTypeEmit:
    case MessageTypeAckRequest: return "42";
    case MessageTypeAckResponse: return "43";
    default: return {};
  }
}

// Decimal with an optional sign, as the number conversion of the protocol's
// reference client accepts it; errors read like that conversion's.
std::expected<int64_t, platform::Error> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) {
    return std::unexpected(
        platform::Error::New("strconv.Atoi: parsing " + std::string(1, '"') + std::string(s) + "\": " + std::string(why)));
  };
  if (digits.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // On overflow from_chars still runs to the end of the digits, so that case is left to the checks
  // below. The loop comes before the range check, so a long number followed by a letter is a
  // syntax error, not a range error.
  if (end != digits.data() + digits.size() && ec != std::errc::result_out_of_range) return fail("invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  // The negative side reaches one further: 2^63 is allowed after a minus sign and 2^63 - 1
  // otherwise.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || v > limit) return fail("value out of range");
  // The negation is done unsigned, so the lowest value, with v = 2^63, does not overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// The acknowledgement number after the two-character prefix, and the rest
// from the first "[" on.
std::expected<std::pair<int64_t, std::string_view>, platform::Error> AckNumber(std::string_view text) {
  // The shortest text with both a number and a bracket has four characters, such as "430[".
  if (text.size() < 4) return std::unexpected(ErrorWrongPacket());
  const size_t bracket = text.find('[', 2);
  if (bracket == std::string_view::npos) return std::unexpected(ErrorWrongPacket());
  auto n = Atoi(text.substr(2, bracket - 2));
  if (!n) return std::unexpected(n.error());
  return std::pair{*n, text.substr(bracket)};
}

// The event name and argument of ["name",arg].
platform::Error EventParts(std::string_view rest, Message& msg) {
  size_t start = 0, end = 0, arg = 0;
  int quotes = 0;
  // For ["DATA",{}] the quotes at 1 and 6 give start 2 and end 6, and the comma at 7 gives arg 8,
  // so Args is the two characters "{}". The scan stops at that comma, so quotes and commas inside
  // the argument are not looked at.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '"') {
      if (quotes == 0) {
        start = i + 1;
      } else if (quotes == 1) {
        end = i;
        arg = i + 1;
      } else {
        return ErrorWrongPacket();
      }
      ++quotes;
    } else if (rest[i] == ',' && quotes >= 2) {
      arg = i + 1;
      break;
    }
  }
  // A name that is opened but not closed leaves end at 0, below start.
  if (end < start || arg >= rest.size()) return ErrorWrongPacket();
  msg.Method = std::string(rest.substr(start, end - start));
  // The last character is left out as the closing bracket. For ["ev"] arg is 5 and the size is 6,
  // which gives an empty Args.
  msg.Args = std::string(rest.substr(arg, rest.size() - 1 - arg));
  return {};
}

}  // namespace

std::expected<std::string, platform::Error> Encode(const Message& msg) {
  const std::string_view prefix = Prefix(msg.Type);
  if (prefix.empty()) return std::unexpected(ErrorWrongMessageType());
  std::string out(prefix);
  switch (msg.Type) {
    case MessageTypePing:
    case MessageTypePong:
    case MessageTypeEmpty: return out;
    case MessageTypeOpen:
    case MessageTypeClose: return out + msg.Args;
    case MessageTypeAckResponse:
      out += std::to_string(msg.AckId);
      out += "[" + msg.Args + "]";
      return out;
    default:
      if (msg.Type == MessageTypeAckRequest) out += std::to_string(msg.AckId);
      out += "[";
      // The name is quoted and escaped here, while Args goes in as it stands and must already be
      // JSON.
      helpers::json::AppendString(out, msg.Method);
      out += "," + msg.Args + "]";
      return out;
  }
}

std::expected<Message, platform::Error> Decode(std::string_view text) {
  Message msg;
  msg.Source = std::string(text);
  if (text.empty()) return std::unexpected(ErrorWrongMessageType());
  switch (text[0]) {
    case '0':
      msg.Type = MessageTypeOpen;
      msg.Args = std::string(text.substr(1));
      return msg;
    // Text after this prefix, as after "2", "3" and "40", stays in Source only: "3probe" is a
    // plain pong.
    case '1': msg.Type = MessageTypeClose; return msg;
    case '2': msg.Type = MessageTypePing; return msg;
    case '3': msg.Type = MessageTypePong; return msg;
    case '4': break;
    default: return std::unexpected(ErrorWrongMessageType());
  }
  if (text.size() < 2) return std::unexpected(ErrorWrongMessageType());
  switch (text[1]) {
    case '0': msg.Type = MessageTypeEmpty; return msg;
    case '2': msg.Type = MessageTypeAckRequest; break;
    case '3': msg.Type = MessageTypeAckResponse; break;
    default: return std::unexpected(ErrorWrongMessageType());
  }
  auto ack = AckNumber(text);
  std::string_view rest;
  if (msg.Type == MessageTypeAckResponse) {
    // A response is useless without its number, so the parse error is returned; for an event the
    // same failure only means that no acknowledgement is wanted.
    if (!ack) return std::unexpected(ack.error());
    msg.AckId = ack->first;
    rest = ack->second;
    // Drops the first and last characters, the brackets: "437[{}]" gives "{}" and "430[]" gives an
    // empty Args.
    msg.Args = std::string(rest.substr(1, rest.size() - 2));
    return msg;
  }
  if (ack) {
    msg.AckId = ack->first;
    rest = ack->second;
  } else {
    msg.Type = MessageTypeEmit;
    rest = text.substr(2);
  }
  if (auto err = EventParts(rest, msg)) return std::unexpected(err);
  return msg;
}

}  // namespace lmf_lib::channel_client::socketio::protocol
