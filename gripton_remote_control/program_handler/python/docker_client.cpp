/*
 * Talks to the Docker Engine API over HTTP with libcurl, through a Unix socket or TCP with
 * optional TLS. The container calls go through Do, which settles the API version with a ping
 * first, runs one transfer while watching the caller's context, and turns a bad status into an
 * error with the daemon's own message. Waiting for a container runs on a separate thread that the
 * Wait object owns, and the negotiated version is shared between threads under a mutex. Container
 * logs arrive as framed chunks, which LogDemuxer joins into plain text up to a limit.
 */
#include "gripton_remote_control/program_handler/python/docker_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::program_handler::python {
namespace {

using lmf_lib::helpers::json::Json;
using lmf_lib::log::Errorf;
using platform::Error;

// How often a request in flight looks at its context.
constexpr int kPollMs = 50;
// Error bodies are short JSON texts; a runaway one is cut.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

// Run once per process, however many clients are made, and before the first handle exists, because
// libcurl's global setup isn't thread-safe in general.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "1.41" < "1.9" compares by number.
bool VersionLess(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<long> out;
    std::size_t start = 0;
    while (start <= v.size()) {
      const std::size_t dot = std::min(v.find('.', start), v.size());
      out.push_back(std::strtol(std::string(v.substr(start, dot - start)).c_str(), nullptr, 10));
      start = dot + 1;
    }
    return out;
  };
  return parts(a) < parts(b);
}

// A body of {"message":"no such container"} gives "Error response from daemon: no such container".
// If the body isn't JSON or has no message it is used as it is, and an empty one is replaced by
// the status number.
Error DaemonError(long status, const std::string& body) {
  std::string message;
  if (auto j = lmf_lib::helpers::json::Parse(body); j && j->is_object()) {
    lmf_lib::helpers::json::Read(*j, "message", message);
  }
  if (message.empty()) message = body.empty() ? "HTTP status " + std::to_string(status) : body;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return Error::New("Error response from daemon: " + message);
}

// What the two curl callbacks and Do share during one request. The callbacks run inside
// curl_multi_perform on the thread that called Do, so no lock is needed. The function pointers
// refer to Do's own arguments, which outlive the transfer.
struct Transfer {
  const std::function<void(long)>* onHeaders = nullptr;
  const std::function<void(std::string_view)>* onData = nullptr;
  CURL* easy = nullptr;
  long status = 0;
  bool headersDone = false;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Called by curl once per header line; the blank line marks the end of a header block. Returning
// less than size * n would make curl abort the transfer, so each path returns the full size.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !t->headersDone) {  // not an interim 1xx answer
      t->status = status;
      t->headersDone = true;
      if (t->onHeaders && *t->onHeaders) (*t->onHeaders)(status);
    }
    return size * n;
  }
  // A status line opens a new block, so headers of an earlier interim answer are dropped and don't
  // mix with those of the final one.
  if (line.rfind("HTTP/", 0) == 0) t->headers.clear();
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->headers[Lower(line.substr(0, colon))] = std::string(value);
  }
  return size * n;
}

// Streams the body to onData only for a 2xx status, so an error text never reaches a caller that
// expects logs. Otherwise the body is collected for Do; what goes beyond the cap is dropped but
// still reported as taken, which lets the transfer finish.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * n);
  if (t->onData && *t->onData && t->status >= 200 && t->status < 300) {
    (*t->onData)(chunk);
  } else if (t->body.size() < kMaxErrorBody) {
    t->body.append(chunk.substr(0, kMaxErrorBody - t->body.size()));
  }
  return size * n;
}

}  // namespace

// Takes the lookup as a parameter so that it can be run without the real environment. Unset and
// empty variables count the same, and an empty DOCKER_HOST leaves the default host of the config
// in place.
std::expected<DockerClientConfig, Error> DockerConfigFromEnv(const std::function<const char*(const char*)>& getenv) {
  auto env = [&](const char* k) {
    const char* v = getenv(k);
    return std::string(v ? v : "");
  };
  DockerClientConfig c;
  if (auto host = env("DOCKER_HOST"); !host.empty()) c.host = host;
  c.apiVersion = env("DOCKER_API_VERSION");
  c.certPath = env("DOCKER_CERT_PATH");
  // A certificate directory alone also means TLS; verification is never
  // switched off.
  c.tls = !env("DOCKER_TLS_VERIFY").empty() || !c.certPath.empty();
  if (c.tls && c.certPath.empty()) c.certPath = env("HOME") + "/.docker";
  return c;
}

DockerClient::DockerClient(DockerClientConfig config) : config_(std::move(config)) {}
DockerClient::~DockerClient() = default;

std::expected<std::unique_ptr<DockerClient>, Error> DockerClient::New(DockerClientConfig config) {
  GlobalInit();
  std::unique_ptr<DockerClient> c(new DockerClient(config));
  const std::string& host = config.host;
  if (host.rfind("unix://", 0) == 0 && host.size() > 7) {
    c->socketPath_ = host.substr(7);
  } else if (host.rfind("tcp://", 0) == 0 && host.size() > 6) {
    c->hostPort_ = host.substr(6);
    if (auto slash = c->hostPort_.find('/'); slash != std::string::npos) c->hostPort_.resize(slash);
  } else {
    return std::unexpected(Errorf("unable to parse docker host `%s`", host));
  }
  // A version given by the caller is final and switches off the ping. Otherwise the highest
  // supported one is the starting point until the engine has answered.
  if (!config.apiVersion.empty()) {
    c->version_ = config.apiVersion;
    c->negotiated_ = true;
  } else {
    c->version_ = std::string(kMaxAPIVersion);
  }
  return c;
}

std::expected<std::unique_ptr<DockerClient>, Error> DockerClient::FromEnv() {
  auto cfg = DockerConfigFromEnv();
  if (!cfg) return std::unexpected(cfg.error());
  return New(std::move(*cfg));
}

std::string DockerClient::BaseURL() const {
  // With a Unix socket curl connects to the socket path, so the host name here only completes the
  // URL.
  if (!socketPath_.empty()) return "http://localhost";
  return std::string(config_.tls ? "https://" : "http://") + hostPort_;
}

std::string DockerClient::APIVersion() {
  std::lock_guard lk(mu_);
  return version_;
}

// The lock is given up before the request, because Do takes the same mutex to store the answer.
// Two threads may therefore both ping; the first answer stored stays. The last argument asks for
// an unversioned request, without which Do would call back into Negotiate.
Error DockerClient::Negotiate(const platform::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (negotiated_) return nullptr;
  }
  auto r = Do(ctx, "GET", "/_ping", nullptr, nullptr, nullptr, false);
  if (!r) return r.error();
  return nullptr;
}

// Blocks until the transfer ends or ctx does. There is no overall time limit, only one for
// connecting, because waiting for a container can take as long as the container runs; the context
// has to bound it.
std::expected<DockerClient::Reply, Error> DockerClient::Do(const platform::Context& ctx, std::string_view method,
                                                           const std::string& path, const std::string* body,
                                                           const std::function<void(long)>& onHeaders,
                                                           const std::function<void(std::string_view)>& onData,
                                                           bool versioned) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  std::string url = BaseURL();
  if (versioned) {
    // A failed ping stops the request only if the context has ended. Otherwise the request goes
    // out with the current version and reports its own error, for example that the daemon can't be
    // reached.
    if (auto err = Negotiate(ctx); err && ctx.Err()) return std::unexpected(ctx.Err());
    url += "/v" + APIVersion();
  }
  url += path;

  Transfer t;
  t.onHeaders = &onHeaders;
  t.onData = &onData;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return std::unexpected(Error::New("error during connect: out of memory"));
  }
  t.easy = easy;
  curl_slist* headers = nullptr;
  // An empty Expect header keeps curl from asking for "100 Continue" before it sends a body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which would be unsafe in a program with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (!socketPath_.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, socketPath_.c_str());
  if (config_.tls) {
    const std::string ca = config_.certPath + "/ca.pem";
    const std::string cert = config_.certPath + "/cert.pem";
    const std::string key = config_.certPath + "/key.pem";
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    // The client's own certificate, when the engine asks for one.
    if (::access(cert.c_str(), R_OK) == 0 && ::access(key.c_str(), R_OK) == 0) {
      curl_easy_setopt(easy, CURLOPT_SSLCERT, cert.c_str());
      curl_easy_setopt(easy, CURLOPT_SSLKEY, key.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (body) {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      // curl doesn't copy this buffer. That is fine here because body belongs to the caller, who
      // is blocked until Do returns.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_multi_add_handle(multi, easy);

  Error err;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      err = Error::New("error during connect: transfer failed");
      break;
    }
    // Checked before the context, so a transfer that has just finished counts as finished even if
    // the context ended in the same moment.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (auto cerr = ctx.Err()) {
      err = cerr;
      break;
    }
    // Wakes on network activity or after kPollMs, so a cancelled context is noticed within about
    // 50ms even when the engine is silent.
    curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
  // The easy handle has to leave the multi handle before either is cleaned up, and the header list
  // is freed last because the easy handle refers to it until then.
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  if (err) return std::unexpected(err);
  if (result != CURLE_OK) {
    if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST) {
      return std::unexpected(
          Errorf("Cannot connect to the Docker daemon at %s. Is the docker daemon running?", config_.host));
    }
    return std::unexpected(Errorf("error during connect: %s %s: %s", method, url, curl_easy_strerror(result)));
  }
  // Stores the lower of the two versions, taking "1.24" for an engine that doesn't name one. This
  // comes before the status check, so a ping answered with an error status settles the version
  // too.
  if (!versioned && path == "/_ping") {
    std::lock_guard lk(mu_);
    if (!negotiated_) {
      auto it = t.headers.find("api-version");
      std::string server = it == t.headers.end() || it->second.empty() ? "1.24" : it->second;
      version_ = VersionLess(server, kMaxAPIVersion) ? server : std::string(kMaxAPIVersion);
      negotiated_ = true;
    }
  }
  if (t.status < 200 || t.status >= 300) return std::unexpected(DaemonError(t.status, t.body));
  return Reply{t.status, std::move(t.body)};
}

// An answer that can't be parsed and one without an id end in the same error, so a returned id is
// never empty.
std::expected<std::string, Error> DockerClient::ContainerCreate(const platform::Context& ctx, const Json& body) {
  auto text = lmf_lib::helpers::json::Dump(body);
  if (!text) return std::unexpected(text.error());
  auto r = Do(ctx, "POST", "/containers/create", &*text);
  if (!r) return std::unexpected(r.error());
  auto j = lmf_lib::helpers::json::Parse(r->body);
  std::string id;
  if (j) lmf_lib::helpers::json::Read(*j, "Id", id);
  if (id.empty()) return std::unexpected(Error::New("container create: no container id in the engine's answer"));
  return id;
}

Error DockerClient::ContainerStart(const platform::Context& ctx, const std::string& id) {
  auto r = Do(ctx, "POST", "/containers/" + id + "/start", nullptr);
  return r ? nullptr : r.error();
}

// Cancelling first makes the request in the thread give up at its next poll, so the join is short.
// The join is needed because the thread writes to this object through a raw pointer.
DockerClient::Wait::~Wait() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

// Returns once the engine has sent its answer headers, or the request has failed, so a caller can
// start the container afterwards without missing a quick exit. The outcome comes later, through
// one of the two channels. The thread uses this client, which must outlive the returned Wait.
std::unique_ptr<DockerClient::Wait> DockerClient::ContainerWait(const platform::Context& ctx, const std::string& id,
                                                                std::string_view condition) {
  std::unique_ptr<Wait> w(new Wait);
  w->ctx_ = platform::WithCancel(ctx);
  platform::Chan<std::monostate> registered(1);
  const std::string path = "/containers/" + id + "/wait?condition=" + std::string(condition);
  Wait* raw = w.get();
  // The channel is captured by value because the thread's last send can happen after this function
  // has returned.
  w->thread_ = std::thread([this, raw, path, registered] {
    auto r = Do(raw->ctx_, "POST", path, nullptr, [&](long) { registered.TrySend(std::monostate{}); });
    if (!r) {
      raw->err_.TrySend(r.error());
    } else {
      ContainerWaitResult res;
      auto j = lmf_lib::helpers::json::Parse(r->body);
      if (!j || !j->is_object()) {
        raw->err_.TrySend(Errorf("container wait: unreadable answer %q", r->body));
      } else {
        lmf_lib::helpers::json::Read(*j, "StatusCode", res.StatusCode);
        if (const Json* e = lmf_lib::helpers::json::Find(*j, "Error"); e && e->is_object()) {
          lmf_lib::helpers::json::Read(*e, "Message", res.ErrorMessage);
        }
        raw->result_.TrySend(std::move(res));
      }
    }
    // Closed after at most one value was sent on one of them, so a reader of the other channel
    // isn't left waiting.
    raw->result_.Close();
    raw->err_.Close();
    // Needed when the request failed before any headers came; without it Recv below would block
    // forever. If the signal was already given, TrySend does no harm.
    registered.TrySend(std::monostate{});
  });
  registered.Recv();
  return w;
}

// Calls onData on the calling thread, with chunks cut at arbitrary points and still in the
// engine's framing; LogDemuxer is made to take them in that form. The request doesn't ask to
// follow the log, so it ends with what has been written so far.
Error DockerClient::ContainerLogs(const platform::Context& ctx, const std::string& id,
                                  const std::function<void(std::string_view)>& onData) {
  auto r = Do(ctx, "GET", "/containers/" + id + "/logs?stdout=1&stderr=1", nullptr, nullptr, onData);
  return r ? nullptr : r.error();
}

Error DockerClient::ContainerRemove(const platform::Context& ctx, const std::string& id, bool force) {
  auto r = Do(ctx, "DELETE", "/containers/" + id + (force ? "?force=1" : ""), nullptr);
  return r ? nullptr : r.error();
}

// Takes chunks of any size and keeps its place between calls, so a header or payload may be split
// across several of them. The streams are joined in order of arrival. After the first error
// further data is ignored and the same error is returned.
Error LogDemuxer::Feed(std::string_view data) {
  while (!data.empty() && !err_) {
    if (payloadLeft_ == 0) {
      const std::size_t take = std::min(data.size(), sizeof header_ - headerLen_);
      std::copy_n(data.data(), take, header_ + headerLen_);
      headerLen_ += take;
      data.remove_prefix(take);
      if (headerLen_ < sizeof header_) break;
      headerLen_ = 0;
      if (header_[0] > 2) {
        err_ = Errorf("Unrecognized input header: %d", static_cast<int>(header_[0]));
        break;
      }
      // The length is big-endian in the last four header bytes: 0, 0, 1, 5 gives 256 + 5 = 261. A
      // length of 0 is fine, as the next pass simply reads another header.
      payloadLeft_ = (std::size_t{header_[4]} << 24) | (std::size_t{header_[5]} << 16) |
                     (std::size_t{header_[6]} << 8) | std::size_t{header_[7]};
      continue;
    }
    const std::size_t take = std::min(data.size(), payloadLeft_);
    // The inner min keeps the subtraction from wrapping below zero. With a limit of 10, 8 bytes
    // stored and 5 arriving, room is 2: two bytes are kept and truncated_ is set, yet all 5 are
    // consumed so that the next header is found in the right place.
    const std::size_t room = limit_ - std::min(limit_, out_.size());
    if (take > room) truncated_ = true;
    out_.append(data.substr(0, std::min(take, room)));
    payloadLeft_ -= take;
    data.remove_prefix(take);
  }
  return err_;
}

// To be called after the last chunk: leftover header bytes or an unfinished payload mean that the
// stream broke off in the middle of a frame.
Error LogDemuxer::Finish() const {
  if (err_) return err_;
  if (headerLen_ != 0 || payloadLeft_ != 0) return Error::New("unexpected EOF");
  return nullptr;
}

// Keeps tab, line feed and carriage return, and drops the other ASCII control characters,
// including escape and delete. Bytes from 0x80 up pass unchanged, so UTF-8 text stays whole.
std::string StripControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F) continue;
    out.push_back(ch);
  }
  return out;
}

}  // namespace gripton_remote_control::program_handler::python
