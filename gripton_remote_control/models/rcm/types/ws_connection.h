// A session's WebSocket, as the workers that read and write it see it. The
// HTTP layer implements it over its WebSocket stream.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace gripton_remote_control::models::rcm::types {

class WSConnection {
 public:
  virtual ~WSConnection() = default;

  // The next data message, whatever its frame type; an error once the socket
  // fails or is closed.
  virtual std::expected<std::string, platform::Error> ReadMessage() = 0;
  // Writes `text` as one text frame, failing once `deadline` has passed.
  virtual platform::Error WriteText(std::string_view text, std::chrono::steady_clock::time_point deadline) = 0;
  // Starts writing `text` as one text frame and returns at once: `done` gets
  // the outcome later, on another thread (never before this returns). `text`
  // must stay valid until then; one such write at a time. False, and nothing
  // started, when the socket writes only by WriteText.
  virtual bool AsyncWriteText(std::string_view /*text*/, std::chrono::steady_clock::time_point /*deadline*/,
                              std::function<void(platform::Error)> /*done*/) {
    return false;
  }
  // Closes the network connection under the socket, without a closing
  // handshake; a blocked ReadMessage returns.
  virtual platform::Error Close() = 0;

  using ReadDone = std::function<void(std::expected<std::string, platform::Error>)>;
  // Reads the next data message as ReadMessage does, but with no thread
  // waiting: `done` gets the message or the error on a thread of the
  // socket's own, which it must not hold up (hand the work on). One read at
  // a time; Close ends a read in progress with an error. Returns an error,
  // and never calls `done`, when the read cannot be started.
  virtual platform::Error ReadMessageAsync(ReadDone /*done*/) {
    return platform::Error::New("websocket: asynchronous read not supported");
  }
};

}  // namespace gripton_remote_control::models::rcm::types
