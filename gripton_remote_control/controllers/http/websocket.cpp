#include "gripton_remote_control/controllers/http/websocket.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>
#include <thread>

namespace gripton_remote_control::controllers::http {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

platform::Error FromCode(const beast::error_code& ec) {
  if (ec == websocket::error::closed) return platform::Error::New("websocket: close 1000 (normal)");
  return platform::Error::New(ec.message());
}

// The connection runs its operations on a thread of its own, so that one
// reader and one writer can use it at once (the library answers pings while
// reading, which must not interleave with a user's write).
class Conn final : public WebSocketConn {
 public:
  Conn(tcp::socket::native_handle_type fd, const tcp::socket::protocol_type& protocol, std::string remote)
      : work_(net::make_work_guard(ioc_)), ws_(tcp::socket(ioc_, protocol, fd)), remote_(std::move(remote)) {
    // A handshake bound only: control sockets may stay quiet for as long as
    // the user leaves the arm alone.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.read_message_max(16u << 20);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Conn() override {
    Close();
    work_.reset();
    thread_.join();
  }

  platform::Error Accept(const beast::http::request<beast::http::string_body>& req) {
    std::promise<beast::error_code> done;
    net::post(ioc_, [&] { ws_.async_accept(req, [&](beast::error_code ec) { done.set_value(ec); }); });
    if (auto ec = done.get_future().get()) return FromCode(ec);
    return {};
  }

  std::expected<Message, platform::Error> ReadMessage() override {
    std::lock_guard lk(readMu_);
    if (closed_) return std::unexpected(platform::Error::New("websocket: use of closed network connection"));
    beast::flat_buffer buf;
    std::promise<beast::error_code> done;
    net::post(ioc_, [&] { ws_.async_read(buf, [&](beast::error_code ec, std::size_t) { done.set_value(ec); }); });
    if (auto ec = done.get_future().get()) return std::unexpected(FromCode(ec));
    Message m;
    m.Type = ws_.got_text() ? MessageType::Text : MessageType::Binary;
    m.Data = beast::buffers_to_string(buf.data());
    return m;
  }

  platform::Error WriteMessage(MessageType type, std::string_view data, std::chrono::nanoseconds deadline) override {
    std::lock_guard lk(writeMu_);
    if (closed_) return platform::Error::New("websocket: use of closed network connection");
    std::promise<beast::error_code> done;
    bool expired = false;
    net::steady_timer timer(ioc_);
    net::post(ioc_, [&] {
      if (deadline.count() > 0) {
        timer.expires_after(deadline);
        timer.async_wait([&](beast::error_code ec) {
          if (ec) return;
          // A write that cannot finish in time breaks the connection.
          expired = true;
          CloseOnThread();
        });
      }
      ws_.text(type == MessageType::Text);
      ws_.async_write(net::buffer(data.data(), data.size()), [&](beast::error_code ec, std::size_t) {
        timer.cancel();
        done.set_value(ec);
      });
    });
    const beast::error_code ec = done.get_future().get();
    // The timer's handler has run or been cancelled once the write's has: both
    // run on the connection's one thread; wait for its cancellation to land.
    std::promise<void> settled;
    net::post(ioc_, [&] { settled.set_value(); });
    settled.get_future().get();
    if (expired) return platform::Error::New("websocket: write deadline exceeded (i/o timeout)");
    if (ec) return FromCode(ec);
    return {};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    std::promise<void> done;
    net::post(ioc_, [&] {
      CloseOnThread();
      done.set_value();
    });
    done.get_future().get();
  }

  std::string RemoteAddr() const override { return remote_; }

  void SetReadLimit(std::size_t bytes) override {
    std::promise<void> done;
    net::post(ioc_, [&] {
      ws_.read_message_max(bytes);
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  void CloseOnThread() {
    closed_ = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  websocket::stream<tcp::socket> ws_;
  const std::string remote_;
  std::thread thread_;
  std::mutex readMu_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::expected<std::shared_ptr<WebSocketConn>, platform::Error> AcceptWebSocket(
    const std::shared_ptr<tcp::socket>& sock, const beast::http::request<beast::http::string_body>& req) {
  beast::error_code ec;
  std::string remote;
  if (auto ep = sock->remote_endpoint(ec); !ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  const auto protocol = sock->local_endpoint(ec).protocol();
  if (ec) return std::unexpected(platform::Error::New(ec.message()));
  const auto fd = sock->release(ec);
  if (ec) return std::unexpected(platform::Error::New(ec.message()));
  auto conn = std::make_shared<Conn>(fd, protocol, std::move(remote));
  if (auto err = conn->Accept(req)) return std::unexpected(err);
  return conn;
}

}  // namespace gripton_remote_control::controllers::http
