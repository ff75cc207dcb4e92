// The only translation units with Boost.Beast: this one and websocket.cpp.
#include "gripton_remote_control/controllers/http/server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

#include "gripton_remote_control/controllers/http/websocket.h"
#include "gripton_remote_control/logger/logger.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::controllers::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

const platform::Error& ErrServerClosed() {
  static const platform::Error e = platform::Error::New("http: Server closed");
  return e;
}

namespace {

struct Conn {
  enum class State { Idle, Active, Hijacked, Done };
  std::shared_ptr<tcp::socket> sock;
  std::thread thread;
  State state = State::Idle;  // guarded by the server's mutex
};

std::string HTTPDate() {
  char buf[64];
  const time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The type a handler did not set, from the body's first bytes.
std::string_view SniffContentType(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
  std::string_view rest = body.substr(i);
  if (rest.size() >= 5) {
    std::string head(rest.substr(0, 14));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<pre", "<a ", "<div", "<p>"}) {
      if (head.starts_with(tag)) return "text/html; charset=utf-8";
    }
  }
  if (!rest.empty() && (rest[0] == '{' || rest[0] == '[')) return "text/plain; charset=utf-8";
  for (unsigned char c : body.substr(0, 512)) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace

class Server::Impl {
 public:
  explicit Impl(Handler h) : handler(std::move(h)), ioc(std::make_shared<net::io_context>()), acceptor(*ioc) {}

  void ServeConn(const std::shared_ptr<Conn>& c);
  void ReapDone();
  void SetState(const std::shared_ptr<Conn>& c, Conn::State s) {
    std::lock_guard lk(mu);
    c->state = s;
    cv.notify_all();
  }

  Handler handler;
  std::shared_ptr<net::io_context> ioc;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  platform::Context baseCtx = platform::WithCancel(platform::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;  // guarded by mu
  bool shutting = false;                   // guarded by mu
};

namespace {

class Writer final : public ResponseWriter {
 public:
  Writer(Server::Impl& server, std::shared_ptr<Conn> conn, const bhttp::request<bhttp::string_body>& req,
         const Request& r, bool keepAlive)
      : server_(server), conn_(std::move(conn)), req_(req), r_(r), keepAlive_(keepAlive) {}

  bool Flush() override {
    if (hijacked_ || broken_) return !broken_;
    if (!headersSent_) {
      chunked_ = BodyAllowed(Status()) && r_.Method != "HEAD";
      if (!SendHead(chunked_ ? -1 : 0)) return false;
    }
    if (chunked_ && !body_.empty()) {
      std::string chunk = fmt::format("{:x}\r\n", body_.size());
      chunk += body_;
      chunk += "\r\n";
      body_.clear();
      return SendRaw(chunk);
    }
    body_.clear();
    return !broken_;
  }

  std::expected<std::shared_ptr<WebSocketConn>, platform::Error> Upgrade() override {
    if (headersSent_ || hijacked_) return std::unexpected(platform::Error::New("websocket: response already written"));
    if (!beast::websocket::is_upgrade(req_)) {
      Error(*this, "Bad Request", 400);
      return std::unexpected(platform::Error::New(
          "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"));
    }
    hijacked_ = true;
    server_.SetState(conn_, Conn::State::Hijacked);
    auto ws = AcceptWebSocket(conn_->sock, req_);
    if (!ws) return std::unexpected(ws.error());
    return *ws;
  }

  // Sends what the handler left: the whole reply, or the last chunk.
  void Finish() {
    if (hijacked_ || broken_) return;
    if (!headersSent_) {
      SendHead(static_cast<long>(body_.size()));
      if (BodyAllowed(Status()) && r_.Method != "HEAD" && !body_.empty()) SendRaw(body_);
      return;
    }
    if (chunked_) {
      Flush();
      SendRaw("0\r\n\r\n");
    }
  }

  bool hijacked() const { return hijacked_; }
  bool broken() const { return broken_; }
  // A streamed reply without chunks cannot tell its end but by closing.
  bool mustClose() const { return headersSent_ && !chunked_ && BodyAllowed(Status()) && r_.Method != "HEAD"; }

 private:
  // length < 0: chunked.
  bool SendHead(long length) {
    headersSent_ = true;
    const int status = Status();
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                   std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))));
    if (!header_.Has("Date")) header_.Set("Date", HTTPDate());
    if (BodyAllowed(status)) {
      if (!header_.Has("Content-Type") && (length > 0 || (length < 0))) {
        header_.Set("Content-Type", SniffContentType(body_));
      }
      header_.Del("Transfer-Encoding");
      if (length < 0) {
        header_.Del("Content-Length");
        header_.Set("Transfer-Encoding", "chunked");
      } else if (!header_.Has("Content-Length")) {
        header_.Set("Content-Length", std::to_string(length));
      }
    }
    if (!keepAlive_) header_.Set("Connection", "close");
    for (const auto& [k, v] : header_.Fields()) {
      // Header values never carry line breaks onto the wire.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      head += k + ": " + v + "\r\n";
    }
    head += "\r\n";
    return SendRaw(head);
  }

  bool SendRaw(std::string_view data) {
    if (broken_) return false;
    beast::error_code ec;
    net::write(*conn_->sock, net::buffer(data.data(), data.size()), ec);
    if (ec) broken_ = true;
    return !broken_;
  }

  Server::Impl& server_;
  std::shared_ptr<Conn> conn_;
  const bhttp::request<bhttp::string_body>& req_;
  const Request& r_;
  const bool keepAlive_;
  bool headersSent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
};

void WriteSimple(tcp::socket& sock, int status, std::string_view text) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))), text.size(), text);
  beast::error_code ec;
  net::write(sock, net::buffer(out), ec);
}

// Fills r from the parsed message; false for a target that is no path.
bool BuildRequest(const bhttp::request<bhttp::string_body>& m, const tcp::socket& sock, Request& r) {
  r.Method = std::string(m.method_string());
  r.Target = std::string(m.target());
  std::string_view target = r.Target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t slash = target.find('/', target.find("://") + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target[0] != '/') return false;
  const size_t q = target.find('?');
  if (q != std::string_view::npos) r.RawQuery = std::string(target.substr(q + 1));
  if (!PathUnescape(target.substr(0, q), r.Path)) return false;
  for (const auto& f : m) r.Headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.Host = r.Headers.Get("Host");
  beast::error_code ec;
  const auto ep = sock.remote_endpoint(ec);
  if (!ec) r.RemoteAddr = ep.address().to_string() + ":" + std::to_string(ep.port());
  r.Body = m.body();
  return true;
}

}  // namespace

void Server::Impl::ServeConn(const std::shared_ptr<Conn>& c) {
  tcp::socket& sock = *c->sock;
  beast::flat_buffer buf;
  bool hijacked = false;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(1u << 20);
    parser.body_limit(kMaxBodyBytes);
    beast::error_code ec;
    bhttp::read_header(sock, buf, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        WriteSimple(sock, 431, "431 Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {
        WriteSimple(sock, 413, "http: request body too large");
      } else if (ec != bhttp::error::end_of_stream && ec != net::error::eof && ec != net::error::connection_reset &&
                 ec != net::error::not_connected && ec != net::error::operation_aborted && buf.size() > 0) {
        WriteSimple(sock, 400, "400 Bad Request");
      }
      break;
    }
    {
      std::lock_guard lk(mu);
      if (shutting) break;
      c->state = Conn::State::Active;
    }
    const auto& head = parser.get();
    if (EqualFold(std::string_view(head[bhttp::field::expect]), "100-continue") && !parser.is_done()) {
      net::write(sock, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) break;
    }
    if (!parser.is_done()) bhttp::read(sock, buf, parser, ec);
    if (ec == bhttp::error::body_limit) {
      WriteSimple(sock, 413, "http: request body too large");
      break;
    }
    if (ec) {
      WriteSimple(sock, 400, "400 Bad Request");
      break;
    }
    const auto& msg = parser.get();
    Request r;
    if (!BuildRequest(msg, sock, r)) {
      WriteSimple(sock, 400, "400 Bad Request");
      break;
    }
    const platform::Context reqCtx = platform::WithCancel(baseCtx);
    r.Ctx = reqCtx;
    const bool keepAlive = msg.keep_alive();
    Writer w(*this, c, msg, r, keepAlive);
    try {
      handler(w, r);
    } catch (const std::exception& e) {
      logger::Error().Str("path", r.Path).Msg(platform::GoSprintf("http: обработчик завершился исключением: %s", e.what()));
      if (!w.hijacked()) {
        w.Headers() = Header();
        Error(w, "500 Internal Server Error", 500);
      }
    } catch (...) {
      logger::Error().Str("path", r.Path).Msg("http: обработчик завершился исключением");
    }
    reqCtx.Cancel();
    if (w.hijacked()) {
      hijacked = true;
      break;
    }
    w.Finish();
    if (!keepAlive || w.broken() || w.mustClose()) break;
    std::lock_guard lk(mu);
    if (shutting) break;
    c->state = Conn::State::Idle;
  }
  if (!hijacked) {
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
  }
  SetState(c, Conn::State::Done);
}

void Server::Impl::ReapDone() {
  std::vector<std::shared_ptr<Conn>> done;
  {
    std::lock_guard lk(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->state == Conn::State::Done) {
        done.push_back(*it);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
  }
}

Server::Server(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

Server::~Server() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->shutting = true;
  }
  impl_->baseCtx.Cancel();
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(impl_->mu);
    conns = impl_->conns;
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

platform::Error Server::Listen(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  const std::string host(colon == std::string_view::npos ? std::string_view() : addr.substr(0, colon));
  const std::string portText(colon == std::string_view::npos ? addr : addr.substr(colon + 1));
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(portText, &used);
    if (used != portText.size() || port > 65535) throw std::out_of_range("port");
  } catch (...) {
    return platform::Error::New(platform::GoSprintf("listen tcp: address %s: invalid port", std::string(addr)));
  }
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  } else {
    auto a = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return platform::Error::New(platform::GoSprintf("listen tcp %s: %s", std::string(addr), ec.message()));
    ep = tcp::endpoint(a, static_cast<uint16_t>(port));
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 here: every IPv4 interface.
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  if (!ec && ep.protocol() == tcp::v6()) acc.set_option(net::ip::v6_only(false), ec);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return platform::Error::New(platform::GoSprintf("listen tcp %s: bind: %s", std::string(addr), ec.message()));
  }
  impl_->port = acc.local_endpoint().port();
  return {};
}

uint16_t Server::Port() const { return impl_->port; }

platform::Error Server::Serve() {
  Impl& s = *impl_;
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(*s.ioc);
    beast::error_code ec;
    s.acceptor.accept(*sock, ec);
    {
      std::lock_guard lk(s.mu);
      // The acceptor stays open until the server goes, so Shutdown never
      // touches a descriptor number that was reused.
      if (s.shutting) return ErrServerClosed();
    }
    if (ec) {
      if (ec == net::error::bad_descriptor || ec == net::error::invalid_argument) {
        return platform::Error::New("accept tcp: " + ec.message());
      }
      // Out of descriptors and the like: drop this one and go on.
      logger::Error().Str("error", ec.message()).Msg("http: ошибка приёма соединения");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    s.ReapDone();
    auto c = std::make_shared<Conn>();
    c->sock = std::move(sock);
    std::lock_guard lk(s.mu);
    s.conns.push_back(c);
    c->thread = std::thread([&s, c] { s.ServeConn(c); });
  }
}

platform::Error Server::Shutdown(std::chrono::nanoseconds timeout) {
  Impl& s = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::lock_guard lk(s.mu);
    s.shutting = true;
  }
  s.baseCtx.Cancel();
  // Wakes the blocked accept.
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  std::unique_lock lk(s.mu);
  for (auto& c : s.conns) {
    if (c->state == Conn::State::Idle) ::shutdown(c->sock->native_handle(), SHUT_RDWR);
  }
  const bool finished = s.cv.wait_until(lk, deadline, [&] {
    for (auto& c : s.conns) {
      if (c->state == Conn::State::Active) return false;
      // A connection that turned idle before it saw the stop.
      if (c->state == Conn::State::Idle) ::shutdown(c->sock->native_handle(), SHUT_RDWR);
    }
    return true;
  });
  lk.unlock();
  if (!finished) return platform::ErrDeadlineExceeded();
  s.ReapDone();
  return {};
}

}  // namespace gripton_remote_control::controllers::http
