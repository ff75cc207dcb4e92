#include "gripton_remote_control/controllers/http/websocket.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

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

// Every WebSocket of the process is served by this one small pool of I/O
// threads: a connection costs no thread of its own, so hundreds of sockets
// cost what two do. The pool starts on first use and lives as long as the
// process: the sessions that use its sockets belong to the manager, which is
// never destroyed, so their tasks may still wait on a socket while the
// process exits, and the pool must outlast them.
class IoPool {
 public:
  static constexpr int kThreads = 2;

  static IoPool& Get() {
    static IoPool* const pool = new IoPool;
    return *pool;
  }

  // The pool's context, or an error when not one thread could be started
  // (a later call tries again).
  std::expected<net::io_context*, platform::Error> Context() {
    std::lock_guard lk(mu_);
    while (threads_.size() < kThreads) {
      try {
        threads_.emplace_back([this] { ioc_.run(); });
      } catch (const std::system_error& e) {
        if (threads_.empty()) {
          return std::unexpected(platform::Error::New(std::string("websocket: no I/O thread: ") + e.what()));
        }
        break;  // serve with fewer threads
      }
    }
    return &ioc_;
  }

  // Held by every served socket for its life: one of the places the cap
  // allows, with room made for it in the reactor's record pool (see
  // GrowRecords).
  class Slot {
   public:
    // A place, or none while `max` sockets hold one.
    static std::optional<Slot> Take(IoPool& pool, std::size_t max) {
      if (!pool.TakeSlot(max)) return std::nullopt;
      return Slot(pool);
    }
    Slot(Slot&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (pool_) pool_->ReleaseSlot();
    }

   private:
    explicit Slot(IoPool& pool) : pool_(&pool) {}
    IoPool* pool_;
  };

 private:
  IoPool() = default;

  bool TakeSlot(std::size_t max) {
    std::lock_guard lk(slotMu_);
    if (live_ >= max) return false;
    if (++live_ <= records_) return true;
    records_ += GrowRecords(std::clamp<std::size_t>(records_, kMinRecordBatch, kMaxRecordBatch));
    return true;
  }

  void ReleaseSlot() {
    std::lock_guard lk(slotMu_);
    --live_;
  }

  // The reactor keeps a record per registered socket, and keeps it for reuse
  // once the socket is gone, for the life of the process. Made one per
  // connection, each record would land among that connection's buffers, and
  // after a wave of closes every one of them pins a heap page that is free
  // otherwise: 2,000 sockets once kept ~8 MB that no trim could return. So
  // the records are made in batches, back to back, and sit together.
  // A batch registers one descriptor epoll cannot watch (/dev/null: the
  // reactor still makes its record) under n sockets, then releases them all
  // without closing it. Returns the records made.
  std::size_t GrowRecords(std::size_t n) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<tcp::socket> socks;
    try {
      socks.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto& s = socks.emplace_back(ioc_);
        beast::error_code ec;
        s.assign(tcp::v4(), fd, ec);
        if (ec) {
          socks.pop_back();
          break;
        }
      }
    } catch (const std::exception&) {
      // as many as could be made
    }
    for (auto& s : socks) {
      beast::error_code ec;
      s.release(ec);
    }
    ::close(fd);
    return socks.size();
  }

  static constexpr std::size_t kMinRecordBatch = 64;
  static constexpr std::size_t kMaxRecordBatch = 1024;

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  std::mutex slotMu_;
  std::size_t live_ = 0;     // guarded by slotMu_
  std::size_t records_ = 0;  // guarded by slotMu_
};

using Strand = net::strand<net::io_context::executor_type>;

// The kernel's send buffer of a served socket (it books twice this). Left
// to itself the kernel grows it to megabytes for a peer that reads slowly:
// a behind viewer then gets thousands of stale records instead of the
// newest few its writer keeps, and a few hundred of them fill the whole
// machine's TCP memory, which stalls every socket past its write deadline.
// This still holds dozens of records and a LAN round trip's worth of data.
constexpr int kSendBufferBytes = 32 * 1024;

// The operations of one connection run on its strand in the pool; the
// blocking calls of the interface post them there and wait for their end.
// Every handler holds the connection, so it lives until its last operation
// has ended, and its destruction never waits for anything.
class Conn final : public WebSocketConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(IoPool::Slot slot, net::io_context& ioc, tcp::socket::native_handle_type fd,
       const tcp::socket::protocol_type& protocol, std::string remote)
      : slot_(std::move(slot)),
        strand_(net::make_strand(ioc)),
        ws_(tcp::socket(strand_, protocol, fd)),
        remote_(std::move(remote)) {
    // A handshake bound only: control sockets may stay quiet for as long as
    // the user leaves the arm alone.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.read_message_max(16u << 20);
    beast::error_code ec;  // without it the socket only buffers more
    beast::get_lowest_layer(ws_).set_option(net::socket_base::send_buffer_size(kSendBufferBytes), ec);
  }

  platform::Error Accept(const beast::http::request<beast::http::string_body>& req) {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    net::post(strand_, [self = shared_from_this(), &req, done] {
      self->ws_.async_accept(req, [self, done](beast::error_code ec) {
        // A refused or broken handshake is dropped at once: nothing waits
        // for the peer to close its side.
        if (ec) self->CloseOnStrand();
        done->set_value(ec);
      });
    });
    if (auto ec = fut.get()) {
      closed_ = true;
      return FromCode(ec);
    }
    return {};
  }

  std::expected<Message, platform::Error> ReadMessage() override {
    std::lock_guard lk(readMu_);
    if (closed_) return std::unexpected(platform::Error::New("websocket: use of closed network connection"));
    struct State {
      beast::flat_buffer buf;
      std::promise<std::pair<beast::error_code, bool>> done;
    };
    auto st = std::make_shared<State>();
    auto fut = st->done.get_future();
    net::post(strand_, [self = shared_from_this(), st] {
      self->ws_.async_read(st->buf, [self, st](beast::error_code ec, std::size_t) {
        st->done.set_value({ec, self->ws_.got_text()});
      });
    });
    const auto [ec, text] = fut.get();
    if (ec) return std::unexpected(FromCode(ec));
    Message m;
    m.Type = text ? MessageType::Text : MessageType::Binary;
    m.Data = beast::buffers_to_string(st->buf.data());
    return m;
  }

  platform::Error ReadMessageAsync(ReadDone done) override {
    if (closed_) return platform::Error::New("websocket: use of closed network connection");
    struct State {
      beast::flat_buffer buf;
      ReadDone done;
    };
    std::shared_ptr<State> st;
    try {
      st = std::make_shared<State>();
      st->done = std::move(done);
      net::post(strand_, [self = shared_from_this(), st] {
        self->ws_.async_read(st->buf, [self, st](beast::error_code ec, std::size_t) {
          ReadDone done = std::move(st->done);
          try {
            if (ec) {
              done(std::unexpected(FromCode(ec)));
              return;
            }
            Message m;
            m.Type = self->ws_.got_text() ? MessageType::Text : MessageType::Binary;
            m.Data = beast::buffers_to_string(st->buf.data());
            done(std::move(m));
          } catch (...) {
            // The reader reports its own failures; nothing crosses into the I/O loop.
          }
        });
      });
    } catch (const std::exception& e) {
      return platform::Error::New(std::string("websocket: ") + e.what());
    }
    return {};
  }

  platform::Error WriteMessage(MessageType type, std::string_view data, std::chrono::nanoseconds deadline) override {
    std::lock_guard lk(writeMu_);
    if (closed_) return platform::Error::New("websocket: use of closed network connection");
    std::promise<platform::Error> done;
    auto fut = done.get_future();
    StartWrite(type, data, deadline, [&done](platform::Error err) { done.set_value(std::move(err)); });
    // `data` and `done` stay valid: this call returns only once the write has
    // ended.
    return fut.get();
  }

  bool AsyncWriteMessage(MessageType type, std::string_view data, std::chrono::nanoseconds deadline,
                         std::function<void(platform::Error)> done) override {
    if (closed_) {
      // Still answered from the strand, never from the caller's own call.
      net::post(strand_, [done = std::move(done)] {
        done(platform::Error::New("websocket: use of closed network connection"));
      });
      return true;
    }
    StartWrite(type, data, deadline, std::move(done));
    return true;
  }

  // Never waits: the socket is shut on the strand, which ends a read or
  // write in progress.
  void Close() override {
    if (closed_.exchange(true)) return;
    net::post(strand_, [self = shared_from_this()] { self->CloseOnStrand(); });
  }

  std::string RemoteAddr() const override { return remote_; }

  // Posts one write to the strand; `done` gets its outcome there.
  template <class Done>
  void StartWrite(MessageType type, std::string_view data, std::chrono::nanoseconds deadline, Done done) {
    struct State {
      State(Strand s, Done d) : timer(std::move(s)), done(std::move(d)) {}
      net::steady_timer timer;
      bool finished = false;  // strand only
      bool expired = false;   // strand only
      Done done;
    };
    auto st = std::make_shared<State>(strand_, std::move(done));
    net::post(strand_, [self = shared_from_this(), st, type, data, deadline] {
      if (deadline.count() > 0) {
        st->timer.expires_after(deadline);
        st->timer.async_wait([self, st](beast::error_code ec) {
          if (ec || st->finished) return;
          // A write that cannot finish in time breaks the connection.
          st->expired = true;
          self->CloseOnStrand();
        });
      }
      self->ws_.text(type == MessageType::Text);
      self->ws_.async_write(net::buffer(data.data(), data.size()), [self, st](beast::error_code ec, std::size_t) {
        st->finished = true;
        st->timer.cancel();
        platform::Error err;
        if (st->expired) {
          err = platform::Error::New("websocket: write deadline exceeded (i/o timeout)");
        } else if (ec) {
          err = FromCode(ec);
        }
        st->done(std::move(err));
      });
    });
  }

  void SetReadLimit(std::size_t bytes) override {
    std::promise<void> done;
    auto fut = done.get_future();
    net::post(strand_, [self = shared_from_this(), bytes, &done] {
      self->ws_.read_message_max(bytes);
      done.set_value();
    });
    fut.get();
  }

 private:
  void CloseOnStrand() {
    closed_ = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    if (!sock.is_open()) return;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  IoPool::Slot slot_;  // before the socket, which registers with the reactor
  Strand strand_;
  websocket::stream<tcp::socket> ws_;
  const std::string remote_;
  std::mutex readMu_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
};

// The reply when no WebSocket can be served now; the connection is then
// closed by its owner.
void RefuseUnavailable(tcp::socket& sock) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: 24\r\n\r\n503 Service Unavailable\n";
  beast::error_code ec;
  net::write(sock, net::buffer(kReply.data(), kReply.size()), ec);
}

}  // namespace

std::expected<std::shared_ptr<WebSocketConn>, platform::Error> AcceptWebSocket(
    const std::shared_ptr<tcp::socket>& sock, const beast::http::request<beast::http::string_body>& req,
    std::size_t maxSockets) {
  auto ioc = IoPool::Get().Context();
  if (!ioc) {
    RefuseUnavailable(*sock);
    return std::unexpected(ioc.error());
  }
  auto slot = IoPool::Slot::Take(IoPool::Get(), maxSockets);
  if (!slot) {
    RefuseUnavailable(*sock);
    return std::unexpected(platform::Error::New(
        "websocket: too many open connections (at most " + std::to_string(maxSockets) + ")"));
  }
  beast::error_code ec;
  std::string remote;
  if (auto ep = sock->remote_endpoint(ec); !ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  const auto protocol = sock->local_endpoint(ec).protocol();
  if (ec) return std::unexpected(platform::Error::New(ec.message()));
  const auto fd = sock->release(ec);
  if (ec) return std::unexpected(platform::Error::New(ec.message()));
  std::shared_ptr<Conn> conn;
  try {
    conn = std::make_shared<Conn>(std::move(*slot), **ioc, fd, protocol, std::move(remote));
  } catch (const std::exception& e) {
    ::close(fd);
    return std::unexpected(platform::Error::New(std::string("websocket: ") + e.what()));
  }
  if (auto err = conn->Accept(req)) return std::unexpected(err);
  return conn;
}

}  // namespace gripton_remote_control::controllers::http
