#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
// glibc 2.36's header lacks the C++ linkage guards.
extern "C" {
#include <sys/pidfd.h>
}
#include <dirent.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <set>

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


// ---- What runs in a forked child. Only plain system calls from here on to
// the exec: the program has other threads, whose locks the child may have
// inherited held, and no wrapper that a library or a tool preloaded under
// tests (the hardware simulation, a sanitizer) puts around the C library may
// run in the child. The same calls serve the parent's orphan sweep.
#define GR_CHILD_CODE __attribute__((no_sanitize("thread")))

// The kernel's own layout of a signal action (without the C library's).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

GR_CHILD_CODE long SysPrctl(int option, unsigned long arg) { return ::syscall(SYS_prctl, option, arg, 0UL, 0UL, 0UL); }
GR_CHILD_CODE pid_t SysGetppid() { return static_cast<pid_t>(::syscall(SYS_getppid)); }
GR_CHILD_CODE pid_t SysGetpid() { return static_cast<pid_t>(::syscall(SYS_getpid)); }
GR_CHILD_CODE long SysKill(pid_t pid, int sig) { return ::syscall(SYS_kill, pid, sig); }
GR_CHILD_CODE pid_t SysWait(pid_t pid, int* status, int options) {
  return static_cast<pid_t>(::syscall(SYS_wait4, pid, status, options, nullptr));
}
[[noreturn]] GR_CHILD_CODE void SysExit(int code) {
  for (;;) ::syscall(SYS_exit_group, code);
}
GR_CHILD_CODE void SysDefaultAction(int sig) {
  const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
}
GR_CHILD_CODE void SysSetMask(int how, std::uint64_t mask) {
  ::syscall(SYS_rt_sigprocmask, how, &mask, nullptr, sizeof mask);
}
constexpr std::uint64_t SigBit(int sig) { return std::uint64_t{1} << (sig - 1); }

GR_CHILD_CODE long SysOpen(const char* path, int flags) { return ::syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, 0); }
GR_CHILD_CODE void SysClose(int fd) { ::syscall(SYS_close, fd); }

// Moves `from` onto `to` (a descriptor of 0..2) without close-on-exec.
GR_CHILD_CODE bool MoveFd(int from, int to) {
  if (from == to) return ::syscall(SYS_fcntl, to, F_SETFD, 0) == 0;
  return ::syscall(SYS_dup3, from, to, 0) == to;
}

// Decimal digits of `v` appended at `out`; returns the end.
GR_CHILD_CODE char* PutNumber(char* out, long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 24);
  while (n > 0) *out++ = digits[--n];
  return out;
}

GR_CHILD_CODE char* PutText(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

// Reads up to `size - 1` bytes of a small file; -1 when it cannot be read.
GR_CHILD_CODE long ReadSmall(const char* path, char* buf, std::size_t size) {
  const long fd = SysOpen(path, O_RDONLY);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got + 1 < size) {
    const long n = ::syscall(SYS_read, fd, buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  SysClose(static_cast<int>(fd));
  buf[got] = '\0';
  return static_cast<long>(got);
}

// Adds the children of every thread of `pid` to `out` (while there is room).
GR_CHILD_CODE void AddChildren(pid_t pid, pid_t* out, int& count, int capacity) {
  char dir[64];
  *PutText(PutNumber(PutText(dir, "/proc/"), pid), "/task") = '\0';
  const long dfd = SysOpen(dir, O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return;
  alignas(8) char ents[2048];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dfd, ents, sizeof ents);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(ents + at);
      at += d->d_reclen;
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      char path[128];
      *PutText(PutText(PutText(PutText(path, dir), "/"), d->d_name), "/children") = '\0';
      char list[4096];
      if (ReadSmall(path, list, sizeof list) <= 0) continue;
      long v = -1;
      for (const char* c = list;; ++c) {
        if (*c >= '0' && *c <= '9') {
          v = (v < 0 ? 0 : v * 10) + (*c - '0');
          continue;
        }
        if (v > 0 && count < capacity) out[count++] = static_cast<pid_t>(v);
        v = -1;
        if (*c == '\0') break;
      }
    }
  }
  SysClose(static_cast<int>(dfd));
}

// SIGKILLs every descendant of `root` that can be found now. Those born
// meanwhile come back to the caller, a reaper of its descendants, as their
// parents die, and the next call finds them.
GR_CHILD_CODE void KillDescendants(pid_t root) {
  constexpr int kCapacity = 2048;
  pid_t found[kCapacity];
  int count = 0;
  AddChildren(root, found, count, kCapacity);
  for (int i = 0; i < count; ++i) {
    // Its children are looked up before it dies and they move away.
    AddChildren(found[i], found, count, kCapacity);
    SysKill(found[i], SIGKILL);
  }
}

// Everything the child needs, prepared before the fork.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: stay
  int stdin_fd = -1;          // -1: /dev/null, -2: inherit
  int stdout_fd = -1;         // -1: /dev/null, -2: inherit
  int stderr_fd = -1;         // -1: /dev/null, -2: inherit, -3: onto stdout
  int report_fd = -1;         // the exec failure's errno goes here
  int death_signal = 0;
  pid_t parent = 0;           // the parent the child must still have
  bool own_group = true;
};

[[noreturn]] GR_CHILD_CODE void FailChild(int fd, int e) {
  ::syscall(SYS_write, fd, &e, sizeof e);
  SysExit(127);
}

GR_CHILD_CODE bool SetStd(int fd, int target, int null_flags) {
  if (fd == -2) return true;
  if (fd >= 0) return MoveFd(fd, target);
  const long null = SysOpen("/dev/null", null_flags);
  return null >= 0 && MoveFd(static_cast<int>(null), target);
}

[[noreturn]] GR_CHILD_CODE void ExecChild(const ChildPlan& plan) {
  if (plan.death_signal != 0) {
    SysPrctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(plan.death_signal));
    // The parent died before the signal was armed: it will never come.
    if (SysGetppid() != plan.parent) SysExit(127);
  }
  if (plan.own_group && ::syscall(SYS_setpgid, 0, 0) != 0) FailChild(plan.report_fd, errno);
  if (!SetStd(plan.stdin_fd, 0, O_RDONLY) || !SetStd(plan.stdout_fd, 1, O_WRONLY)) FailChild(plan.report_fd, errno);
  if (plan.stderr_fd == -3 ? !MoveFd(1, 2) : !SetStd(plan.stderr_fd, 2, O_WRONLY)) FailChild(plan.report_fd, errno);
  if (plan.dir && ::syscall(SYS_chdir, plan.dir) != 0) FailChild(plan.report_fd, errno);
  // Descriptors other libraries opened without close-on-exec stay behind.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) SysDefaultAction(sig);
  }
  SysSetMask(SIG_SETMASK, 0);
  ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
  FailChild(plan.report_fd, errno);
}

// The keeper of an end_descendants program: the reaper of all the program's
// descendants, so that each of them, detached or not, is found in its tree
// and ended. Every signal is blocked here (inherited from the starting
// thread); the keeper takes the ones it acts on with a signal wait.
[[noreturn]] GR_CHILD_CODE void Keeper(ChildPlan plan) {
  SysPrctl(PR_SET_PDEATHSIG, SIGTERM);
  if (SysGetppid() != plan.parent) SysExit(127);
  SysPrctl(PR_SET_CHILD_SUBREAPER, 1);
  if (::syscall(SYS_setpgid, 0, 0) != 0) FailChild(plan.report_fd, errno);
  const pid_t self = SysGetpid();
  const pid_t child = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, nullptr, nullptr, 0));
  if (child == 0) {
    plan.death_signal = SIGKILL;
    plan.parent = self;
    plan.own_group = false;
    ExecChild(plan);
  }
  if (child < 0) FailChild(plan.report_fd, errno);
  // The keeper holds no descriptor: the pipes end with the program's own.
  ::syscall(SYS_close_range, 0U, ~0U, 0U);

  std::uint64_t wake = 0;
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGQUIT, SIGHUP}) wake |= SigBit(sig);
  int status = 0;
  bool child_done = false;
  bool ending = false;
  for (;;) {
    int st = 0;
    for (pid_t r; (r = SysWait(-1, &st, WNOHANG)) > 0;) {
      if (r == child) {
        status = st;
        child_done = true;
      }
    }
    if (child_done || ending) break;
    siginfo_t si;
    const long sig = ::syscall(SYS_rt_sigtimedwait, &wake, &si, nullptr, sizeof wake);
    if (sig > 0 && sig != SIGCHLD) ending = true;
  }
  // Told to end: the program first, before the walk through its descendants.
  if (!child_done) SysKill(child, SIGKILL);
  // Nothing the program started outlives it.
  for (;;) {
    KillDescendants(self);
    int st = 0;
    const pid_t r = SysWait(-1, &st, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // no child left
    }
    if (r == child) {
      status = st;
      child_done = true;
    }
  }
  if (WIFSIGNALED(status)) {
    // The same end as the program's, without a core file of the keeper.
    const int sig = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::syscall(SYS_prlimit64, 0, RLIMIT_CORE, &no_core, nullptr);
    SysDefaultAction(sig);
    SysKill(self, sig);
    SysSetMask(SIG_UNBLOCK, SigBit(sig));
    SysExit(128 + sig);
  }
  SysExit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// A plain fork (no fork handlers of other libraries run in the child,
// which goes straight to its own code); returns the child's pid or -1.
GR_CHILD_CODE pid_t ForkChild(const ChildPlan& plan, bool keeper) {
  const pid_t pid = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, nullptr, nullptr, 0));
  if (pid == 0) {
    if (keeper) Keeper(plan);
    ExecChild(plan);
  }
  return pid;
}

// ---- The one thread every child is forked from. A child's parent-death
// signal comes when the thread that forked it ends, so that thread lives as
// long as the program. It is also the program's reaper of orphans: the
// program is a reaper of its descendants, and what a child left behind in a
// process group of its own comes to it when its parent dies.
class Spawner {
 public:
  static std::expected<Spawner*, Error> Get() {
    static std::mutex mu;
    static Spawner* spawner = nullptr;  // never destroyed: children outlive static destructors
    std::lock_guard lk(mu);
    if (spawner) return spawner;
    auto* made = new Spawner;
    try {
      std::thread([made] { made->Loop(); }).detach();
    } catch (const std::system_error& e) {
      delete made;
      return std::unexpected(Error::New(std::string("start process runner: ") + e.what()));
    }
    spawner = made;
    return spawner;
  }

  // Runs `job` on the spawner's thread and returns once it has run.
  template <class F>
  auto Run(F job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lk(mu_);
      jobs_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

  // Called on the spawner's thread right after a fork: the pid is a child
  // the runner reaps, never the orphan sweep.
  void Own(pid_t pid) {
    std::lock_guard lk(owned_mu_);
    owned_.insert(pid);
  }
  // Called once the runner has reaped `pid`.
  void Release(pid_t pid) {
    std::lock_guard lk(owned_mu_);
    owned_.erase(pid);
  }

 private:
  static constexpr auto kSweepEvery = std::chrono::seconds(1);

  void Loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait_for(lk, kSweepEvery, [this] { return !jobs_.empty(); });
      while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job();
        lk.lock();
      }
      lk.unlock();
      SweepOrphans();
      lk.lock();
    }
  }

  // Ends and reaps the children that nobody here started: descendants of
  // started children that came to this reaper. Children that other code of
  // the program forked itself stay in the program's own process group and
  // are left to it, as are those the runner owns.
  void SweepOrphans() {
    constexpr int kCapacity = 512;
    pid_t children[kCapacity];
    int count = 0;
    AddChildren(::getpid(), children, count, kCapacity);
    const pid_t own_group = ::getpgrp();
    std::lock_guard lk(owned_mu_);
    for (int i = 0; i < count; ++i) {
      const pid_t pid = children[i];
      if (owned_.contains(pid)) continue;
      char path[64];
      *PutText(PutNumber(PutText(path, "/proc/"), pid), "/stat") = '\0';
      char stat[512];
      if (ReadSmall(path, stat, sizeof stat) <= 0) continue;
      // "pid (comm) state ppid pgrp ...": comm may hold anything, so from the last ')'.
      const char* p = std::strrchr(stat, ')');
      if (!p) continue;
      long fields[2] = {0, 0};
      const char* c = p + 4;  // past ") S "
      for (long& f : fields) {
        while (*c == ' ') ++c;
        f = std::strtol(c, const_cast<char**>(&c), 10);
      }
      if (fields[1] == own_group) continue;
      ::kill(pid, SIGKILL);
      siginfo_t si{};
      ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_

  std::mutex owned_mu_;
  std::set<pid_t> owned_;  // guarded by owned_mu_
};

// The program to run: argv[0] as a path, or looked up in this program's PATH.
std::expected<std::string, int> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    } else if (errno == EACCES) {
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(err);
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

  auto spawner = Spawner::Get();
  if (!spawner) {
    close_all();
    return std::unexpected(spawner.error());
  }
  auto path = FindProgram(prog);
  if (!path) {
    close_all();
    return std::unexpected(SysError("fork/exec " + prog, path.error()));
  }
  int report[2] = {-1, -1};
  if (Error re = MakePipe(report)) {
    close_all();
    return std::unexpected(Error::Wrap("fork/exec " + prog + ": " + re.Message(), re));
  }

  std::vector<std::string> args = opts.argv;
  std::vector<std::string> env = BuildEnv(opts);
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(env);
  ChildPlan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  auto std_fd = [](OutputMode mode, int pipe_end) {
    switch (mode) {
      case OutputMode::kPipe: return pipe_end;
      case OutputMode::kDiscard: return -1;
      case OutputMode::kInherit: return -2;
      case OutputMode::kToStdout: return -3;
    }
    return -1;
  };
  plan.stdin_fd = opts.stdin_mode == StdinMode::kPipe ? in[0] : opts.stdin_mode == StdinMode::kNull ? -1 : -2;
  plan.stdout_fd = std_fd(opts.stdout_mode, out[1]);
  plan.stderr_fd = std_fd(opts.stderr_mode, err[1]);
  plan.report_fd = report[1];
  plan.death_signal = opts.parent_death_signal;
  plan.parent = ::getpid();
  const bool keeper = opts.end_descendants;

  struct Forked {
    pid_t pid = -1;
    int fork_errno = 0;
    int pidfd = -1;
  };
  Spawner* sp = *spawner;
  const Forked forked = sp->Run([&]() -> Forked {
    Forked f;
    f.pid = ForkChild(plan, keeper);
    if (f.pid < 0) {
      f.fork_errno = errno;
      return f;
    }
    sp->Own(f.pid);
    f.pidfd = pidfd_open(f.pid, 0);
    if (f.pidfd < 0) f.fork_errno = errno;
    return f;
  });
  CloseFd(report[1]);
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (forked.pid < 0) {
    CloseFd(report[0]);
    close_all();
    return std::unexpected(SysError("fork/exec " + prog, forked.fork_errno));
  }
  const pid_t pid = forked.pid;
  // End of file: the program runs (its copy closed on exec); an errno: it
  // could not be started.
  int exec_errno = 0;
  std::size_t got = 0;
  while (got < sizeof exec_errno) {
    const ssize_t n = ReadSome(report[0], reinterpret_cast<char*>(&exec_errno) + got, sizeof exec_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  CloseFd(report[0]);
  if (got < sizeof exec_errno) exec_errno = 0;
  if (exec_errno != 0 || forked.pidfd < 0) {
    if (forked.pidfd < 0) {
      ::kill(pid, SIGKILL);
      ::kill(-pid, SIGKILL);
    }
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    sp->Release(pid);
    if (forked.pidfd >= 0) ::close(forked.pidfd);
    close_all();
    if (exec_errno != 0) return std::unexpected(SysError("fork/exec " + prog, exec_errno));
    return std::unexpected(SysError("pidfd_open", forked.fork_errno));
  }
  const int pidfd = forked.pidfd;

  p->pid_ = pid;
  p->pidfd_ = pidfd;
  p->keeper_ = keeper;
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
    (*spawner)->Release(pid);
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
  // Reaped: from now on the pid is nobody's here.
  if (auto spawner = Spawner::Get()) (*spawner)->Release(pid_);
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
  // The keeper ends every descendant, wherever it went, and then itself.
  if (keeper_) {
    if (pidfd_send_signal(pidfd_, SIGTERM, nullptr, 0) == 0 || errno == ESRCH) return nullptr;
    return SysError("kill process group", errno);
  }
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
