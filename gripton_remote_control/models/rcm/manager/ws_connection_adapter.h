// The HTTP server's WebSocket as the session workers see it.
#pragma once

#include <memory>

#include "gripton_remote_control/controllers/http/http.h"
#include "gripton_remote_control/models/rcm/types/ws_connection.h"

namespace gripton_remote_control::models::rcm {

// Passes each call on to the HTTP server's connection and translates between the two interfaces:
// reads give only the text without its message type, and deadlines become the time left.
class WSConnectionAdapter final : public types::WSConnection {
 public:
  explicit WSConnectionAdapter(std::shared_ptr<controllers::http::WebSocketConn> conn) : conn_(std::move(conn)) {}
  // The connection ends with its last user.
  ~WSConnectionAdapter() override { conn_->Close(); }

  std::expected<std::string, platform::Error> ReadMessage() override {
    auto m = conn_->ReadMessage();
    if (!m) return std::unexpected(m.error());
    // Moved out, so a long message is not copied.
    return std::move(m->Data);
  }

  platform::Error ReadMessageAsync(ReadDone done) override {
    // The callback takes over done, which must live until the read completes, and calls it once
    // with either the error or the data.
    return conn_->ReadMessageAsync([done = std::move(done)](auto m) {
      if (!m) {
        done(std::unexpected(m.error()));
        return;
      }
      done(std::move(m->Data));
    });
  }

  platform::Error WriteText(std::string_view text, std::chrono::steady_clock::time_point deadline) override {
    return conn_->WriteMessage(controllers::http::WebSocketConn::MessageType::Text, text, Left(deadline));
  }

  bool AsyncWriteText(std::string_view text, std::chrono::steady_clock::time_point deadline,
                      std::function<void(platform::Error)> done) override {
    return conn_->AsyncWriteMessage(controllers::http::WebSocketConn::MessageType::Text, text, Left(deadline),
                                    std::move(done));
  }

  // Reports success in every case, as the connection's own Close gives nothing to pass on here.
  platform::Error Close() override {
    conn_->Close();
    return {};
  }

 private:
  // The interface speaks of a point in time, the connection of a duration: a deadline 2 s ahead
  // becomes about 2,000,000,000 ns.
  static std::chrono::nanoseconds Left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already passed still bounds the write (the connection takes
    // 0 as "no limit").
    if (left.count() <= 0) left = std::chrono::nanoseconds(1);
    return left;
  }

  const std::shared_ptr<controllers::http::WebSocketConn> conn_;
};

}  // namespace gripton_remote_control::models::rcm
