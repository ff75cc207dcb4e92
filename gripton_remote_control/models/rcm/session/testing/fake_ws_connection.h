// A socket for the session workers' unit tests: messages the test puts in
// are read, frames the worker writes can be taken out, and a write can be
// made to fail.
#pragma once

#include <atomic>
#include <string>

#include "gripton_remote_control/models/rcm/types/ws_connection.h"
#include "platform/async_chan.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/work_pool.h"

namespace gripton_remote_control::models::rcm::session::testing {

class FakeWSConnection final : public types::WSConnection {
 public:
  std::expected<std::string, platform::Error> ReadMessage() override {
    auto m = incoming.Recv(closed_);
    if (!m) return std::unexpected(platform::Error::New("use of closed network connection"));
    return std::move(*m);
  }
  platform::Error ReadMessageAsync(ReadDone done) override {
    auto slot = std::make_shared<std::optional<std::string>>();
    return reads_.Select({platform::RecvCase(incoming, slot.get()), platform::RecvCase(closed_.Done())},
                         [slot, done = std::move(done)](platform::SelectResult r) {
                           if (r.index == 0 && r.status == platform::ChanStatus::kOk) {
                             done(std::move(**slot));
                             return;
                           }
                           done(std::unexpected(platform::Error::New("use of closed network connection")));
                         });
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
  // Stands in for the I/O threads of a real socket.
  static platform::WorkPool& IoPool() {
    static platform::WorkPool* const pool = new platform::WorkPool(2);
    return *pool;
  }
  platform::AsyncGroup reads_{IoPool()};
};

}  // namespace gripton_remote_control::models::rcm::session::testing
