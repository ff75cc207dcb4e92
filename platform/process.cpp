#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
// glibc 2.36's header lacks the C++ linkage guards.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

extern char** environ;

namespace platform {
namespace {

// Go-style texts: "no such file or directory", "killed".
std::string Lowered(const char* text) {
  std::string s = text ? text : "unknown";
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string ErrnoText(int e) { return Lowered(strerrordesc_np(e)); }

Error SysError(const std::string& what, int e) { return Error::New(what + ": " + ErrnoText(e)); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Pipes use readv/writev rather than read/write: the hardware simulation
// preloaded under tests wraps read/write with bookkeeping that is not safe
// across threads, and pipes never need it.
ssize_t ReadSome(int fd, char* buf, std::size_t len) {
  iovec iov{buf, len};
  return ::readv(fd, &iov, 1);
}

ssize_t WriteSome(int fd, const char* buf, std::size_t len) {
  iovec iov{const_cast<char*>(buf), len};
  return ::writev(fd, &iov, 1);
}

// A pipe whose descriptors are above 0..2, so dup2 onto the standard
// descriptors in the child never clobbers another pipe end.
Error MakePipe(int fds[2], int extra_flags = 0) {
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) return SysError("pipe", errno);
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 3) {
      const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      const int e = errno;
      ::close(fds[i]);
      fds[i] = moved;
      if (moved < 0) {
        CloseFd(fds[0]);
        CloseFd(fds[1]);
        return SysError("pipe", e);
      }
    }
  }
  return nullptr;
}

std::vector<std::string> BuildEnv(const ProcessOptions& opts) {
  std::vector<std::string> env;
  if (opts.env) {
    env = *opts.env;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& add : opts.extra_env) {
    const std::string key = add.substr(0, add.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; });
    env.push_back(add);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strs) {
  std::vector<char*> out;
  out.reserve(strs.size() + 1);
  for (auto& s : strs) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Splits piped output into lines for a callback, or collects it.
struct Stream {
  int fd = -1;
  std::function<void(std::string_view)> on_line;
  std::string partial;
  std::string* collect = nullptr;  // guarded by the process's mutex
  std::size_t limit = 0;           // 0: none
  bool* truncated = nullptr;       // guarded by the process's mutex

  void Feed(const char* data, std::size_t n, std::mutex& mu) {
    if (!on_line) {
      std::lock_guard lk(mu);
      if (limit != 0 && collect->size() + n > limit) {
        *truncated = true;
        n = limit - std::min(limit, collect->size());
      }
      collect->append(data, n);
      return;
    }
    partial.append(data, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      Deliver(std::string_view(partial).substr(start, nl - start));
    }
    partial.erase(0, start);
  }
  void Finish() {
    CloseFd(fd);
    if (on_line && !partial.empty()) Deliver(partial);
    partial.clear();
  }
  void Deliver(std::string_view line) {
    try {
      on_line(line);
    } catch (...) {
      // A throwing callback must not end the runner: the pipe still has to be drained.
    }
  }
};

ExitStatus StatusOf(const siginfo_t& si) {
  ExitStatus st;
  if (si.si_code == CLD_EXITED) {
    st.code = si.si_status;
  } else if (si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED) {
    st.signal = si.si_status;
    st.core_dumped = si.si_code == CLD_DUMPED;
  }
  return st;
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  std::string s = "signal: " + Lowered(sigdescr_np(signal));
  if (core_dumped) s += " (core dumped)";
  return s;
}

Error ExitStatus::Err() const { return Success() ? Error() : Error::New(String()); }

std::expected<std::unique_ptr<Process>, Error> Process::Start(ProcessOptions opts) {
  if (opts.argv.empty()) return std::unexpected(Error::New("exec: no command"));
  if (opts.stdout_mode == OutputMode::kToStdout) {
    return std::unexpected(Error::New("exec: stdout cannot be redirected to itself"));
  }
  const std::string& prog = opts.argv[0];
  std::unique_ptr<Process> p(new Process);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fds : {in, out, err, wake}) {
      CloseFd(fds[0]);
      CloseFd(fds[1]);
    }
  };
  Error e;
  if (!e && opts.stdin_mode == StdinMode::kPipe) e = MakePipe(in);
  if (!e && opts.stdout_mode == OutputMode::kPipe) e = MakePipe(out);
  if (!e && opts.stderr_mode == OutputMode::kPipe) e = MakePipe(err);
  if (!e) e = MakePipe(wake, O_NONBLOCK);
  if (e) {
    close_all();
    return std::unexpected(Error::Wrap("fork/exec " + prog + ": " + e.Message(), e));
  }

  SpawnSetup s;
  auto* fa = &s.actions;
  switch (opts.stdin_mode) {
    case StdinMode::kNull: posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0); break;
    case StdinMode::kPipe: posix_spawn_file_actions_adddup2(fa, in[0], 0); break;
    case StdinMode::kInherit: break;
  }
  switch (opts.stdout_mode) {
    case OutputMode::kPipe: posix_spawn_file_actions_adddup2(fa, out[1], 1); break;
    case OutputMode::kDiscard: posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0); break;
    case OutputMode::kInherit:
    case OutputMode::kToStdout: break;
  }
  switch (opts.stderr_mode) {
    case OutputMode::kPipe: posix_spawn_file_actions_adddup2(fa, err[1], 2); break;
    case OutputMode::kDiscard: posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0); break;
    case OutputMode::kToStdout: posix_spawn_file_actions_adddup2(fa, 1, 2); break;
    case OutputMode::kInherit: break;
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(fa, opts.dir.c_str());
  // Descriptors other libraries opened without close-on-exec stay behind too.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setpgroup(&s.attr, 0);

  std::vector<std::string> args = opts.argv;
  std::vector<std::string> env = BuildEnv(opts);
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(env);
  pid_t pid = -1;
  const int rc = prog.find('/') != std::string::npos ? posix_spawn(&pid, prog.c_str(), fa, &s.attr, argv.data(), envp.data())
                                                     : posix_spawnp(&pid, prog.c_str(), fa, &s.attr, argv.data(), envp.data());
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    close_all();
    return std::unexpected(SysError("fork/exec " + prog, rc));
  }

  const int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) {
    const int pe = errno;
    ::kill(-pid, SIGKILL);
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return std::unexpected(SysError("pidfd_open", pe));
  }

  p->pid_ = pid;
  p->pidfd_ = pidfd;
  p->stdin_fd_ = in[1];
  p->stdout_fd_ = out[0];
  p->stderr_fd_ = err[0];
  p->wake_rd_ = wake[0];
  p->wake_wr_ = wake[1];
  p->stdout_line_ = std::move(opts.stdout_line);
  p->stderr_line_ = std::move(opts.stderr_line);
  p->wait_delay_ = opts.wait_delay;
  p->output_limit_ = opts.output_limit;
  Process* raw = p.get();
  try {
    p->runner_ = std::thread([raw] { raw->Run(); });
  } catch (const std::system_error& te) {
    // Without a runner nobody would reap it.
    ::kill(-pid, SIGKILL);
    siginfo_t si;
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si, WEXITED) < 0 && errno == EINTR) {
    }
    p->done_.Close();
    return std::unexpected(Error::New(std::string("start process runner: ") + te.what()));
  }
  return p;
}

void Process::Run() {
  // Signals belong to the threads that wait for them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  Stream streams[2];
  streams[0].fd = stdout_fd_;
  streams[0].on_line = stdout_line_;
  streams[0].collect = &stdout_;
  streams[1].fd = stderr_fd_;
  streams[1].on_line = stderr_line_;
  streams[1].collect = &stderr_;
  for (auto& s : streams) {
    s.limit = output_limit_;
    s.truncated = &truncated_;
  }
  stdout_fd_ = stderr_fd_ = -1;

  ExitStatus status;
  bool reaped = false;
  Clock::time_point exited_at;
  std::vector<char> buf(64 * 1024);

  for (;;) {
    if (reaped && streams[0].fd < 0 && streams[1].fd < 0) break;
    pollfd fds[4];
    int nfds = 0;
    int pid_slot = -1, stream_slot[2] = {-1, -1};
    if (!reaped) {
      pid_slot = nfds;
      fds[nfds++] = pollfd{pidfd_, POLLIN, 0};
    }
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd >= 0) {
        stream_slot[i] = nfds;
        fds[nfds++] = pollfd{streams[i].fd, POLLIN, 0};
      }
    }
    const int wake_slot = nfds;
    fds[nfds++] = pollfd{wake_rd_, POLLIN, 0};

    int timeout_ms = -1;
    if (reaped && wait_delay_) {
      const auto left = exited_at + *wait_delay_ - Clock::now();
      if (left <= Clock::duration::zero()) break;
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (::poll(fds, static_cast<nfds_t>(nfds), timeout_ms) < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
      break;
    }

    if (fds[wake_slot].revents) {
      // Told to stop reading: from now on only the exit matters.
      char drain[16];
      while (ReadSome(wake_rd_, drain, sizeof drain) > 0) {
      }
      for (auto& s : streams) s.Finish();
    }
    if (pid_slot >= 0 && fds[pid_slot].revents) {
      siginfo_t si{};
      int rc;
      while ((rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &si, WEXITED)) < 0 &&
             errno == EINTR) {
      }
      if (rc == 0) status = StatusOf(si);
      reaped = true;
      exited_at = Clock::now();
    }
    for (int i = 0; i < 2; ++i) {
      Stream& s = streams[i];
      if (stream_slot[i] < 0 || s.fd < 0 || !fds[stream_slot[i]].revents) continue;
      const ssize_t n = ReadSome(s.fd, buf.data(), buf.size());
      if (n > 0) {
        s.Feed(buf.data(), static_cast<std::size_t>(n), mu_);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        s.Finish();
      }
    }
  }
  for (auto& s : streams) s.Finish();
  if (!reaped) {
    // Only if poll itself failed: never leave a zombie behind.
    siginfo_t si{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &si, WEXITED) < 0 && errno == EINTR) {
    }
    status = StatusOf(si);
  }
  {
    std::lock_guard lk(mu_);
    status_ = status;
  }
  done_.Close();
}

void Process::StopReading() {
  const char one = 1;
  (void)WriteSome(wake_wr_, &one, 1);
}

Process::~Process() {
  if (runner_.joinable()) {
    if (done_.TryRecv().status != ChanStatus::kClosed) {
      KillGroup(SIGKILL);
      StopReading();
    }
    runner_.join();
  }
  CloseFd(stdin_fd_);
  CloseFd(pidfd_);
  CloseFd(wake_rd_);
  CloseFd(wake_wr_);
}

Error Process::WriteStdin(std::string_view data) {
  if (stdin_fd_ < 0) return Error::New("write stdin: not open");
  // A vanished reader must fail this write, not kill us with SIGPIPE: block it
  // in this thread and take away the one the write raises.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  Error err;
  while (!data.empty()) {
    const ssize_t n = WriteSome(stdin_fd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    const int e = errno;
    if (e == EPIPE && !was_pending) {
      const timespec zero{};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    err = SysError("write stdin", e);
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

void Process::CloseStdin() { CloseFd(stdin_fd_); }

Error Process::Signal(int sig) {
  if (pidfd_send_signal(pidfd_, sig, nullptr, 0) == 0 || errno == ESRCH) return nullptr;
  return SysError("signal", errno);
}

Error Process::KillGroup(int sig) {
  if (pid_ <= 0) return Error::New("kill process group: not started");
  // The group id stays ours while any member lives (the kernel does not reuse
  // it), so a group that is gone answers ESRCH.
  if (::kill(-pid_, sig) == 0 || errno == ESRCH) return nullptr;
  return SysError("kill process group", errno);
}

ExitStatus Process::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

ExitStatus Process::Wait() {
  done_.Recv();
  return Status();
}

std::optional<ExitStatus> Process::WaitFor(Clock::duration timeout) {
  if (done_.RecvFor(timeout).status != ChanStatus::kClosed) return std::nullopt;
  return Status();
}

std::optional<ExitStatus> Process::Wait(const Context& ctx) {
  if (done_.Recv(ctx).status != ChanStatus::kClosed) return std::nullopt;
  return Status();
}

std::string Process::Stdout() const {
  std::lock_guard lk(mu_);
  return stdout_;
}

std::string Process::Stderr() const {
  std::lock_guard lk(mu_);
  return stderr_;
}

bool Process::OutputTruncated() const {
  std::lock_guard lk(mu_);
  return truncated_;
}

CommandResult RunCommand(ProcessOptions opts, Clock::duration timeout) {
  CommandResult r;
  const auto deadline = Clock::now() + timeout;
  auto started = Process::Start(std::move(opts));
  if (!started) {
    r.err = started.error();
    return r;
  }
  Process& p = **started;
  if (auto st = p.WaitFor(deadline - Clock::now())) {
    r.exit_code = st->code;
    r.err = st->Err();
  } else {
    p.KillGroup(SIGKILL);
    // A descendant that left the group may still hold the pipes.
    p.StopReading();
    p.Wait();
    r.err = ErrDeadlineExceeded();
  }
  r.stdout_text = p.Stdout();
  r.stderr_text = p.Stderr();
  return r;
}

CommandResult RunCommand(const std::vector<std::string>& argv, Clock::duration timeout) {
  ProcessOptions opts;
  opts.argv = argv;
  return RunCommand(std::move(opts), timeout);
}

}  // namespace platform
