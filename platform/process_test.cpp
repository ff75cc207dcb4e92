#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = 20s;

std::unique_ptr<Process> MustStart(ProcessOptions opts) {
  auto p = Process::Start(std::move(opts));
  if (!p) ADD_FAILURE() << "start: " << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

ProcessOptions Argv(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return o;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gone, or a zombie nobody has reaped yet (it no longer runs).
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && (all[paren + 2] == 'Z' || all[paren + 2] == 'X');
}

TEST(ProcessTest, ArgumentsReachTheProgramVerbatim) {
  const std::vector<std::string> args = {"$HOME", "a b", "*", ";", "`id`", "'q'", "\"d\"", "", "x|y>z"};
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = MustStart(Argv(argv));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Wait().Success());
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(p->Stdout(), want);
}

TEST(ProcessTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    int signal;
    const char* text;
  };
  const Case cases[] = {
      {{"true"}, 0, 0, "exit status 0"},
      {{"sh", "-c", "exit 3"}, 3, 0, "exit status 3"},
      {{"sh", "-c", "kill -TERM $$"}, -1, SIGTERM, "signal: terminated"},
      {{"sh", "-c", "kill -KILL $$"}, -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = MustStart(Argv(c.argv));
    ASSERT_TRUE(p);
    const ExitStatus st = p->Wait();
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.signal, c.signal);
    EXPECT_EQ(st.String(), c.text);
    EXPECT_EQ(st.Success(), c.code == 0);
    EXPECT_EQ(st.Err().Message(), c.code == 0 ? "<nil>" : c.text);
  }
}

TEST(ProcessTest, StartFailures) {
  auto missing = Process::Start(Argv({"/nonexistent/program"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/program: no such file or directory");
  EXPECT_FALSE(Process::Start(Argv({"no-such-program-on-path-xyz"})));
  EXPECT_FALSE(Process::Start(Argv({})));
  ProcessOptions bad_dir = Argv({"true"});
  bad_dir.dir = "/nonexistent/dir";
  EXPECT_FALSE(Process::Start(bad_dir));
}

TEST(ProcessTest, EnvironmentAndDirectory) {
  ProcessOptions replaced = Argv({"/usr/bin/env"});
  replaced.env = std::vector<std::string>{"A=1", "KEEP=yes"};
  replaced.extra_env = {"B=2", "A=3"};
  auto p = MustStart(replaced);
  ASSERT_TRUE(p);
  p->Wait();
  const auto lines = Lines(p->Stdout());
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), (std::set<std::string>{"KEEP=yes", "B=2", "A=3"}));

  ProcessOptions added = Argv({"env"});
  added.extra_env = {"PLATFORM_TEST_VAR=x y"};
  p = MustStart(added);
  ASSERT_TRUE(p);
  p->Wait();
  const std::string out = p->Stdout();
  EXPECT_NE(out.find("\nPLATFORM_TEST_VAR=x y\n"), std::string::npos);
  EXPECT_NE(out.find("PATH="), std::string::npos);  // the rest is inherited

  ProcessOptions in_root = Argv({"pwd"});
  in_root.dir = "/";
  p = MustStart(in_root);
  ASSERT_TRUE(p);
  p->Wait();
  EXPECT_EQ(p->Stdout(), "/\n");
}

TEST(ProcessTest, ChildStartsClean) {
  // A descriptor without close-on-exec, a blocked signal and an ignored one in
  // the parent: none of them may reach the child.
  ASSERT_EQ(::dup2(STDERR_FILENO, 100), 100);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  struct sigaction ign {}, old_usr2 {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ign, &old_usr2);

  auto fds = MustStart(Argv({"ls", "/proc/self/fd"}));
  auto status = MustStart(Argv({"cat", "/proc/self/status"}));
  auto stat = MustStart(Argv({"cut", "-d", " ", "-f", "5", "/proc/self/stat"}));

  sigaction(SIGUSR2, &old_usr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(100);
  ASSERT_TRUE(fds && status && stat);

  fds->Wait();
  // 0-2 and the directory ls itself reads.
  for (const auto& fd : Lines(fds->Stdout())) EXPECT_LE(std::stoi(fd), 3) << "inherited descriptor " << fd;

  status->Wait();
  const std::string st = status->Stdout();
  EXPECT_NE(st.find("SigBlk:\t0000000000000000\n"), std::string::npos) << st;
  // glibc's posix_spawn leaves its two internal signals (32, 33) ignored; every
  // glibc program installs its own handlers for them at start.
  const auto ign_at = st.find("SigIgn:\t");
  ASSERT_NE(ign_at, std::string::npos);
  const unsigned long long ignored = std::stoull(st.substr(ign_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~((1ull << 31) | (1ull << 32)), 0u) << st;

  // A process group of its own.
  stat->Wait();
  EXPECT_EQ(stat->Stdout(), std::to_string(stat->pid()) + "\n");
}

TEST(ProcessTest, KillGroupLeavesNoGrandchild) {
  Chan<std::string> lines(16);
  ProcessOptions o = Argv({"sh", "-c", "sleep 100 & echo $!; sleep 100"});
  o.stdout_line = [&](std::string_view l) { lines.TrySend(std::string(l)); };
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  auto first = lines.RecvFor(kLong);
  ASSERT_TRUE(first.ok());
  const pid_t grandchild = std::stoi(*first);
  EXPECT_FALSE(ProcessGone(grandchild));

  EXPECT_FALSE(p->KillGroup(SIGKILL));
  // Wait() also needs end of file on stdout, which the grandchild holds.
  auto st = p->WaitFor(kLong);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  const auto end = Clock::now() + kLong;
  while (!ProcessGone(grandchild) && Clock::now() < end) std::this_thread::yield();
  EXPECT_TRUE(ProcessGone(grandchild));
  EXPECT_FALSE(p->KillGroup(SIGKILL)) << "a group that is gone is not an error";
}

// The parent-death signal a child runs with, as it reads it itself.
constexpr const char* kReadDeathSignal =
    "import ctypes; v = ctypes.c_int(); ctypes.CDLL(None).prctl(2, ctypes.byref(v), 0, 0, 0); print(v.value)";

TEST(ProcessTest, ChildGetsAParentDeathSignal) {
  struct Case {
    const char* name;
    int signal;
    bool end_descendants;
    std::string want;
  };
  const Case cases[] = {
      {"default", SIGTERM, false, std::to_string(SIGTERM)},
      {"none", 0, false, "0"},
      // The keeper's child: it dies with its keeper, whatever happens to it.
      {"under a keeper", SIGTERM, true, std::to_string(SIGKILL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o = Argv({"/usr/bin/python3", "-c", kReadDeathSignal});
    o.parent_death_signal = c.signal;
    o.end_descendants = c.end_descendants;
    auto p = MustStart(o);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Wait().Success());
    EXPECT_EQ(p->Stdout(), c.want + "\n");
  }
}

TEST(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  // The signal follows the thread that forked: that thread must not be the
  // caller's, which may end long before the child.
  std::unique_ptr<Process> p;
  std::thread([&] { p = MustStart(Argv({"sleep", "100"})); }).join();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(300ms)) << "the child died with the thread that started it";
  EXPECT_FALSE(p->KillGroup(SIGKILL));
  EXPECT_EQ(p->Wait().signal, SIGKILL);
}

TEST(ProcessTest, EndDescendantsEndsWhatTheProgramDetached) {
  // A new session (setsid) and a double fork (the subshell exits at once):
  // neither is in the program's group, nor its child by the end.
  const std::string detach = "setsid sleep 100 & echo $!; (sleep 100 & echo $!); ";
  struct Case {
    const char* name;
    std::string tail;
    bool kill;
    int code;
    int signal;
  };
  const Case cases[] = {
      {"the program ends by itself", "exit 4", false, 4, 0},
      {"the program is killed", "sleep 100", true, -1, SIGKILL},
      {"the program dies of a signal", "kill -TERM $$", false, -1, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<std::string> lines(16);
    ProcessOptions o = Argv({"sh", "-c", detach + c.tail});
    o.end_descendants = true;
    o.stdout_line = [&](std::string_view l) { lines.TrySend(std::string(l)); };
    auto p = MustStart(o);
    ASSERT_TRUE(p);
    std::vector<pid_t> detached;
    for (int i = 0; i < 2; ++i) {
      auto line = lines.RecvFor(kLong);
      ASSERT_TRUE(line.ok());
      detached.push_back(std::stoi(*line));
    }
    if (c.kill) {
      EXPECT_FALSE(p->KillGroup(SIGKILL));
    }
    auto st = p->WaitFor(kLong);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->signal, c.signal);
    // Ended and reaped before the keeper itself ended.
    for (pid_t d : detached) {
      EXPECT_TRUE(ProcessGone(d)) << "detached descendant " << d << " outlived the program";
      if (!ProcessGone(d)) ::kill(d, SIGKILL);
    }
  }

  ProcessOptions missing = Argv({"/nonexistent/program"});
  missing.end_descendants = true;
  auto failed = Process::Start(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "fork/exec /nonexistent/program: no such file or directory");
}

TEST(ProcessTest, WhatAChildLeavesBehindIsEndedAndReaped) {
  // This program is the reaper of its descendants: the setsid'd sleep comes
  // to it when the shell ends, and is ended; a child of its own that ends
  // meanwhile keeps its exit status.
  auto own = MustStart(Argv({"sh", "-c", "sleep 2; exit 5"}));
  ASSERT_TRUE(own);
  auto p = MustStart(Argv({"sh", "-c", "setsid sleep 100 & echo $!"}));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor(kLong));
  const pid_t left = std::stoi(p->Stdout());
  const auto end = Clock::now() + kLong;
  // Reaped, not only dead: kill() no longer finds it.
  while (::kill(left, 0) == 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  const bool gone = ::kill(left, 0) != 0;
  if (!gone) ::kill(left, SIGKILL);
  EXPECT_TRUE(gone) << "the detached sleep " << left << " was left running";
  auto st = own->WaitFor(kLong);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 5);
}

TEST(ProcessTest, WaitTimeOutAndCancel) {
  auto p = MustStart(Argv({"sleep", "100"}));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(20ms));
  Context ctx = WithTimeout(Context(), 20ms);
  EXPECT_FALSE(p->Wait(ctx));
  EXPECT_FALSE(p->Signal(SIGTERM));
  auto st = p->WaitFor(kLong);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_FALSE(p->Signal(SIGTERM)) << "signalling a reaped process is not an error";
}

TEST(ProcessTest, WaitDelayBoundsReadingAfterExit) {
  // The setsid'd sleep outlives the shell in a session of its own and holds
  // stdout open; the wait delay lets Wait() end anyway.
  ProcessOptions o = Argv({"sh", "-c", "setsid sleep 100 & echo $!"});
  o.wait_delay = 100ms;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  auto st = p->WaitFor(kLong);
  const auto lines = Lines(p->Stdout());
  if (lines.size() == 1) ::kill(std::stoi(lines[0]), SIGKILL);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(lines.size(), 1u);
}

TEST(ProcessTest, DestructorKillsAndReaps) {
  auto p = MustStart(Argv({"sleep", "100"}));
  ASSERT_TRUE(p);
  const pid_t pid = p->pid();
  p.reset();
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not even a zombie
}

TEST(ProcessTest, DrainsOutputLargerThanThePipe) {
  // 1 MiB on each stream, stderr last: a runner that read stdout to the end
  // before looking at stderr would deadlock with the child.
  const std::string script = "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; echo end >&2";
  auto p = MustStart(Argv({"sh", "-c", script}));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor(kLong));
  EXPECT_EQ(p->Stdout().size(), 1048576u);
  EXPECT_EQ(p->Stderr().size(), 1048576u + 4);

  ProcessOptions merged = Argv({"sh", "-c", script});
  merged.stderr_mode = OutputMode::kToStdout;
  p = MustStart(merged);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor(kLong));
  EXPECT_EQ(p->Stdout().size(), 2 * 1048576u + 4);
  EXPECT_EQ(p->Stderr(), "");

  ProcessOptions discarded = Argv({"sh", "-c", script});
  discarded.stdout_mode = OutputMode::kDiscard;
  p = MustStart(discarded);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor(kLong));
  EXPECT_EQ(p->Stdout(), "");
  EXPECT_EQ(p->Stderr().size(), 1048576u + 4);
}

TEST(ProcessTest, OutputLimitKeepsReadingAndMarksTruncation) {
  // 1 MiB against a 1000-byte limit: the child must still finish (its pipe
  // keeps being drained) and only the first 1000 bytes are kept.
  ProcessOptions o = Argv({"sh", "-c", "head -c 1048576 /dev/zero; echo end"});
  o.output_limit = 1000;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  auto st = p->WaitFor(kLong);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(p->Stdout(), std::string(1000, '\0'));
  EXPECT_TRUE(p->OutputTruncated());

  o = Argv({"sh", "-c", "printf 0123456789"});
  o.output_limit = 10;
  p = MustStart(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor(kLong));
  EXPECT_EQ(p->Stdout(), "0123456789");
  EXPECT_FALSE(p->OutputTruncated()) << "exactly at the limit is not truncated";
}

TEST(ProcessTest, LineCallbacks) {
  int count = 0;
  std::string last;
  std::vector<std::string> err_lines;
  ProcessOptions o = Argv({"sh", "-c", "seq 1 100000; printf 'a\\n\\nb' >&2"});
  o.stdout_line = [&](std::string_view l) {
    ++count;
    last = l;
  };
  o.stderr_line = [&](std::string_view l) { err_lines.emplace_back(l); };
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor(kLong));
  EXPECT_EQ(count, 100000);
  EXPECT_EQ(last, "100000");
  EXPECT_EQ(err_lines, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(p->Stdout(), "");
}

TEST(ProcessTest, StandardInput) {
  ProcessOptions o = Argv({"cat"});
  o.stdin_mode = StdinMode::kPipe;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  // More than the pipe holds: cat's output must be drained meanwhile.
  const std::string big(1 << 20, 'x');
  EXPECT_FALSE(p->WriteStdin(big));
  EXPECT_FALSE(p->WriteStdin("end"));
  p->CloseStdin();
  ASSERT_TRUE(p->WaitFor(kLong));
  EXPECT_EQ(p->Stdout(), big + "end");

  // Writing to a child that is gone fails instead of raising SIGPIPE.
  o.argv = {"true"};
  p = MustStart(o);
  ASSERT_TRUE(p);
  p->Wait();
  const Error err = p->WriteStdin("x");
  EXPECT_EQ(err.Message(), "write stdin: broken pipe");

  // Without a pipe the child reads end of file at once.
  p = MustStart(Argv({"cat"}));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor(kLong));
  EXPECT_EQ(p->Stdout(), "");
}

TEST(RunCommandTest, CollectsOutputAndStatus) {
  auto r = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 4"}, kLong);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.stdout_text, "out\n");
  EXPECT_EQ(r.stderr_text, "err\n");
  EXPECT_EQ(r.err.Message(), "exit status 4");

  r = RunCommand({"echo", "fine"}, kLong);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.stdout_text, "fine\n");

  r = RunCommand({"/nonexistent/program"}, kLong);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(r.err);
}

TEST(RunCommandTest, TimeOutKillsTheGroupEvenWithAnEscapedDescendant) {
  // The setsid'd sleep leaves the group but keeps stdout open.
  auto r = RunCommand({"sh", "-c", "setsid sleep 100 & echo $!; sleep 100"}, 1s);
  EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded())) << r.err.Message();
  EXPECT_EQ(r.exit_code, -1);
  const auto lines = Lines(r.stdout_text);
  ASSERT_EQ(lines.size(), 1u) << "the output before the time-out is kept";
  ::kill(std::stoi(lines[0]), SIGKILL);
}

}  // namespace
}  // namespace platform
