// Child processes: started from an argument vector (never through a shell),
// in a process group of their own, with their output always drained.
//
// The child starts with an empty signal mask, default signal dispositions and
// no inherited descriptors beyond 0, 1 and 2. One thread per process reads its
// pipes and reaps it (through a pidfd, so exactly once and without racing
// other waits); Wait() returns once the process has exited and its output has
// been read to the end.
//
// Nothing started here outlives the program: every child is forked from one
// thread that lives as long as the program and gets a parent-death signal
// before it runs. The program is made the reaper of its descendants; what a
// child leaves behind in a process group of its own (a new session, a double
// fork) and that ends up with the program is ended and reaped, while the exit
// statuses of the children started here stay theirs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"

namespace platform {

enum class StdinMode {
  kNull,     // /dev/null
  kPipe,     // written with WriteStdin(), closed with CloseStdin()
  kInherit,  // the parent's standard input
};

enum class OutputMode {
  kPipe,      // read by the runner: collected, or passed line by line to a callback
  kDiscard,   // /dev/null
  kInherit,   // the parent's descriptor
  kToStdout,  // stderr only: into the same pipe or file as stdout
};

struct ProcessOptions {
  // argv[0] is the program: a path, or a name looked up in the parent's PATH.
  std::vector<std::string> argv;
  // "KEY=VALUE" entries. `env` replaces the parent's environment when set;
  // `extra_env` is added on top (a key given again replaces the earlier value).
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> extra_env;
  // Working directory; empty: the parent's.
  std::string dir;

  StdinMode stdin_mode = StdinMode::kNull;
  OutputMode stdout_mode = OutputMode::kPipe;
  OutputMode stderr_mode = OutputMode::kPipe;
  // For piped output: called on the runner's thread with each line (without
  // its '\n'; a last unterminated line is passed at the end); exceptions
  // they throw are dropped. Without a callback the output is collected and
  // read with Stdout()/Stderr().
  std::function<void(std::string_view line)> stdout_line;
  std::function<void(std::string_view line)> stderr_line;
  // How long to keep reading output once the process has exited (a
  // descendant may hold the pipes open); unset: until end of file.
  std::optional<Clock::duration> wait_delay;
  // Collected output keeps at most this many bytes per stream; the rest is
  // still read (the child never blocks on a full pipe) but dropped, and
  // OutputTruncated() tells. 0: no limit.
  std::size_t output_limit = 0;
  // Sent to the process when this program ends, however it ends (a crash and
  // SIGKILL included); 0: none.
  int parent_death_signal = SIGTERM;
  // Runs the program under a keeper process of its own, which ends (SIGKILL)
  // every descendant of the program, those it detached with a new session or
  // a double fork included, once the program has exited, on KillGroup() and
  // Signal(), and when this program ends. The keeper passes the program's
  // exit status on as its own.
  bool end_descendants = false;
};

// How a process ended.
struct ExitStatus {
  int code = -1;    // exit code; -1 when ended by a signal
  int signal = 0;   // the terminating signal, or 0
  bool core_dumped = false;
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: aborted (core dumped)"
  std::string String() const;
  // Nil on success, else an error whose text is String().
  Error Err() const;
};

struct CommandResult;

class Process {
 public:
  // Starts a process. Fails with "fork/exec <argv0>: <reason>" when it
  // cannot run.
  static std::expected<std::unique_ptr<Process>, Error> Start(ProcessOptions opts);

  // A running process is killed with its group; returns after reaping it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `data` to the child's standard input (kPipe), blocking while
  // the pipe is full. Fails once the reading side is gone. Call WriteStdin
  // and CloseStdin from one thread.
  Error WriteStdin(std::string_view data);
  void CloseStdin();

  // Sends `sig` to the process itself; nil if it has already exited. With
  // end_descendants, SIGTERM, SIGINT, SIGQUIT and SIGHUP make the keeper end
  // the program and every descendant; other signals are ignored.
  Error Signal(int sig);
  // Sends `sig` to the whole process group, descendants included; nil when
  // no member is left. With end_descendants every descendant of the program,
  // in whatever group or session, is ended with SIGKILL whatever `sig`.
  Error KillGroup(int sig);

  // Closed once the process has exited and its output is drained.
  RecvChan<std::monostate> Done() const { return done_; }
  ExitStatus Wait();
  // Nullopt when the time-out or the context ends first.
  std::optional<ExitStatus> WaitFor(Clock::duration timeout);
  std::optional<ExitStatus> Wait(const Context& ctx);

  // Collected output (streams without a line callback); complete after Wait().
  std::string Stdout() const;
  std::string Stderr() const;
  // True when collected output went past ProcessOptions::output_limit.
  bool OutputTruncated() const;

 private:
  friend CommandResult RunCommand(ProcessOptions opts, Clock::duration timeout);

  Process() = default;
  void Run();
  // Makes the runner stop reading output (it still reaps the process).
  void StopReading();
  ExitStatus Status() const;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool keeper_ = false;  // pid_ is the keeper of end_descendants
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int wake_rd_ = -1;  // wakes the runner to stop reading early
  int wake_wr_ = -1;
  std::function<void(std::string_view)> stdout_line_;
  std::function<void(std::string_view)> stderr_line_;
  std::optional<Clock::duration> wait_delay_;
  std::size_t output_limit_ = 0;
  Chan<std::monostate> done_;
  std::thread runner_;

  mutable std::mutex mu_;
  ExitStatus status_;   // guarded by mu_, final once done_ is closed
  std::string stdout_;  // guarded by mu_
  std::string stderr_;  // guarded by mu_
  bool truncated_ = false;  // guarded by mu_
};

struct CommandResult {
  int exit_code = -1;  // -1 when it did not start, was killed or timed out
  std::string stdout_text;
  std::string stderr_text;
  // Nil on exit status 0; the start error; "exit status N" / "signal: ...";
  // or ErrDeadlineExceeded() when the time-out passed (the group is killed).
  Error err;
};

CommandResult RunCommand(ProcessOptions opts, Clock::duration timeout);
CommandResult RunCommand(const std::vector<std::string>& argv, Clock::duration timeout);

}  // namespace platform
