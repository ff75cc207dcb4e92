// socket.io packets as they travel in WebSocket text messages: the kind in
// the first one or two characters, then an optional acknowledgement number,
// event name and JSON argument.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace lmf_lib::channel_client::socketio::protocol {

inline constexpr int MessageTypeOpen = 0;         // "0" + JSON object
inline constexpr int MessageTypeClose = 1;        // "1"
inline constexpr int MessageTypePing = 2;         // "2"
inline constexpr int MessageTypePong = 3;         // "3"
inline constexpr int MessageTypeEmpty = 4;        // "40"
inline constexpr int MessageTypeEmit = 5;         // "42" ["event",arg]
inline constexpr int MessageTypeAckRequest = 6;   // "42" n ["event",arg]
inline constexpr int MessageTypeAckResponse = 7;  // "43" n [arg]

const platform::Error& ErrorWrongMessageType();  // "Wrong message type"
const platform::Error& ErrorWrongPacket();       // "Wrong packet"

// One packet. AckId is meaningful for kinds 6 and 7 only, and 0 is a real
// number there (servers count their own requests from 0).
struct Message {
  int Type = 0;
  int64_t AckId = 0;
  std::string Method;
  std::string Args;
  std::string Source;  // the whole text as received (decoding only)

  friend bool operator==(const Message&, const Message&) = default;
};

std::expected<std::string, platform::Error> Encode(const Message& msg);
std::expected<Message, platform::Error> Decode(std::string_view text);

}  // namespace lmf_lib::channel_client::socketio::protocol
