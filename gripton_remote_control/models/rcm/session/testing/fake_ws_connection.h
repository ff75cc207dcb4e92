// A socket for the session workers' unit tests: messages the test puts in
// are read, frames the worker writes can be taken out, and a write can be
// made to fail.
#pragma once

#include <atomic>
#include <string>

#include "gripton_remote_control/models/rcm/types/ws_connection.h"
#include "platform/chan.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::session::testing {

class FakeWSConnection final : public types::WSConnection {
 public:
  std::expected<std::string, platform::Error> ReadMessage() override {
    auto m = incoming.Recv(closed_);
    if (!m) return std::unexpected(platform::Error::New("use of closed network connection"));
    return std::move(*m);
  }
  platform::Error WriteText(std::string_view text, std::chrono::steady_clock::time_point deadline) override {
    if (closed_.Err() || failWrites.load()) return platform::Error::New("write: broken pipe");
    // Closing the socket ends a write in progress, as it does a real one's.
    const auto s = platform::SelectUntil(deadline, platform::SendCase(written, std::string(text)),
                                         platform::RecvCase(closed_.Done()));
    if (s.index == 1) return platform::Error::New("write: use of closed network connection");
    if (s.index != 0 || s.status != platform::ChanStatus::kOk) return platform::Error::New("i/o timeout");
    return {};
  }
  platform::Error Close() override {
    closes.fetch_add(1);
    closed_.Cancel();
    return {};
  }
  bool IsClosed() const { return closed_.Err() != nullptr; }

  // What the peer sends; unbuffered, so a send returns once a reader took it.
  platform::Chan<std::string> incoming;
  // What the worker wrote; a write waits for the test until its deadline.
  platform::Chan<std::string> written;
  std::atomic<bool> failWrites{false};
  std::atomic<int> closes{0};

 private:
  const platform::Context closed_ = platform::WithCancel(platform::Context::Background());
};

}  // namespace gripton_remote_control::models::rcm::session::testing
