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
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "platform/signal_hub.h"

namespace qxsdk_client::plugin {

using platform::Error;
using platform::GoSprintf;

namespace {

// How long calls still running at the end of serving get to answer before
// the connections are cut.
constexpr auto kShutdownGrace = std::chrono::seconds(2);
// How long the server then gets to stop; a call that still does not return
// (stuck where no stop reaches it) is abandoned with the process.
constexpr auto kStopBound = std::chrono::seconds(3);
// How long output written before the end of serving may wait for the host to
// read it; after that it is dropped rather than holding up the exit.
constexpr auto kOutputDrainBound = std::chrono::seconds(1);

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

// Carries what the process writes to standard output to the host. Standard
// output becomes a pipe of our own, and a thread copies it to the host's
// pipe: while serving at the host's pace; once serving ends, for a short
// while, and then it drops what the host does not take. A host that stops
// reading thus blocks the plugin's writers while serving (as a plain pipe
// would) but never its shutdown, even a writer already blocked in write().
class StdoutRelay {
 public:
  // Does nothing (and returns null) when standard output is not a pipe: only
  // a pipe's reader can hold a writer up indefinitely.
  static std::expected<std::unique_ptr<StdoutRelay>, Error> Start() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
    std::unique_ptr<StdoutRelay> r(new StdoutRelay);
    int inner[2];
    if (::pipe2(r->wake_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(inner, O_CLOEXEC) != 0) {
      return std::unexpected(Error::New(GoSprintf("pipe: %s", ErrnoText(errno))));
    }
    r->in_ = inner[0];
    r->saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (r->saved_ < 0) {
      ::close(inner[1]);
      return std::unexpected(Error::New(GoSprintf("dup standard output: %s", ErrnoText(errno))));
    }
    // A description of our own for the host's pipe, so that non-blocking
    // writes change nothing for others sharing the inherited one.
    const std::string self = "/proc/self/fd/" + std::to_string(r->saved_);
    r->out_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    r->out_nonblocking_ = r->out_ >= 0;
    if (r->out_ < 0) r->out_ = r->saved_;
    ::fflush(stdout);
    if (::dup2(inner[1], STDOUT_FILENO) < 0) {
      const int e = errno;
      ::close(inner[1]);
      return std::unexpected(Error::New(GoSprintf("redirect standard output: %s", ErrnoText(e))));
    }
    ::close(inner[1]);
    StdoutRelay* raw = r.get();
    r->thread_ = std::thread([raw] { raw->Run(); });
    return r;
  }

  // Gives the host at most kOutputDrainBound more to read what was written.
  void Release() {
    drain_until_ = std::chrono::steady_clock::now() + kOutputDrainBound;
    SetMode(kReleased);
  }

  // Puts the host's pipe back as standard output and ends the thread once
  // it has passed on (or dropped) what is left.
  ~StdoutRelay() {
    if (thread_.joinable()) {
      if (mode_.load() == kServing) Release();
      ::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      SetMode(kFinishing);
      thread_.join();
    }
    if (out_ != saved_ && out_ >= 0) ::close(out_);
    for (int fd : {saved_, in_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  StdoutRelay(const StdoutRelay&) = delete;
  StdoutRelay& operator=(const StdoutRelay&) = delete;

 private:
  enum Mode { kServing, kReleased, kFinishing };

  StdoutRelay() = default;

  void SetMode(Mode m) {
    mode_.store(m);
    char one = 1;
    iovec iov{&one, 1};
    (void)::writev(wake_[1], &iov, 1);
  }

  void DrainWake() {
    char buf[64];
    iovec iov{buf, sizeof buf};
    while (::readv(wake_[0], &iov, 1) > 0) {
    }
  }

  // Milliseconds a wait for the host may last now: none limit while serving.
  int HostWaitMs() const {
    if (mode_.load() == kServing) return -1;
    const auto left = drain_until_.load() - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  void Run() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{in_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int timeout = mode_.load() == kFinishing ? 0 : -1;
      const int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
        return;
      }
      if (fds[1].revents) DrainWake();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        // readv/writev rather than read/write: the hardware simulation
        // preloaded under tests wraps those with bookkeeping that is not
        // safe across threads.
        iovec iov{buf, sizeof buf};
        const ssize_t got = ::readv(in_, &iov, 1);
        if (got == 0) return;  // every writer is gone
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return;
        }
        Forward(buf, static_cast<std::size_t>(got));
        continue;
      }
      // Finishing and nothing left to read (a child may still hold the pipe).
      if (n == 0 && mode_.load() == kFinishing) return;
    }
  }

  // Writes to the host's pipe, at the host's pace while serving.
  void Forward(const char* p, std::size_t n) {
    while (n > 0 && !host_gone_) {
      pollfd fds[2] = {{out_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
      const int ready = ::poll(fds, 2, HostWaitMs());
      if (ready < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
        return;
      }
      if (fds[1].revents) DrainWake();
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        host_gone_ = true;
        return;
      }
      if (!(fds[0].revents & POLLOUT)) {
        if (ready == 0) return;  // the host did not read in time: drop it
        continue;                // woken: the mode may have changed
      }
      // On a blocking description, room for PIPE_BUF bytes is all POLLOUT
      // promises.
      const std::size_t chunk = out_nonblocking_ ? n : std::min<std::size_t>(n, PIPE_BUF);
      iovec iov{const_cast<char*>(p), chunk};
      const ssize_t put = ::writev(out_, &iov, 1);
      if (put < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        host_gone_ = true;  // EPIPE: nobody reads any more
        return;
      }
      p += put;
      n -= static_cast<std::size_t>(put);
    }
  }

  int in_ = -1;
  int saved_ = -1;
  int out_ = -1;
  bool out_nonblocking_ = false;
  bool host_gone_ = false;  // the thread's own
  int wake_[2] = {-1, -1};
  std::atomic<int> mode_{kServing};
  std::atomic<std::chrono::steady_clock::time_point> drain_until_{};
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
  // SIGTERM and SIGHUP end serving the way the end of standard input does,
  // so that the running commands are stopped and the socket goes. Blocked
  // before any thread starts; they stay blocked after serving, so that one
  // arriving late cannot turn the exit into a kill.
  const std::vector<int> stop_signals = {SIGTERM, SIGHUP};
  if (Error err = platform::BlockSignals(stop_signals)) return Fail(err);
  platform::SignalHub hub(stop_signals);
  if (Error err = hub.Start()) return Fail(err);
  platform::Chan<int> stop_signal(1);
  if (auto sub = hub.Subscribe(stop_signals, stop_signal); !sub) return Fail(sub.error());

  auto dir = SocketDir::Make();
  if (!dir) return Fail(dir.error());

  ServiceRegistrar registrar;
  for (const auto& [name, p] : cfg.plugins) {
    if (!p) continue;
    if (Error err = p->GRPCServer(registrar)) {
      return Fail(Error::Wrap(GoSprintf("plugin %q: %v", name, err), err));
    }
  }

  auto relay = StdoutRelay::Start();
  if (!relay) return Fail(relay.error());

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

  platform::Select(platform::RecvCase((*watcher)->Eof()), platform::RecvCase(cfg.ctx.Done()),
                   platform::RecvCase(platform::RecvChan<int>(stop_signal)));

  // From here on a host that no longer reads our output holds nothing up.
  if (*relay) (*relay)->Release();

  // The running commands are stopped, so that the calls waiting for them
  // return; calls in progress then get their answers, and the host, which
  // has asked for no more, has its connection cut. All of it on a thread of
  // its own and bounded: a call stuck where no stop reaches it must not keep
  // the process (and the hardware it drives) alive.
  platform::Chan<std::monostate> stopped;
  std::thread stopper([&] {
    if (cfg.stop_calls) cfg.stop_calls();
    calls->WaitIdle(std::chrono::steady_clock::now() + kShutdownGrace);
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
    stopped.Close();
  });
  if (stopped.RecvFor(kShutdownGrace + kStopBound).status == platform::ChanStatus::kTimedOut) {
    // The stuck call cannot be taken back; end the process without it, but
    // not before the socket is gone.
    dir->reset();
    ::_exit(0);
  }
  stopper.join();
  server.reset();
  watcher->reset();
  relay->reset();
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
