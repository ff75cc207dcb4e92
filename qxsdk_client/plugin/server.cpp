#include "qxsdk_client/plugin/server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_interceptor.h>

#include "platform/chan.h"
#include "platform/gofmt.h"

namespace qxsdk_client::plugin {

using platform::Error;
using platform::GoSprintf;

namespace {

// How long calls still running at the end of serving get to answer before
// the connections are cut.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

std::string ErrnoText(int e) { return strerrordesc_np(e) ? strerrordesc_np(e) : "unknown error"; }

// Ignores the given signals while alive, then restores what was there.
class IgnoredSignals {
 public:
  explicit IgnoredSignals(std::vector<int> signals) : signals_(std::move(signals)), old_(signals_.size()) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (std::size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &ign, &old_[i]);
  }
  ~IgnoredSignals() {
    for (std::size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &old_[i], nullptr);
  }
  IgnoredSignals(const IgnoredSignals&) = delete;
  IgnoredSignals& operator=(const IgnoredSignals&) = delete;

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> old_;
};

// A fresh directory only this user can enter, holding the socket path; both
// are removed when it goes.
class SocketDir {
 public:
  static std::expected<std::unique_ptr<SocketDir>, Error> Make() {
    std::vector<std::string> bases;
    if (const char* tmp = ::getenv("TMPDIR"); tmp && *tmp == '/') bases.emplace_back(tmp);
    bases.emplace_back("/tmp");
    const std::size_t max_path = sizeof(sockaddr_un{}.sun_path) - 1;
    for (const std::string& base : bases) {
      std::string tmpl = base + "/" + std::string(SocketDirPrefix) + "XXXXXX";
      if (tmpl.size() + 1 + SocketFileName.size() > max_path) continue;
      if (::mkdtemp(tmpl.data()) == nullptr) {
        return std::unexpected(Error::New(GoSprintf("create socket directory in %s: %s", base, ErrnoText(errno))));
      }
      std::unique_ptr<SocketDir> d(new SocketDir);
      d->dir_ = tmpl;
      d->socket_ = tmpl + "/" + std::string(SocketFileName);
      // mkdtemp asks for 0700 but the umask may take more away.
      if (::chmod(d->dir_.c_str(), 0700) != 0) {
        return std::unexpected(Error::New(GoSprintf("chmod %s: %s", d->dir_, ErrnoText(errno))));
      }
      return d;
    }
    return std::unexpected(Error::New("create socket directory: temporary directory path too long for a socket"));
  }

  ~SocketDir() {
    ::unlink(socket_.c_str());
    ::rmdir(dir_.c_str());
  }
  SocketDir(const SocketDir&) = delete;
  SocketDir& operator=(const SocketDir&) = delete;

  const std::string& socket() const { return socket_; }

 private:
  SocketDir() = default;
  std::string dir_;
  std::string socket_;
};

// Watches standard input on a thread of its own and closes Eof() when it
// reaches its end (or cannot be read any more): the host closed it or is gone.
class StdinWatcher {
 public:
  static std::expected<std::unique_ptr<StdinWatcher>, Error> Start() {
    std::unique_ptr<StdinWatcher> w(new StdinWatcher);
    if (::pipe2(w->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return std::unexpected(Error::New(GoSprintf("pipe: %s", ErrnoText(errno))));
    }
    StdinWatcher* raw = w.get();
    w->thread_ = std::thread([raw] { raw->Run(); });
    return w;
  }

  ~StdinWatcher() {
    if (thread_.joinable()) {
      char one = 1;
      iovec iov{&one, 1};
      (void)::writev(wake_[1], &iov, 1);
      thread_.join();
    }
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  StdinWatcher(const StdinWatcher&) = delete;
  StdinWatcher& operator=(const StdinWatcher&) = delete;

  platform::RecvChan<std::monostate> Eof() const { return eof_; }

 private:
  StdinWatcher() = default;

  void Run() {
    // Signals are for the serving thread and the process's own handlers.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
        break;
      }
      if (fds[1].revents) return;  // told to stop: serving is over anyway
      if (fds[0].revents & POLLNVAL) break;
      if (!fds[0].revents) continue;
      // readv rather than read: the hardware simulation preloaded under tests
      // wraps read() with bookkeeping that is not safe across threads.
      iovec iov{buf, sizeof buf};
      const ssize_t n = ::readv(STDIN_FILENO, &iov, 1);
      if (n > 0) continue;  // the host sends nothing meaningful; drop it
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;
    }
    eof_.Close();
  }

  int wake_[2] = {-1, -1};
  platform::Chan<std::monostate> eof_;
  std::thread thread_;
};

// Counts the calls in progress, so that the end of serving waits for them but
// not for idle connections, which gRPC's own graceful shutdown would.
class CallsInFlight {
 public:
  void Begin() {
    std::lock_guard lk(mu_);
    ++n_;
  }
  void End() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) idle_.notify_all();
  }
  // True when no call is in progress, at `deadline` at the latest.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return idle_.wait_until(lk, deadline, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int n_ = 0;  // guarded by mu_
};

// Lives exactly as long as one call: gRPC makes it when the call arrives and
// destroys it after the call has ended.
class CallTracker final : public grpc::experimental::Interceptor {
 public:
  explicit CallTracker(std::shared_ptr<CallsInFlight> calls) : calls_(std::move(calls)) { calls_->Begin(); }
  ~CallTracker() override { calls_->End(); }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }

 private:
  std::shared_ptr<CallsInFlight> calls_;
};

class CallTrackerFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallTrackerFactory(std::shared_ptr<CallsInFlight> calls) : calls_(std::move(calls)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new CallTracker(calls_);
  }

 private:
  std::shared_ptr<CallsInFlight> calls_;
};

int Fail(const Error& err) {
  const std::string line = "plugin: " + err.Message() + "\n";
  ::fputs(line.c_str(), stderr);
  ::fflush(stderr);
  return 1;
}

int ServeImpl(const ServeConfig& cfg) {
  const char* cookie = cfg.handshake.cookie_key.empty() ? nullptr : ::getenv(cfg.handshake.cookie_key.c_str());
  if (cookie == nullptr || cfg.handshake.cookie_value != cookie) {
    ::fwrite(NotAPluginHostNotice.data(), 1, NotAPluginHostNotice.size(), stderr);
    ::fflush(stderr);
    return 1;
  }

  // Whatever the plugin prints reaches the host as it is printed.
  ::setvbuf(stdout, nullptr, _IOLBF, 0);
  // SIGINT is meant for the host's terminal; a host gone from the other end
  // of a pipe must not kill the plugin.
  IgnoredSignals ignored({SIGINT, SIGPIPE});

  auto dir = SocketDir::Make();
  if (!dir) return Fail(dir.error());

  ServiceRegistrar registrar;
  for (const auto& [name, p] : cfg.plugins) {
    if (!p) continue;
    if (Error err = p->GRPCServer(registrar)) {
      return Fail(Error::Wrap(GoSprintf("plugin %q: %v", name, err), err));
    }
  }

  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("unix:" + (*dir)->socket(), grpc::InsecureServerCredentials(), &port);
  // Requests carry whole buffers to write; gRPC's default limit is 4 MB.
  builder.SetMaxReceiveMessageSize(INT_MAX);
  for (const auto& service : registrar.services()) builder.RegisterService(service.get());
  auto calls = std::make_shared<CallsInFlight>();
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<CallTrackerFactory>(calls));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    return Fail(Error::New(GoSprintf("serve gRPC on unix:%s: cannot listen", (*dir)->socket())));
  }

  auto watcher = StdinWatcher::Start();
  if (!watcher) {
    server->Shutdown();
    return Fail(watcher.error());
  }

  const Announcement ann{CoreProtocolVersion, cfg.handshake.protocol_version, "unix", (*dir)->socket(), "grpc"};
  const std::string line = FormatAnnouncement(ann) + "\n";
  ::fputs(line.c_str(), stdout);
  ::fflush(stdout);

  platform::Select(platform::RecvCase((*watcher)->Eof()), platform::RecvCase(cfg.ctx.Done()));

  // Calls in progress get their answers; the host has asked for no more, so
  // its connection is then cut at once. Handlers still running after the
  // grace finish their work unanswered before Wait returns.
  calls->WaitIdle(std::chrono::steady_clock::now() + kShutdownGrace);
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  server.reset();
  watcher->reset();
  ::fflush(stdout);
  return 0;
}

}  // namespace

int Serve(const ServeConfig& cfg) {
  try {
    return ServeImpl(cfg);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("serve: ") + e.what()));
  } catch (...) {
    return Fail(Error::New("serve: unknown exception"));
  }
}

}  // namespace qxsdk_client::plugin
