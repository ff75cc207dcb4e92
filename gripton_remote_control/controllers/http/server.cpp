// The only translation units with Boost.Beast: this one and websocket.cpp.
#include "gripton_remote_control/controllers/http/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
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

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();
// While the server stops, a client that does not read holds it no longer.
constexpr auto kStopWriteTimeout = std::chrono::seconds(2);

struct Conn {
  // Waiting: new, no byte received yet, and no thread: the poller watches
  // it; Idle: on its thread, no byte of a request received yet (or kept
  // alive between requests); Reading: a request is arriving; Active: its
  // handler runs; Stream: its handler holds an event stream open; Hijacked:
  // taken over as a WebSocket; Done: closed.
  enum class State { Waiting, Idle, Reading, Active, Stream, Hijacked, Done };
  std::shared_ptr<tcp::socket> sock;
  std::thread thread;
  uint64_t seq = 0;
  Clock::time_point accepted;
  // Guarded by the server's mutex: the socket is shut down (which ends any
  // blocking read or write on it) once `deadline` passes.
  State state = State::Idle;
  Clock::time_point deadline = kNever;
  bool evicted = false;     // shut down to make room; no longer counted
  bool streamGone = false;  // the client of its event stream has gone
};

// The key of the poller's wake-up among the connections' numbers.
constexpr uint64_t kWakeKey = ~uint64_t{0};

// "text/event-stream", with or without parameters.
bool IsEventStream(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  std::string_view type = contentType.substr(0, semi);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return EqualFold(type, "text/event-stream");
}

// At most one log line per interval for a failure that can repeat as fast as
// clients connect; the lines in between are counted in the next one.
class LogThrottle {
 public:
  // True when a line may be written now; `suppressed` is then the number of
  // occurrences left out since the last line.
  bool Allow(uint64_t& suppressed) {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    if (now < next_) {
      ++suppressed_;
      return false;
    }
    next_ = now + std::chrono::seconds(10);
    suppressed = suppressed_;
    suppressed_ = 0;
    return true;
  }

 private:
  std::mutex mu_;
  Clock::time_point next_{};
  uint64_t suppressed_ = 0;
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
  Impl(Handler h, ServerLimits l)
      : handler(std::move(h)), limits(l), ioc(std::make_shared<net::io_context>()), acceptor(*ioc) {
    if (limits.MaxConnections == 0) limits.MaxConnections = 1;
    if (limits.MaxEventStreams == 0) limits.MaxEventStreams = 1;
    if (limits.BodyMinRate == 0) limits.BodyMinRate = 1;
  }
  ~Impl() {
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void ServeConn(const std::shared_ptr<Conn>& c);
  // One request on `c`; false when the connection is to be closed.
  bool ServeRequest(const std::shared_ptr<Conn>& c, beast::flat_buffer& buf, bool first, bool& hijacked);
  bool ReadBody(const std::shared_ptr<Conn>& c, beast::flat_buffer& buf,
                bhttp::request_parser<bhttp::string_body>& parser, beast::error_code& ec);
  void ReapDone();
  // Makes room for one more connection; false when every connection runs a
  // request.
  bool Admit();
  void Refuse(tcp::socket& sock);
  void Watch();
  // A new connection waits for its first byte on the poller, without a
  // thread; false when the poller cannot take it.
  bool WaitLocked(const std::shared_ptr<Conn>& c);
  // Closes a waiting connection (it has no thread).
  void CloseWaitingLocked(const std::shared_ptr<Conn>& c);
  // Gives `c` its thread; false (and `c` refused) when none can be made.
  bool StartLocked(const std::shared_ptr<Conn>& c);
  // Moves `c` from the connections to the event streams; false when the
  // streams' cap is reached. `ctx` ends once the client is seen gone.
  bool EnterStream(const std::shared_ptr<Conn>& c, const platform::Context& ctx);
  // Back from a stream (if it was one): true when its client has gone.
  bool LeaveStream(const std::shared_ptr<Conn>& c);
  // The poller: a waiting connection's first byte (or its close), and the
  // close of an event stream's client.
  void Poll();
  platform::Error StartWatchdog();
  void StopWatchdog();

  void SetState(const std::shared_ptr<Conn>& c, Conn::State s, Clock::time_point deadline = kNever) {
    std::lock_guard lk(mu);
    c->state = s;
    SetDeadlineLocked(c, deadline);
    cv.notify_all();
  }
  void SetDeadline(const std::shared_ptr<Conn>& c, Clock::time_point deadline) {
    std::lock_guard lk(mu);
    SetDeadlineLocked(c, deadline);
  }
  void SetDeadlineLocked(const std::shared_ptr<Conn>& c, Clock::time_point deadline) {
    c->deadline = deadline;
    if (deadline < watchWake) watchCv.notify_all();
  }
  // The write of `data` bounded by the write time-out.
  bool WriteAll(const std::shared_ptr<Conn>& c, std::string_view data) {
    {
      std::lock_guard lk(mu);
      SetDeadlineLocked(c, Clock::now() + (shutting ? std::min<Clock::duration>(limits.WriteTimeout, kStopWriteTimeout)
                                                    : limits.WriteTimeout));
    }
    beast::error_code ec;
    net::write(*c->sock, net::buffer(data.data(), data.size()), ec);
    SetDeadline(c, kNever);
    return !ec;
  }
  void WriteSimple(const std::shared_ptr<Conn>& c, int status, std::string_view text);

  Handler handler;
  ServerLimits limits;
  std::shared_ptr<net::io_context> ioc;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  platform::Context baseCtx = platform::WithCancel(platform::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;  // guarded by mu
  uint64_t nextSeq = 0;                    // guarded by mu
  bool shutting = false;                   // guarded by mu
  // The watchdog that ends connections past their deadline.
  std::thread watchdog;
  std::condition_variable watchCv;
  Clock::time_point watchWake = kNever;  // guarded by mu
  bool watchStop = false;                // guarded by mu
  // What the poller watches, by connection number: the waiting connections
  // and the event streams (with the context that ends a stream).
  struct Polled {
    std::shared_ptr<Conn> conn;
    platform::Context ctx;
  };
  std::map<uint64_t, Polled> polled;  // guarded by mu
  std::size_t streamCount = 0;        // guarded by mu
  int epollFd = -1;
  int wakeFd = -1;
  std::thread poller;
  bool polling = false;  // guarded by mu
  LogThrottle acceptLog, threadLog, capLog, streamLog;
};

namespace {

class Writer final : public ResponseWriter {
 public:
  Writer(Server::Impl& server, std::shared_ptr<Conn> conn, const bhttp::request<bhttp::string_body>& req,
         const Request& r, bool keepAlive)
      : server_(server), conn_(std::move(conn)), req_(req), r_(r), keepAlive_(keepAlive) {}

  bool Flush() override {
    if (hijacked_ || broken_) return !broken_;
    if (!headersSent_ && Status() == 200 && r_.Method != "HEAD" && IsEventStream(header_.Get("Content-Type")) &&
        !server_.EnterStream(conn_, r_.Ctx)) {
      RefuseStream();
      return false;
    }
    if (!headersSent_) {
      // An HTTP/1.0 client reads no chunks: the end of a stream is the close.
      chunked_ = BodyAllowed(Status()) && r_.Method != "HEAD" && req_.version() >= 11;
      const bool delimited = chunked_ || !BodyAllowed(Status()) || r_.Method == "HEAD";
      if (!delimited) keepAlive_ = false;
      if (!SendHead(chunked_ ? -1 : (delimited ? 0 : -2))) return false;
    }
    if (!body_.empty() && BodyAllowed(Status()) && r_.Method != "HEAD") {
      std::string out;
      if (chunked_) {
        out = fmt::format("{:x}\r\n", body_.size());
        out += body_;
        out += "\r\n";
      } else {
        out = body_;
      }
      body_.clear();
      return SendRaw(out);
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
    auto ws = AcceptWebSocket(conn_->sock, req_, server_.limits.MaxWebSockets);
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
    Flush();
    if (chunked_) SendRaw("0\r\n\r\n");
  }

  bool hijacked() const { return hijacked_; }
  bool broken() const { return broken_; }
  // Decided before the header went out, which said so.
  bool keepAlive() const { return keepAlive_; }

 private:
  // length >= 0: that many bytes; -1: chunked; -2: until the close.
  bool SendHead(long length) {
    headersSent_ = true;
    const int status = Status();
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                   std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))));
    if (!header_.Has("Date")) header_.Set("Date", HTTPDate());
    if (BodyAllowed(status)) {
      if (!header_.Has("Content-Type") && length != 0) header_.Set("Content-Type", SniffContentType(body_));
      header_.Del("Transfer-Encoding");
      if (length == -1) {
        header_.Del("Content-Length");
        header_.Set("Transfer-Encoding", "chunked");
      } else if (length == -2) {
        header_.Del("Content-Length");
      } else if (!header_.Has("Content-Length")) {
        header_.Set("Content-Length", std::to_string(length));
      }
    }
    // A handler may ask for the close itself; otherwise the connection stays
    // as the request asked.
    for (const auto& [k, v] : header_.Fields()) {
      if (EqualFold(k, "Connection") && EqualFold(v, "close")) keepAlive_ = false;
    }
    if (keepAlive_) {
      std::lock_guard lk(server_.mu);
      if (server_.shutting) keepAlive_ = false;
    }
    if (!keepAlive_) {
      header_.Set("Connection", "close");
    } else if (req_.version() < 11) {
      header_.Set("Connection", "keep-alive");
    } else if (header_.Has("Connection") && !EqualFold(header_.Get("Connection"), "upgrade")) {
      header_.Del("Connection");
    }
    for (const auto& [k, v] : header_.Fields()) {
      // Header values never carry line breaks onto the wire.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      head += k + ": " + v + "\r\n";
    }
    head += "\r\n";
    return SendRaw(head);
  }

  // Beyond the streams' cap: 503, and the handler sees its client gone.
  void RefuseStream() {
    headersSent_ = true;
    keepAlive_ = false;
    uint64_t suppressed = 0;
    if (server_.streamLog.Allow(suppressed)) {
      logger::Warn().Uint("limit", server_.limits.MaxEventStreams).Uint("repeated", suppressed).Msg(
          "http: достигнут предел числа потоков событий");
    }
    server_.WriteSimple(conn_, 503, "503 Service Unavailable: too many event streams\n");
    broken_ = true;
  }

  bool SendRaw(std::string_view data) {
    if (broken_) return false;
    if (!server_.WriteAll(conn_, data)) broken_ = true;
    return !broken_;
  }

  Server::Impl& server_;
  std::shared_ptr<Conn> conn_;
  const bhttp::request<bhttp::string_body>& req_;
  const Request& r_;
  bool keepAlive_;
  bool headersSent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
};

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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Why the server itself refuses a request header, or empty.
std::pair<int, std::string_view> CheckHeader(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& m = parser.get();
  if (m.version() >= 11 && m.find(bhttp::field::host) == m.end()) {
    return {400, "400 Bad Request: missing required Host header"};
  }
  if (m.count(bhttp::field::host) > 1) return {400, "400 Bad Request: too many Host headers"};
  if (m.find(bhttp::field::transfer_encoding) != m.end()) {
    // Only chunked is read; a body in any other coding would be taken as it is.
    if (m.count(bhttp::field::transfer_encoding) > 1 ||
        !EqualFold(Trim(std::string_view(m[bhttp::field::transfer_encoding])), "chunked")) {
      return {501, "501 Not Implemented: unsupported transfer encoding"};
    }
    if (m.find(bhttp::field::content_length) != m.end()) {
      return {400, "400 Bad Request: both Transfer-Encoding and Content-Length"};
    }
  }
  return {0, {}};
}

bool IsOutOfThreads(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory;
}

}  // namespace

void Server::Impl::WriteSimple(const std::shared_ptr<Conn>& c, int status, std::string_view text) {
  WriteAll(c, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                          "Content-Length: {}\r\n\r\n{}",
                          status, std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))),
                          text.size(), text));
}

bool Server::Impl::ReadBody(const std::shared_ptr<Conn>& c, beast::flat_buffer& buf,
                            bhttp::request_parser<bhttp::string_body>& parser, beast::error_code& ec) {
  const auto start = Clock::now();
  uint64_t received = 0;
  while (!parser.is_done()) {
    const auto allowed = limits.ReadHeaderTimeout + std::chrono::seconds(received / limits.BodyMinRate);
    SetDeadline(c, start + allowed);
    received += bhttp::read_some(*c->sock, buf, parser, ec);
    if (ec) break;
  }
  SetDeadline(c, kNever);
  return !ec;
}

bool Server::Impl::ServeRequest(const std::shared_ptr<Conn>& c, beast::flat_buffer& buf, bool first, bool& hijacked) {
  tcp::socket& sock = *c->sock;
  beast::error_code ec;
  if (buf.size() == 0) {
    // Until a byte of the request arrives the connection is idle and may
    // give way to a new one (Admit). A new connection has the header bound
    // from its accept on, a kept-alive one the idle bound.
    SetState(c, Conn::State::Idle,
             first ? c->accepted + limits.ReadHeaderTimeout : Clock::now() + limits.IdleTimeout);
    {
      std::lock_guard lk(mu);
      if (shutting) return false;
    }
    sock.wait(tcp::socket::wait_read, ec);
    if (ec) return false;
    SetState(c, Conn::State::Reading,
             (first ? c->accepted : Clock::now()) + limits.ReadHeaderTimeout);
  } else if (!first) {
    SetState(c, Conn::State::Reading, Clock::now() + limits.ReadHeaderTimeout);
  }
  {
    std::lock_guard lk(mu);
    if (shutting) return false;
  }
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(1u << 20);
  parser.body_limit(kMaxBodyBytes);
  bhttp::read_header(sock, buf, parser, ec);
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      WriteSimple(c, 431, "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::body_limit) {
      WriteSimple(c, 413, "http: request body too large");
    } else if (ec != bhttp::error::end_of_stream && ec != net::error::eof && ec != net::error::connection_reset &&
               ec != net::error::not_connected && ec != net::error::operation_aborted &&
               ec != net::error::shut_down && buf.size() > 0) {
      WriteSimple(c, 400, "400 Bad Request");
    }
    return false;
  }
  if (auto [status, text] = CheckHeader(parser); status != 0) {
    WriteSimple(c, status, text);
    return false;
  }
  const auto& head = parser.get();
  if (EqualFold(std::string_view(head[bhttp::field::expect]), "100-continue") && !parser.is_done()) {
    if (!WriteAll(c, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  if (!ReadBody(c, buf, parser, ec)) {
    if (ec == bhttp::error::body_limit) {
      WriteSimple(c, 413, "http: request body too large");
    } else if (ec != net::error::shut_down && ec != net::error::eof && ec != bhttp::error::partial_message) {
      WriteSimple(c, 400, "400 Bad Request");
    }
    return false;
  }
  {
    std::lock_guard lk(mu);
    if (shutting) return false;
    c->state = Conn::State::Active;
    cv.notify_all();
  }
  const auto& msg = parser.get();
  Request r;
  if (!BuildRequest(msg, sock, r)) {
    WriteSimple(c, 400, "400 Bad Request");
    return false;
  }
  const platform::Context reqCtx = platform::WithCancel(baseCtx);
  r.Ctx = reqCtx;
  Writer w(*this, c, msg, r, msg.keep_alive());
  try {
    handler(w, r);
  } catch (const std::system_error& e) {
    // Out of threads or memory: this request fails, the program goes on.
    const bool busy = IsOutOfThreads(e);
    logger::Error().Str("path", r.Path).Msg(platform::GoSprintf("http: обработчик завершился исключением: %s", e.what()));
    if (!w.hijacked()) {
      w.Headers() = Header();
      if (busy) {
        Error(w, "503 Service Unavailable", 503);
      } else {
        Error(w, "500 Internal Server Error", 500);
      }
    }
  } catch (const std::exception& e) {
    logger::Error().Str("path", r.Path).Msg(platform::GoSprintf("http: обработчик завершился исключением: %s", e.what()));
    if (!w.hijacked()) {
      w.Headers() = Header();
      Error(w, "500 Internal Server Error", 500);
    }
  } catch (...) {
    logger::Error().Str("path", r.Path).Msg("http: обработчик завершился исключением");
  }
  const bool streamGone = LeaveStream(c);
  reqCtx.Cancel();
  // Nobody reads the end of a stream whose client has gone.
  if (streamGone) return false;
  if (w.hijacked()) {
    hijacked = true;
    return false;
  }
  w.Finish();
  return w.keepAlive() && !w.broken();
}

void Server::Impl::ServeConn(const std::shared_ptr<Conn>& c) {
  beast::flat_buffer buf;
  bool hijacked = false;
  bool first = true;
  try {
    while (ServeRequest(c, buf, first, hijacked)) first = false;
  } catch (const std::exception& e) {
    logger::Error().Msg(platform::GoSprintf("http: ошибка соединения: %s", e.what()));
  }
  std::lock_guard lk(mu);
  // Closed under the lock, so that nobody shuts down a descriptor number
  // that was reused.
  if (!hijacked) {
    beast::error_code ec;
    c->sock->shutdown(tcp::socket::shutdown_send, ec);
    c->sock->close(ec);
  }
  c->state = Conn::State::Done;
  c->deadline = kNever;
  cv.notify_all();
  watchCv.notify_all();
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

bool Server::Impl::Admit() {
  std::lock_guard lk(mu);
  std::size_t open = 0;
  for (auto& c : conns) {
    if (c->evicted || c->state == Conn::State::Done || c->state == Conn::State::Hijacked ||
        c->state == Conn::State::Stream) {
      continue;
    }
    ++open;
  }
  if (open < limits.MaxConnections) return true;
  // Only a connection without a request in progress gives way, the oldest
  // first (the list is in the order of accept): one with no byte of a
  // request received. Bytes its thread has not looked at yet count as a
  // request in progress, so a request never loses its connection to a
  // flood of silent ones; a request that has begun is never cut.
  for (auto& c : conns) {
    if (c->evicted || (c->state != Conn::State::Waiting && c->state != Conn::State::Idle)) continue;
    int pending = 0;
    if (::ioctl(c->sock->native_handle(), FIONREAD, &pending) == 0 && pending > 0) continue;
    c->evicted = true;
    if (c->state == Conn::State::Waiting) {
      CloseWaitingLocked(c);
    } else {
      ::shutdown(c->sock->native_handle(), SHUT_RDWR);
    }
    return true;
  }
  return false;
}

bool Server::Impl::WaitLocked(const std::shared_ptr<Conn>& c) {
  if (!polling) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c->seq;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, c->sock->native_handle(), &ev) < 0) return false;
  c->state = Conn::State::Waiting;
  polled.emplace(c->seq, Polled{c, {}});
  return true;
}

void Server::Impl::CloseWaitingLocked(const std::shared_ptr<Conn>& c) {
  // Off the set before the descriptor is closed and its number reused.
  ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->sock->native_handle(), nullptr);
  polled.erase(c->seq);
  beast::error_code ec;
  c->sock->close(ec);
  c->state = Conn::State::Done;
  c->deadline = kNever;
  cv.notify_all();
}

bool Server::Impl::StartLocked(const std::shared_ptr<Conn>& c) {
  // Made under the lock: the thread is in place before anybody can join it.
  try {
    c->thread = std::thread([this, c] { ServeConn(c); });
    return true;
  } catch (const std::system_error& e) {
    // No thread for this connection: it is refused, the server goes on.
    uint64_t suppressed = 0;
    if (threadLog.Allow(suppressed)) {
      logger::Error().Str("error", e.what()).Uint("repeated", suppressed).Msg(
          "http: не удалось запустить поток соединения");
    }
    Refuse(*c->sock);
    c->state = Conn::State::Done;
    c->deadline = kNever;
    return false;
  }
}

bool Server::Impl::EnterStream(const std::shared_ptr<Conn>& c, const platform::Context& ctx) {
  std::lock_guard lk(mu);
  if (streamCount >= limits.MaxEventStreams) return false;
  ++streamCount;
  c->state = Conn::State::Stream;
  if (polling) {
    // Not the client's data (nothing more is read while the stream runs):
    // only its close or a reset.
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->seq;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, c->sock->native_handle(), &ev) == 0) polled.emplace(c->seq, Polled{c, ctx});
  }
  cv.notify_all();
  return true;
}

bool Server::Impl::LeaveStream(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu);
  if (c->state != Conn::State::Stream) return false;
  --streamCount;
  // Off the set before the descriptor can be closed and its number reused.
  if (polled.erase(c->seq) > 0) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->sock->native_handle(), nullptr);
  c->state = Conn::State::Active;
  return c->streamGone;
}

void Server::Impl::Poll() {
  std::array<epoll_event, 256> events{};
  for (;;) {
    const int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger::Error().Str("error", std::strerror(errno)).Msg("http: ошибка ожидания событий соединений");
      std::lock_guard lk(mu);
      // What waits is closed; new connections get their thread at once.
      polling = false;
      for (auto it = polled.begin(); it != polled.end();) {
        auto c = (it++)->second.conn;
        if (c->state == Conn::State::Waiting) CloseWaitingLocked(c);
      }
      return;
    }
    std::vector<platform::Context> gone;
    {
      std::lock_guard lk(mu);
      for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events[static_cast<size_t>(i)];
        if (ev.data.u64 == kWakeKey) {
          if (watchStop) return;
          continue;
        }
        auto it = polled.find(ev.data.u64);
        if (it == polled.end()) continue;
        const std::shared_ptr<Conn> c = it->second.conn;
        if (c->state == Conn::State::Stream) {
          c->streamGone = true;
          gone.push_back(it->second.ctx);
          continue;
        }
        if (c->state != Conn::State::Waiting) continue;
        // The first byte, or the client gone without one.
        int pending = 0;
        if ((ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 &&
            (::ioctl(c->sock->native_handle(), FIONREAD, &pending) != 0 || pending == 0)) {
          CloseWaitingLocked(c);
          continue;
        }
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->sock->native_handle(), nullptr);
        polled.erase(it);
        c->state = Conn::State::Idle;
        StartLocked(c);
      }
    }
    // The handler ends with its context, and its connection with it.
    for (auto& ctx : gone) ctx.Cancel();
  }
}

void Server::Impl::Refuse(tcp::socket& sock) {
  // From the accepting thread: one attempt, never a wait.
  static constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Retry-After: 1\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";
  beast::error_code ec;
  sock.non_blocking(true, ec);
  sock.write_some(net::buffer(kReply), ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  // What the client sent already, so that the close sends no reset ahead of
  // the reply.
  char scratch[4096];
  for (int i = 0; i < 16; ++i) {
    sock.read_some(net::buffer(scratch), ec);
    if (ec) break;
  }
  sock.close(ec);
}

void Server::Impl::Watch() {
  std::unique_lock lk(mu);
  while (!watchStop) {
    const auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    bool reap = false;
    for (auto& c : conns) {
      if (c->state == Conn::State::Done) {
        reap = true;
        continue;
      }
      if (c->state == Conn::State::Hijacked) continue;
      if (c->deadline <= now && c->state == Conn::State::Waiting) {
        CloseWaitingLocked(c);
        reap = true;
      } else if (c->deadline <= now) {
        ::shutdown(c->sock->native_handle(), SHUT_RDWR);
        c->deadline = kNever;
      } else {
        next = std::min(next, c->deadline);
      }
    }
    if (reap) {
      lk.unlock();
      ReapDone();
      lk.lock();
      continue;
    }
    watchWake = next;
    watchCv.wait_until(lk, next);
    watchWake = kNever;
  }
}

platform::Error Server::Impl::StartWatchdog() {
  std::lock_guard lk(mu);
  if (watchdog.joinable()) return {};
  if (epollFd < 0) {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return platform::Error::New(std::string("http: epoll_create1: ") + std::strerror(errno));
  }
  if (wakeFd < 0) {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return platform::Error::New(std::string("http: eventfd: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) < 0) {
      return platform::Error::New(std::string("http: epoll_ctl: ") + std::strerror(errno));
    }
  }
  try {
    watchdog = std::thread([this] { Watch(); });
  } catch (const std::system_error& e) {
    return platform::Error::New(std::string("http: не удалось запустить поток сервера: ") + e.what());
  }
  try {
    poller = std::thread([this] { Poll(); });
    polling = true;
  } catch (const std::system_error& e) {
    // New connections then get their thread at once, and a stream ends only
    // when a write to its gone client fails.
    logger::Error().Str("error", e.what()).Msg("http: не удалось запустить поток сервера");
  }
  return {};
}

void Server::Impl::StopWatchdog() {
  std::thread t, pollThread;
  {
    std::lock_guard lk(mu);
    watchStop = true;
    watchCv.notify_all();
    t = std::move(watchdog);
    pollThread = std::move(poller);
  }
  if (wakeFd >= 0) {
    const uint64_t one = 1;
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  if (t.joinable()) t.join();
  if (pollThread.joinable()) pollThread.join();
  // Nobody takes a waiting connection any more.
  std::lock_guard lk(mu);
  polling = false;
  for (auto& c : conns) {
    if (c->state == Conn::State::Waiting) CloseWaitingLocked(c);
  }
}

Server::Server(Handler handler, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}

Server::~Server() {
  // The watchdog goes first: it joins finished connections too.
  impl_->StopWatchdog();
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(impl_->mu);
    impl_->shutting = true;
    conns = impl_->conns;
    // Nothing waits for a client any more, in a request or not.
    for (auto& c : conns) {
      if (c->state != Conn::State::Done && c->state != Conn::State::Hijacked) {
        ::shutdown(c->sock->native_handle(), SHUT_RDWR);
      }
    }
  }
  impl_->baseCtx.Cancel();
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

platform::Error Server::Listen(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  std::string host(colon == std::string_view::npos ? std::string_view() : addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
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
  if (!ec && ep.protocol() == tcp::v6() && host.empty()) acc.set_option(net::ip::v6_only(false), ec);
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
  if (auto err = s.StartWatchdog()) return err;
  // Out of descriptors the pending connection stays queued and accept fails
  // again at once: wait, longer each time, and say so once an interval.
  auto delay = std::chrono::milliseconds(0);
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
      if (ec == net::error::connection_aborted || ec == net::error::connection_reset) continue;
      uint64_t suppressed = 0;
      if (s.acceptLog.Allow(suppressed)) {
        logger::Error().Str("error", ec.message()).Uint("repeated", suppressed).Msg("http: ошибка приёма соединения");
      }
      delay = std::clamp(delay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      std::unique_lock lk(s.mu);
      s.cv.wait_for(lk, delay, [&] { return s.shutting; });
      continue;
    }
    delay = std::chrono::milliseconds(0);
    s.ReapDone();
    if (!s.Admit()) {
      uint64_t suppressed = 0;
      if (s.capLog.Allow(suppressed)) {
        logger::Warn().Uint("limit", s.limits.MaxConnections).Uint("repeated", suppressed).Msg(
            "http: достигнут предел числа соединений");
      }
      s.Refuse(*sock);
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->sock = std::move(sock);
    c->accepted = Clock::now();
    std::lock_guard lk(s.mu);
    c->seq = s.nextSeq++;
    s.SetDeadlineLocked(c, c->accepted + s.limits.ReadHeaderTimeout);
    s.conns.push_back(c);
    // A thread only once the first byte is there: silent connections,
    // however many come, cost the accept nothing more, so it keeps up with
    // them and a request behind them is taken in at once.
    if (!s.WaitLocked(c)) s.StartLocked(c);
  }
}

platform::Error Server::Shutdown(std::chrono::nanoseconds timeout) {
  Impl& s = *impl_;
  const auto deadline = Clock::now() + timeout;
  {
    std::lock_guard lk(s.mu);
    s.shutting = true;
    s.cv.notify_all();
  }
  s.baseCtx.Cancel();
  // Wakes the blocked accept.
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  std::unique_lock lk(s.mu);
  // Connections without a request in progress, and those whose request is
  // still arriving, are closed; requests being handled may finish.
  const auto closeWaiting = [&] {
    for (auto& c : s.conns) {
      if (c->state == Conn::State::Waiting) {
        s.CloseWaitingLocked(c);
      } else if (c->state == Conn::State::Idle || c->state == Conn::State::Reading) {
        ::shutdown(c->sock->native_handle(), SHUT_RDWR);
      }
    }
  };
  closeWaiting();
  const auto writeBound = Clock::now() + kStopWriteTimeout;
  const auto running = [](const std::shared_ptr<Conn>& c) {
    return c->state == Conn::State::Active || c->state == Conn::State::Stream;
  };
  for (auto& c : s.conns) {
    if (running(c) && c->deadline > writeBound && c->deadline != kNever) {
      s.SetDeadlineLocked(c, writeBound);
    }
  }
  const bool finished = s.cv.wait_until(lk, deadline, [&] {
    for (auto& c : s.conns) {
      if (running(c)) return false;
    }
    // A connection that turned idle before it saw the stop.
    closeWaiting();
    return true;
  });
  lk.unlock();
  if (!finished) return platform::ErrDeadlineExceeded();
  s.ReapDone();
  return {};
}

}  // namespace gripton_remote_control::controllers::http
