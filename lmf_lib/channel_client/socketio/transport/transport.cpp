/*
 * Opens ws and wss connections with Boost.Beast and offers them as blocking calls. Connect parses
 * the URL and builds a WsConnection, whose Dial resolves, connects, does the TLS handshake for wss
 * and then upgrades to WebSocket. Each connection has its own I/O thread; public calls post their
 * work to it and wait on a channel for the result. Time-outs and aborts work by closing the
 * socket, which makes the pending operation fail, and flags set beforehand decide which error the
 * caller sees.
 */
#include "lmf_lib/channel_client/socketio/transport/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <optional>
#include <thread>

#include "platform/chan.h"

namespace lmf_lib::channel_client::socketio::transport {

const platform::Error& ErrorBinaryMessage() {
  static const platform::Error e = platform::Error::New("Binary messages are not supported");
  return e;
}
const platform::Error& ErrorBadBuffer() {
  static const platform::Error e = platform::Error::New("Buffer error");
  return e;
}
const platform::Error& ErrorPacketWrong() {
  static const platform::Error e = platform::Error::New("Wrong packet type error");
  return e;
}

void DialAbort::Abort() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  // Under the lock, so the dial cannot end and free what the hook reaches
  // meanwhile; the hook only posts.
  if (hook_) hook_();
}

// An abort is not taken back, so once this returns true it stays true.
bool DialAbort::Aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

// Installs a dial's hook for the time of the dial.
class DialAbortHook {
 public:
  // A null pointer means the dial cannot be aborted, and the hook is then dropped.
  DialAbortHook(const std::shared_ptr<DialAbort>& a, std::function<void()> hook) : a_(a) {
    if (!a_) return;
    std::lock_guard lock(a_->mu_);
    // The check and the installation share one lock, so an abort is either seen here or finds the
    // hook in place; none falls in between.
    if (a_->aborted_) {
      aborted_ = true;
      return;
    }
    a_->hook_ = std::move(hook);
  }
  ~DialAbortHook() {
    if (!a_) return;
    // Waits for a hook that is just running, so after this none can still reach the connection.
    std::lock_guard lock(a_->mu_);
    a_->hook_ = nullptr;
  }
  // Aborted before the dial started.
  bool AbortedBefore() const { return aborted_; }

 private:
  std::shared_ptr<DialAbort> a_;
  bool aborted_ = false;
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Url {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
};

std::expected<Url, platform::Error> ParseUrl(const std::string& url) {
  Url u;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    u.secure = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return std::unexpected(platform::Error::New("malformed ws or wss URL"));
  }
  const size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target.front() == '?') u.target.insert(0, "/");
  // An IPv6 address holds colons itself and is therefore bracketed: "[::1]:8080" gives the host
  // ::1 and the port 8080.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(platform::Error::New("malformed ws or wss URL"));
    u.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(":")) u.port = std::string(authority.substr(1));
  } else {
    const size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  // Also covers a colon with nothing after it.
  if (u.port.empty()) u.port = u.secure ? "443" : "80";
  if (u.host.empty()) return std::unexpected(platform::Error::New("malformed ws or wss URL"));
  return u;
}

// Decides whether the certificate is checked for an address or for a name.
bool IsIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

platform::Error FromCode(const error_code& ec) { return platform::Error::New(ec.message()); }

// One WebSocket connection over plain TCP or TLS, depending on Next. The public methods block
// until the I/O thread has answered, so calling one on that thread would wait for ever. Beast
// allows one read and one write to be under way together but not two of the same sort, so callers
// keep to one reader and one writer at a time.
template <class Next>
class WsConnection final : public Connection {
 public:
  WsConnection(const WebsocketTransport& t, std::unique_ptr<ssl::context> tls)
      : settings_(t), tls_(std::move(tls)), ws_(MakeStream()) {
    // Started in the constructor body, when all members that the thread uses exist.
    io_ = std::thread([this] { ioc_.run(); });
  }

  ~WsConnection() override {
    // Close needs the I/O thread to run its posted work, so it comes before the context is stopped
    // and the thread joined.
    Close();
    guard_.reset();
    ioc_.stop();
    io_.join();
  }

  platform::Error Dial(const Url& u) {
    // The hook runs on the aborting thread, so it only posts; the socket and the flag are touched
    // on the I/O thread.
    DialAbortHook hook(settings_.Abort, [this] {
      asio::post(ioc_, [this] {
        dialAborted_ = true;
        resolver_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
      });
    });
    if (hook.AbortedBefore()) return platform::Error::New("dial: aborted");
    platform::Chan<platform::Error> done(1);
    // Holding u by reference is fine because Dial does not return before Finish has sent the
    // result.
    asio::post(ioc_, [this, &u, done] {
      // Started once and not renewed between steps, so name lookup, connecting and both handshakes
      // share this time.
      dialTimer_.expires_after(settings_.HandshakeTimeout);
      dialTimer_.async_wait([this](const error_code& ec) {
        // A cancelled timer calls its handler with an error, which means that the dial ended
        // first.
        if (ec) return;
        dialTimedOut_ = true;
        resolver_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
      });
      // Each step looks at an abort that came between two steps, when no
      // operation was there to cancel.
      resolver_.async_resolve(u.host, u.port, [this, &u, done](const error_code& ec, tcp::resolver::results_type r) {
        if (ec || dialAborted_) return Finish(done, ec);
        beast::get_lowest_layer(ws_).async_connect(r, [this, &u, done](const error_code& ec, const tcp::endpoint&) {
          if (ec || dialAborted_) return Finish(done, ec);
          if constexpr (kSecure) {
            // The expected name must be set before the handshake, because the certificate is
            // verified during it.
            if (auto err = SetUpTls(u.host)) return Finish(done, err);
            ws_.next_layer().async_handshake(ssl::stream_base::client, [this, &u, done](const error_code& ec) {
              if (ec || dialAborted_) return Finish(done, ec);
              Upgrade(u, done);
            });
          } else {
            Upgrade(u, done);
          }
        });
      });
    });
    return *done.Recv();
  }

  // Ends the TCP connection without a WebSocket closing handshake, and a read or write under way
  // fails with an error. Errors are ignored, so a second call does no harm.
  void Close() override {
    platform::Chan<std::monostate> done(1);
    asio::post(ioc_, [this, done] {
      error_code ignored;
      auto& sock = beast::get_lowest_layer(ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
      done.TrySend({});
    });
    done.Recv();
  }

  // Narrows ReadFrame to what the packet protocol uses: text messages with at least one character.
  std::expected<std::string, platform::Error> GetMessage() override {
    auto f = ReadFrame();
    if (!f) return std::unexpected(f.error());
    if (f->Binary) return std::unexpected(ErrorBinaryMessage());
    if (f->Data.empty()) return std::unexpected(ErrorPacketWrong());
    return std::move(f->Data);
  }

  std::expected<Frame, platform::Error> ReadFrame() override {
    struct Result {
      platform::Error err;
      Frame frame;
    };
    platform::Chan<Result> done(1);
    // The buffer lives on the caller's stack, which holds because the caller waits until the read
    // handler has answered.
    beast::flat_buffer buf;
    asio::post(ioc_, [this, &buf, done] {
      readTimedOut_ = false;
      // A zero time-out means that no deadline is set.
      if (settings_.ReceiveTimeout > Duration::zero()) {
        readTimer_.expires_after(settings_.ReceiveTimeout);
        readTimer_.async_wait([this](const error_code& ec) {
          if (ec) return;
          readTimedOut_ = true;
          error_code ignored;
          beast::get_lowest_layer(ws_).socket().close(ignored);
        });
      }
      ws_.async_read(buf, [this, &buf, done](const error_code& ec, std::size_t) {
        readTimer_.cancel();
        if (ec) {
          done.TrySend(Result{DeadlineCause(ec), {}});
          return;
        }
        // The bytes are copied into the frame before the answer is sent, so nothing refers to the
        // buffer afterwards.
        done.TrySend(Result{nullptr, Frame{!ws_.got_text(), beast::buffers_to_string(buf.data())}});
      });
    });
    auto r = std::move(*done.Recv());
    if (r.err) return std::unexpected(r.err);
    return std::move(r.frame);
  }

  // Only hands the two values on; this class sends no pings of its own.
  std::pair<Duration, Duration> PingParams() const override {
    return {settings_.PingInterval, settings_.PingTimeout};
  }

  platform::Error WriteMessage(std::string_view text) override { return Write(text, true); }
  platform::Error WriteBinary(std::string_view data) override { return Write(data, false); }

 private:
  static constexpr bool kSecure = !std::is_same_v<Next, beast::tcp_stream>;

  // The data is not copied, so the view must stay valid until the call returns, which is after the
  // write has ended.
  platform::Error Write(std::string_view data, bool text) {
    platform::Chan<platform::Error> done(1);
    asio::post(ioc_, [this, data, text, done] {
      writeTimedOut_ = false;
      if (settings_.SendTimeout > Duration::zero()) {
        writeTimer_.expires_after(settings_.SendTimeout);
        writeTimer_.async_wait([this](const error_code& ec) {
          if (ec) return;
          writeTimedOut_ = true;
          error_code ignored;
          beast::get_lowest_layer(ws_).socket().close(ignored);
        });
      }
      // Sets the kind of the message that follows, text or binary, so it has to come before the
      // write starts.
      ws_.text(text);
      ws_.async_write(asio::buffer(data.data(), data.size()), [this, done](const error_code& ec, std::size_t) {
        writeTimer_.cancel();
        if (!ec) return void(done.TrySend(nullptr));
        done.TrySend(DeadlineCause(ec));
      });
    });
    return *done.Recv();
  }

  // A deadline closes the socket, which also aborts the operation running the
  // other way; both then report the deadline that ended the link. Runs on the
  // I/O thread, which alone touches the two flags.
  platform::Error DeadlineCause(const error_code& ec) const {
    if (readTimedOut_) return platform::Error::New("read: i/o timeout");
    if (writeTimedOut_) return platform::Error::New("write: i/o timeout");
    return FromCode(ec);
  }

  // The stream refers to the TLS context, so tls_ is declared, and thus built, before ws_.
  ws::stream<Next> MakeStream() {
    if constexpr (kSecure) {
      return ws::stream<Next>(ioc_, *tls_);
    } else {
      return ws::stream<Next>(ioc_);
    }
  }

  // Runs on the I/O thread.
  void Finish(const platform::Chan<platform::Error>& done, const error_code& ec) {
    // An abort noticed after a step that worked arrives here with a clear code; the text made from
    // it is replaced in the other overload.
    Finish(done, FromCode(ec));
  }
  void Finish(const platform::Chan<platform::Error>& done, platform::Error err) {
    dialTimer_.cancel();
    // Also over a step that got through: the socket it reached is closed.
    if (dialAborted_) {
      // An abort outranks the time-out when both have happened.
      err = platform::Error::New("dial: aborted");
    } else if (dialTimedOut_) {
      err = platform::Error::New("dial: handshake timed out");
    }
    done.TrySend(std::move(err));
  }

  platform::Error SetUpTls(const std::string& host) {
    if constexpr (kSecure) {
      SSL* s = ws_.next_layer().native_handle();
      if (IsIpLiteral(host)) {
        // For an address, the certificate must name that address. No server name is sent, since
        // that TLS extension carries host names only.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) != 1) {
          return platform::Error::New("tls: cannot set the address to verify");
        }
      } else {
        // The first call sends the name so the server can choose its certificate, and the second
        // makes verification compare the certificate with it.
        if (SSL_set_tlsext_host_name(s, host.c_str()) != 1 || SSL_set1_host(s, host.c_str()) != 1) {
          return platform::Error::New("tls: cannot set the server name");
        }
      }
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
    }
    return nullptr;
  }

  void Upgrade(const Url& u, const platform::Chan<platform::Error>& done) {
    // Switches off Beast's own time-outs and keep-alive pings, leaving the deadlines to the three
    // timers here.
    ws_.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    ws_.set_option(ws::stream_base::decorator([h = settings_.RequestHeader](ws::request_type& req) {
      for (const auto& [k, v] : h) req.set(k, v);
    }));
    // The default port is left out of the Host header: wss to port 443 sends just the host, while
    // ::1 on port 8080 sends "[::1]:8080".
    const bool defaultPort = u.port == (u.secure ? "443" : "80");
    const std::string hostHeader =
        (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + (defaultPort ? "" : ":" + u.port);
    ws_.async_handshake(hostHeader, u.target, [this, done](const error_code& ec) {
      if (ec) return Finish(done, ec);
      // An empty error means success, unless Finish finds that an abort or the time-out came
      // first.
      Finish(done, platform::Error());
    });
  }

  // A copy, so the caller may change its transport for the next dial without touching this
  // connection.
  const WebsocketTransport settings_;
  asio::io_context ioc_;
  // Keeps run() from returning while no operation is pending, as between two reads.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  std::unique_ptr<ssl::context> tls_;
  ws::stream<Next> ws_;
  tcp::resolver resolver_{ioc_};
  asio::steady_timer dialTimer_{ioc_};
  asio::steady_timer readTimer_{ioc_};
  asio::steady_timer writeTimer_{ioc_};
  // Touched on the I/O thread only.
  bool dialTimedOut_ = false;
  bool dialAborted_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  std::thread io_;
};

template <class Next>
std::expected<std::unique_ptr<Connection>, platform::Error> DialWith(const WebsocketTransport& t, const Url& u,
                                                                     std::unique_ptr<ssl::context> tls) {
  auto conn = std::make_unique<WsConnection<Next>>(t, std::move(tls));
  // On failure the connection is destroyed on return, which closes the socket and joins its
  // thread.
  if (auto err = conn->Dial(u)) return std::unexpected(err);
  return conn;
}

}  // namespace

std::expected<std::unique_ptr<Connection>, platform::Error> WebsocketTransport::Connect(const std::string& url) const {
  auto u = ParseUrl(url);
  if (!u) return std::unexpected(u.error());
  // Creating the TLS context, loading the CA locations or starting the thread may throw; callers
  // get an error value instead.
  try {
    if (!u->secure) return DialWith<beast::tcp_stream>(*this, *u, nullptr);
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    // OpenSSL's default locations apply, and the SSL_CERT_FILE variable can replace the CA file.
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
    return DialWith<beast::ssl_stream<beast::tcp_stream>>(*this, *u, std::move(tls));
  } catch (const std::exception& e) {
    return std::unexpected(platform::Error::New(e.what()));
  }
}

}  // namespace lmf_lib::channel_client::socketio::transport
