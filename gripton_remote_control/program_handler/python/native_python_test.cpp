/*
 * Runs small Python programs through NativePython with a real interpreter and checks the output
 * lines, the error text and whether leftover processes end. HandleProgram blocks for the whole
 * run, so a test that stops one calls it on a second thread. The program writes a line to a Fifo
 * once it is running, the test waits for that line before it calls StopPython, and the result is
 * read only after the thread is joined. The library path rewrite is checked first on plain
 * strings, then by a run in a directory without and with the library file.
 */
#include "gripton_remote_control/program_handler/python/native_python.h"
#include "platform/gofmt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace gripton_remote_control::program_handler::python {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Debian's interpreter: the one the project's Python peers belong to.
const std::vector<std::string> kPython = {"/usr/bin/python3"};

ProgramMessageToDevice PythonProgramOf(std::string code, std::string id = "p1") {
  ProgramMessageToDevice p;
  p.ProgramId = std::move(id);
  p.Language = "Python";
  p.Python.Code = std::move(code);
  return p;
}

// Owns a fresh directory for one test. Declare it before a Fifo inside it: destruction runs in
// reverse order, so the pipe is closed before the directory is removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string rather than a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "native_python_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A named pipe the program under test writes one line to once it is where
// the test wants it.
class Fifo {
 public:
  explicit Fifo(const TempDir& dir) : path_((dir.path() / "ready").string()) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer, which does not exist yet. With the
    // read end already open, the program's own open for writing does not wait either.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~Fifo() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // The first line written, or nullopt after 20 s.
  std::optional<std::string> ReadLine() {
    // Kept outside the loop, so a line that arrives in pieces is put together across several
    // polls.
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // One-second slices let the deadline be checked again after a timeout or an interrupted
      // call; the wait can therefore overrun 20 s by about one slice.
      if (::poll(&p, 1, 1000) <= 0) continue;
      char c;
      while (::read(fd_, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
      }
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// True once the process has ended (bounded wait on its pidfd).
bool Ends(pid_t pid) {
  // A pidfd also works for a process that is not our child, which waitpid could not wait for, and
  // it becomes readable when that process exits. Once open it keeps referring to the same process
  // even if the number is reused.
  const int fd = pidfd_open(pid, 0);
  if (fd < 0) return true;  // already gone and reaped
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 20000) == 1;
  ::close(fd);
  return ended;
}

TEST(NativePython, ProbeFindsInterpreterOrReportsNone) {
  NativePython py(kPython);
  EXPECT_EQ(py.exec(), "/usr/bin/python3");
  EXPECT_EQ(py.version().rfind("3.", 0), 0u) << py.version();
  // findPy returns the probe's output untrimmed, so the newline added by print is still there.
  EXPECT_EQ(py.version().back(), '\n');

  // Covers both ways a candidate is passed over: the first cannot be started, the second starts
  // but exits with a non-zero status.
  NativePython none(std::vector<std::string>{"/nonexistent/python", "/bin/false"});
  EXPECT_EQ(none.exec(), "");
  EXPECT_EQ(none.version(), "Не определено");
  auto r = none.HandleProgram(platform::Context(), PythonProgramOf("print('hello')"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ErrorQxSDK, "Интерпретатор Python не найден на устройстве к которому вы подключены");
  // Unset, not empty: execute is never called without an interpreter, whereas a run that prints
  // nothing yields one empty line.
  EXPECT_FALSE(r->Messages.has_value());
  EXPECT_EQ(r->ProgramId, "p1");
  EXPECT_EQ(r->Language, "Python");
}

TEST(NativePython, OutputLinesAndExitStatus) {
  NativePython py(kPython);
  auto hello = py.HandleProgram(platform::Context(), PythonProgramOf("print('hello')"));
  ASSERT_TRUE(hello.has_value());
  // SplitLines keeps what follows the last newline, so "hello\n" becomes "hello" and "".
  EXPECT_EQ(hello->Messages, (std::vector<std::string>{"hello", ""}));
  EXPECT_EQ(hello->ErrorQxSDK, "");
  EXPECT_EQ(hello->Language, "Python");

  // Standard error joins standard output in the order written; text is UTF-8.
  auto failed = py.HandleProgram(platform::Context(),
                                 PythonProgramOf("import sys\nprint('до', flush=True)\nraise ValueError('boom')"));
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(failed->Messages.has_value());
  const auto& lines = *failed->Messages;
  // Guards the indexing below. The traceback's frame lines differ between interpreter versions, so
  // only the first two and the last two lines are compared.
  ASSERT_GE(lines.size(), 4u);
  // The program flushes this line itself: Python buffers standard output on a pipe, and without
  // the flush the traceback would come first.
  EXPECT_EQ(lines[0], "до");
  EXPECT_EQ(lines[1], "Traceback (most recent call last):");
  EXPECT_EQ(lines[lines.size() - 2], "ValueError: boom");
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(failed->ErrorQxSDK, "exit status 1");

  auto silent = py.HandleProgram(platform::Context(), PythonProgramOf("import sys; sys.exit(3)"));
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->Messages, (std::vector<std::string>{""}));
  EXPECT_EQ(silent->ErrorQxSDK, "exit status 3");
}

TEST(NativePython, StopEndsTheRunAndNeedsAnActiveRun) {
  NativePython py(kPython);
  // With stopChans_ empty nothing is posted, so this returns at once instead of waiting for
  // kStopConfirmLimit.
  EXPECT_EQ(py.StopPython().Message(), "канал переполнен или не создан") << "no run has started yet";

  TempDir dir;
  Fifo ready(dir);
  std::optional<std::expected<ProgramResultMessageFromDevice, platform::Error>> result;
  std::thread run([&] {
    result = py.HandleProgram(platform::Context(),
                              PythonProgramOf("import time\nprint('lost')\nopen(" + platform::GoQuote(ready.path()) +
                                              ", 'w').write('ready\\n')\nwhile True: time.sleep(0.05)"));
  });
  // execute puts its stop queue in stopChans_ before it starts the process, so a line from the
  // program proves that StopPython will find the run.
  ASSERT_EQ(ready.ReadLine(), "ready");
  EXPECT_FALSE(py.StopPython());
  // Needed before the next StopPython too: the run answers a stop before Retire takes its queue
  // off the list, so a second stop sent in between could still be accepted.
  run.join();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ((*result)->Messages, (std::vector<std::string>{""})) << "a stopped run's output is dropped";
  EXPECT_EQ((*result)->ErrorQxSDK, "");
  EXPECT_EQ(py.StopPython().Message(), "канал переполнен или не создан") << "no run is active";

  // A run after a failed stop is not stopped by it.
  auto next = py.HandleProgram(platform::Context(), PythonProgramOf("print('next')"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Messages, (std::vector<std::string>{"next", ""}));
}

// Two local runs: once the newer one ends, the older one is still stopped by
// the next stop, and a stop reaches the newest run still running.
TEST(NativePython, EveryRunStillRunningStaysStoppable) {
  NativePython py(kPython);
  TempDir olderDir, newerDir;
  Fifo olderReady(olderDir), newerReady(newerDir);
  const std::string newerGo = (newerDir.path() / "go").string();
  auto program = [](const Fifo& ready, std::string then) {
    return PythonProgramOf("import os, time\nopen(" + platform::GoQuote(ready.path()) + ", 'w').write('ready\\n')\n" +
                           then);
  };
  std::optional<std::expected<ProgramResultMessageFromDevice, platform::Error>> older, newer;
  std::thread olderRun(
      [&] { older = py.HandleProgram(platform::Context(), program(olderReady, "while True: time.sleep(0.05)")); });
  // Waiting here before the second thread starts fixes the order in stopChans_: the older run
  // first, the newer one at the back.
  ASSERT_EQ(olderReady.ReadLine(), "ready");
  // The newer one ends by itself once told to.
  std::thread newerRun([&] {
    newer = py.HandleProgram(platform::Context(),
                             program(newerReady, "while not os.path.exists(" + platform::GoQuote(newerGo) +
                                                     "): time.sleep(0.05)\nprint('newer done')"));
  });
  ASSERT_EQ(newerReady.ReadLine(), "ready");
  // The program only tests that the file exists; the content does not matter.
  std::ofstream(newerGo) << "go";
  // After the join the newer queue has left stopChans_, so back() is the older run and the next
  // stop goes there.
  newerRun.join();
  ASSERT_TRUE(newer && newer->has_value());
  EXPECT_EQ((*newer)->Messages, (std::vector<std::string>{"newer done", ""}));

  EXPECT_FALSE(py.StopPython()) << "the older run is still running";
  olderRun.join();
  ASSERT_TRUE(older && older->has_value());
  EXPECT_EQ((*older)->ErrorQxSDK, "");
  EXPECT_EQ(py.StopPython().Message(), "канал переполнен или не создан") << "no run is active";
}

// Whatever ends a program but its own success switches the outputs off, and
// only a stop waits for it and hears of its failure.
TEST(NativePython, OutputsOffAfterStopTimeLimitAndFailure) {
  // Atomic because the callback runs on the thread inside HandleProgram while the test thread
  // reads the count.
  std::atomic<int> offs{0};
  platform::Error offErr;
  NativePython py(kPython, [&] {
    ++offs;
    return offErr;
  });
  auto ok = py.HandleProgram(platform::Context(), PythonProgramOf("print('fine')"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(offs.load(), 0) << "a program that succeeds keeps its outputs";

  auto failed = py.HandleProgram(platform::Context(), PythonProgramOf("raise SystemExit(2)"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->ErrorQxSDK, "exit status 2");
  EXPECT_EQ(offs.load(), 1);

  auto timed = py.HandleProgram(platform::WithTimeout(platform::Context(), 200ms), PythonProgramOf("while True: pass"));
  ASSERT_TRUE(timed.has_value());
  // The switch-off at a time limit counts as well: one from the failed program plus this one makes
  // 2.
  EXPECT_EQ(offs.load(), 2);

  for (bool fails : {false, true}) {
    // Written while no run is active: the previous pass has joined its thread and the next one has
    // not started, so the callback can read it without a lock.
    offErr = fails ? platform::Error::New("the PCA9685 does not answer") : platform::Error();
    TempDir dir;
    Fifo ready(dir);
    std::thread run([&] {
      (void)py.HandleProgram(platform::Context(),
                             PythonProgramOf("import time\nopen(" + platform::GoQuote(ready.path()) +
                                             ", 'w').write('ready\\n')\nwhile True: time.sleep(0.05)"));
    });
    ASSERT_EQ(ready.ReadLine(), "ready");
    // 2 on the first pass and 3 on the second, so the stops are expected to bring the count to 3
    // and then 4.
    const int before = offs;
    const platform::Error err = py.StopPython();
    // The stop has waited for the switch-off and reports how it went.
    EXPECT_EQ(offs.load(), before + 1);
    EXPECT_EQ(err ? err.Message() : "", fails ? "the PCA9685 does not answer" : "");
    run.join();
  }
}

TEST(NativePython, TimeLimitAndCancellation) {
  NativePython py(kPython);
  const auto busy = PythonProgramOf("print('lost', flush=True)\nwhile True: pass");
  auto timed = py.HandleProgram(platform::WithTimeout(platform::Context(), 200ms), busy);
  ASSERT_TRUE(timed.has_value());
  // The program flushes its text, yet execute returns an empty Output when the context ends, and
  // splitting an empty text gives one empty line.
  EXPECT_EQ(timed->Messages, (std::vector<std::string>{""}));
  EXPECT_EQ(timed->ErrorQxSDK,
            "обработка программы python: время выполнения программы превышено, робот приведён в стартовое положение");

  // Cancelled without a time limit (shutdown): no failure text.
  platform::Context ctx = platform::WithCancel(platform::Context());
  // Cancelled before the run begins: execute still starts the interpreter, then Select returns
  // through ctx.Done(). As the context has no deadline, the time limit text is not used.
  ctx.Cancel();
  auto cancelled = py.HandleProgram(ctx, busy);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->Messages, (std::vector<std::string>{""}));
  EXPECT_EQ(cancelled->ErrorQxSDK, "");
}

TEST(NativePython, StopKillsGrandchildrenToo) {
  NativePython py(kPython);
  TempDir dir;
  Fifo ready(dir);
  std::thread run([&] {
    (void)py.HandleProgram(platform::Context(),
                           PythonProgramOf("import os, time\nif os.fork() == 0:\n    open(" +
                                           platform::GoQuote(ready.path()) +
                                           ", 'w').write('%d\\n' % os.getpid())\nwhile True: time.sleep(0.05)"));
  });
  const auto pid = ready.ReadLine();
  ASSERT_TRUE(pid);
  const pid_t grandchild = std::stoi(*pid);
  // Shows that the grandchild is alive before the stop. Ends also returns true for a process that
  // is already gone, so without this check the test could pass without proving anything.
  const int fd = pidfd_open(grandchild, 0);
  ASSERT_GE(fd, 0) << "the grandchild runs";
  ::close(fd);
  EXPECT_FALSE(py.StopPython());
  run.join();
  EXPECT_TRUE(Ends(grandchild));
}

TEST(NativePython, RunEndsWithProgramAndTakesItsLeftoversAlong) {
  // The program leaves a descendant behind that holds the output pipe and
  // would keep the hardware busy: the run still ends, and so does it.
  NativePython py(kPython);
  TempDir dir;
  Fifo ready(dir);
  std::optional<std::expected<ProgramResultMessageFromDevice, platform::Error>> result;
  std::thread run([&] {
    result = py.HandleProgram(
        platform::Context(),
        PythonProgramOf("import os, time\nif os.fork() == 0:\n    open(" + platform::GoQuote(ready.path()) +
                        ", 'w').write('%d\\n' % os.getpid())\n    while True: time.sleep(0.05)\nprint('parent')"));
  });
  const auto pid = ready.ReadLine();
  ASSERT_TRUE(pid);
  // The parent exits at once while its child still holds the output pipe. The join returns because
  // output is read for only kReadAfterExit longer.
  run.join();
  ASSERT_TRUE(result && result->has_value());
  // The fork comes before the print, so the child inherits no buffered copy and "parent" appears
  // once.
  EXPECT_EQ((*result)->Messages, (std::vector<std::string>{"parent", ""}));
  EXPECT_TRUE(Ends(std::stoi(*pid)));
}

TEST(NativePython, EndlessOutputIsCappedAndMarked) {
  NativePython py(kPython);
  // 17 * 16 = 272 lines of 65536 bytes, newline included, make 17 MiB, one more than kOutputLimit
  // holds.
  auto r = py.HandleProgram(platform::Context(),
                            PythonProgramOf("import sys\nfor _ in range(17 * 16):\n    sys.stdout.write('x' * 65535 + "
                                            "'\\n')\nprint('tail')"));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->Messages.has_value());
  const auto& lines = *r->Messages;
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  EXPECT_LE(total, kOutputLimit + kOutputTruncatedText.size() + 1);
  EXPECT_GE(total, kOutputLimit);
  EXPECT_EQ(lines.back(), kOutputTruncatedText);
  // Output past the limit is read and dropped, so the program is neither blocked on a full pipe
  // nor ended, and exits with status 0.
  EXPECT_EQ(r->ErrorQxSDK, "") << "the program ran to its end";
}

TEST(NativePython, LibraryPathRewrite) {
  const std::string lib = "/opt/gr/libqxsdk.so";
  // The raw strings hold exactly what the Python source would: two backslashes in the first
  // Windows case, one in the second, matching sep = 2 and sep = 1. In the refused cases a
  // neighbouring character decides: ".", "/" or "x" before the dot, or "." after the name. The
  // bare name has no separator at all. In the last case the match fills the whole text, so there
  // is no neighbour on either side.
  struct Case {
    std::string code, want;
  } cases[] = {
      {R"(l = CDLL("./libqxsdk.so"))", R"(l = CDLL("/opt/gr/libqxsdk.so"))"},
      {R"(l = CDLL('./libqxsdk.so'); m = CDLL('./libqxsdk.so'))",
       R"(l = CDLL('/opt/gr/libqxsdk.so'); m = CDLL('/opt/gr/libqxsdk.so'))"},
      // Windows-style spellings of the same relative name.
      {R"(CDLL(".\\libqxsdk.so"))", R"(CDLL("/opt/gr/libqxsdk.so"))"},
      {R"(CDLL(r".\libqxsdk.so"))", R"(CDLL(r"/opt/gr/libqxsdk.so"))"},
      // Every other backslash stays as written.
      {"print('a\\nb'); CDLL('./libqxsdk.so'); p = 'C:\\\\x'", "print('a\\nb'); CDLL('/opt/gr/libqxsdk.so'); p = 'C:\\\\x'"},
      // Parts of longer paths or names are not the relative name.
      {R"(CDLL("../libqxsdk.so"))", R"(CDLL("../libqxsdk.so"))"},
      {R"(CDLL("/usr/lib/./libqxsdk.so"))", R"(CDLL("/usr/lib/./libqxsdk.so"))"},
      {R"(CDLL("x./libqxsdk.so"))", R"(CDLL("x./libqxsdk.so"))"},
      {R"(CDLL("./libqxsdk.so.1"))", R"(CDLL("./libqxsdk.so.1"))"},
      {R"(CDLL("libqxsdk.so"))", R"(CDLL("libqxsdk.so"))"},
      {"./libqxsdk.so", "/opt/gr/libqxsdk.so"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceLibraryPath(c.code, lib), c.want) << c.code;
}

TEST(NativePython, ProgramNamingTheLibraryRunsWithItsAbsolutePath) {
  TempDir dir;
  const fs::path old = fs::current_path();
  // The library is also looked for in the working directory, so an empty one makes the first
  // lookup fail and a file created there makes the second succeed.
  fs::current_path(dir.path());
  NativePython py(kPython);
  const auto program = PythonProgramOf("print('./libqxsdk.so', 'a\\\\b')");

  auto missing = py.HandleProgram(platform::Context(), program);
  // A missing library is returned as an error before any process starts, unlike a missing
  // interpreter, which is reported inside the result.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "обработка программы python: не найдена библиотека libqxsdk");

  // One byte is enough: the program prints the path and never loads the file.
  std::ofstream(dir.path() / "libqxsdk.so").put('\0');
  auto found = py.HandleProgram(platform::Context(), program);
  // Restored before the assertions that follow, since a failing ASSERT leaves the test at once.
  fs::current_path(old);
  ASSERT_TRUE(found.has_value());
  // The doubled escapes reach Python as 'a\\b', which prints a\b: the path was replaced and the
  // other backslashes were left alone.
  EXPECT_EQ(found->Messages,
            (std::vector<std::string>{(dir.path() / "libqxsdk.so").string() + " a\\b", ""}));

  // A program that never names the library runs without it.
  auto plain = py.HandleProgram(platform::Context(), PythonProgramOf("print(1)"));
  ASSERT_TRUE(plain.has_value());
}

}  // namespace
}  // namespace gripton_remote_control::program_handler::python
