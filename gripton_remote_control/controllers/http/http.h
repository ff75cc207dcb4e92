// The HTTP types the route handlers see: the request, the reply and a
// WebSocket taken over from a request. Kept free of the server's library so
// handlers compile without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::controllers::http {

// Header fields in arrival (or setting) order; names match case-insensitively.
class Header {
 public:
  // The first value of `name`, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// Percent-decoding of a URL path; false on a malformed escape.
bool PathUnescape(std::string_view in, std::string& out);
// Percent-decoding of a query component ("+" is a blank); false on a
// malformed escape.
bool QueryUnescape(std::string_view in, std::string& out);
// Escapes a path segment for use in a link.
std::string PathEscape(std::string_view in);
// Escapes <, >, &, ' and " for HTML text and attributes.
std::string HTMLEscape(std::string_view in);

struct Request {
  std::string Method;
  std::string Target;    // as sent
  std::string Path;      // decoded
  std::string RawQuery;  // after "?", undecoded
  Header Headers;
  std::string Host;      // the Host header
  std::string Body;
  std::string RemoteAddr;
  // Ends when the server stops (or the program's run ends).
  platform::Context Ctx;

  // Every value of `key` in the query, decoded, in order.
  std::vector<std::string> QueryValues(std::string_view key) const;
  // The first value of `key`, empty when absent.
  std::string QueryValue(std::string_view key) const;
};

// A WebSocket connection taken over from an HTTP request. Reads and writes
// may run on two threads at once (one reader, one writer); Close may come
// from any thread and ends both.
class WebSocketConn {
 public:
  enum class MessageType { Text, Binary };
  struct Message {
    MessageType Type = MessageType::Text;
    std::string Data;
  };
  virtual ~WebSocketConn() = default;
  // Waits for the next whole message; an error once the connection is closed
  // or broken.
  virtual std::expected<Message, platform::Error> ReadMessage() = 0;
  using ReadDone = std::function<void(std::expected<Message, platform::Error>)>;
  // As ReadMessage, but returns at once: `done` runs on an I/O thread once
  // the message (or the error) is there, and must not block it. One read at
  // a time. An error, and `done` never runs, when the read cannot start.
  virtual platform::Error ReadMessageAsync(ReadDone /*done*/) {
    return platform::Error::New("websocket: asynchronous read not supported");
  }
  // Sends one message; a write that is not done within `deadline` (when
  // positive) breaks the connection and fails.
  virtual platform::Error WriteMessage(MessageType type, std::string_view data,
                                       std::chrono::nanoseconds deadline = std::chrono::nanoseconds(0)) = 0;
  // Starts sending one message and returns at once: `done` gets the outcome
  // later, on an I/O thread (never before this returns). `data` must stay
  // valid until then. One such write at a time, and not while WriteMessage
  // runs; a write not done within `deadline` (when positive) breaks the
  // connection. False, and nothing started, when the connection writes only
  // by WriteMessage.
  virtual bool AsyncWriteMessage(MessageType /*type*/, std::string_view /*data*/, std::chrono::nanoseconds /*deadline*/,
                                 std::function<void(platform::Error)> /*done*/) {
    return false;
  }
  // Sends a close frame when it can and closes the socket. Idempotent.
  virtual void Close() = 0;
  // The largest message a read accepts; a larger one fails the read and
  // breaks the connection. Set it before the first read.
  virtual void SetReadLimit(std::size_t bytes) = 0;
  virtual std::string RemoteAddr() const = 0;
};

// The reply of one request. The body is kept until the handler returns (then
// sent with its length) unless the handler flushes it earlier, which sends
// the status and the header fields at once and the body in chunks from then
// on.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  Header& Headers() { return header_; }
  // As the reply envelope writes: set(name, value) and body().
  void set(std::string_view name, std::string_view value) { header_.Set(name, value); }
  std::string& body() { return body_; }

  // The status (200 unless set); only the first call counts.
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  // Appends to the body; false once the client has gone.
  bool Write(std::string_view data) {
    body_.append(data);
    return !broken_;
  }
  // Sends what is written so far; false once the client has gone.
  virtual bool Flush() = 0;
  // Completes the WebSocket handshake (with the server's origin rule already
  // applied) and hands the connection over: the server neither waits for it
  // nor closes it. Fails (after replying 400) for a request that is no
  // WebSocket handshake.
  virtual std::expected<std::shared_ptr<WebSocketConn>, platform::Error> Upgrade() = 0;

  int Status() const { return status_ == 0 ? 200 : status_; }

 protected:
  Header header_;
  std::string body_;
  int status_ = 0;
  bool broken_ = false;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Plain-text error reply, as the server's own replies are written.
void Error(ResponseWriter& w, std::string_view text, int status);
// A redirect with the given status (301, 302, ...).
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

}  // namespace gripton_remote_control::controllers::http
