/*
 * Checks the log end to end: tests install a logger over a temporary directory beside the test
 * executable, log events, then read the file back from disk. The fixture creates and removes the
 * directories and finds a log file by its prefix. Event lines start at index 3, after the three
 * header lines, so expected counts include those. The installed logger is process-wide and
 * outlasts the test that set it, so each fixture test installs its own before logging, and the
 * default-logger test runs in a fresh process.
 */
#include "gripton_remote_control/logger/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace gripton_remote_control::logger {
namespace {

namespace fs = std::filesystem;
namespace json = lmf_lib::helpers::json;

// Has no trailing slash, so an appended path must bring its own "/" to land inside the directory.
std::string ExeDir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

// A file that cannot be opened gives an empty list, which the callers' size checks then catch. A
// last line without a newline still counts.
std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Local time to the second, in the form used in log file names.
std::string Stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%m-%d-%Y_%H-%M-%S", &tm);
  return buf;
}

// A log directory beside the test executable, as InitLogger addresses it:
// the executable's directory with a path appended as plain text.
class LogDirTest : public ::testing::Test {
 protected:
  void SetUp() override { Make("/logtest"); }
  void TearDown() override {
    // A logger may still hold its file open here; Linux lets the file be unlinked all the same.
    for (const auto& d : dirs_) fs::remove_all(d);
  }
  // Creates <exe dir><appendix>XXXXXX and returns the appended part.
  std::string Make(const std::string& appendix) {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer.
    std::string tmpl = ExeDir() + appendix + "XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    dirs_.push_back(tmpl);
    // Keeps just what InitLogger must be given: with the executable in "/opt/t", the directory
    // "/opt/t/logtestAb12Cd" gives "/logtestAb12Cd".
    path_log_ = tmpl.substr(ExeDir().size());
    return path_log_;
  }
  // The one file in `dir` whose name starts with `prefix` + "_".
  static fs::path FileOf(const fs::path& dir, const std::string& prefix) {
    // Stays empty when no name matches; callers can test for that.
    fs::path found;
    for (const auto& e : fs::directory_iterator(dir)) {
      // The underscore keeps a prefix from matching a longer one: "c" does not find "c1_...".
      // Searching from position 0 looks at the start of the name alone.
      if (e.path().filename().string().rfind(prefix + "_", 0) == 0) {
        EXPECT_TRUE(found.empty()) << "two files for " << prefix;
        found = e.path();
      }
    }
    return found;
  }
  // Follows the latest Make, so a second call moves it to the new directory.
  fs::path Dir() const { return dirs_.back(); }

  std::vector<std::string> dirs_;
  std::string path_log_;
};

TEST_F(LogDirTest, FileNameAndHeader) {
  std::time_t before = std::time(nullptr);
  ASSERT_FALSE(InitLogger(platform::Context::Background(), 1, path_log_, "rc", false));
  std::time_t after = std::time(nullptr);

  fs::path file = FileOf(Dir(), "rc");
  ASSERT_FALSE(file.empty());
  std::set<std::string> allowed;
  // The clock may tick during InitLogger, so each second from before to after the call is an
  // acceptable name.
  for (std::time_t t = before; t <= after; ++t) allowed.insert("rc_" + Stamp(t) + ".log");
  EXPECT_TRUE(allowed.count(file.filename().string())) << file;
  // The umask can be read only by setting it, so it is set to 0 and put back at once. The file
  // should have 0644 less those bits: umask 022 leaves 0644, 077 leaves 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644) & ~fs::perms([] {
                                                                 mode_t m = umask(0);
                                                                 umask(m);
                                                                 return m;
                                                               }()));

  Info().Str("k", "v").Msg("после шапки");
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("Время создания файла логирования: "
                                                    "\\d\\d-\\d\\d-\\d{4}_\\d\\d-\\d\\d-\\d\\d")))
      << lines[0];
  // gethostname may leave a cut name unterminated; the zeroed last byte, kept out of the size
  // passed, ends the string.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(lines[1], std::string("ПО было запущено на машине: ") + host);
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("Исполняющий файл: собран на версии gcc \\S+ ядро  linux/\\w+")))
      << lines[2];
  EXPECT_NE(lines[3].find("\"message\":\"после шапки\""), std::string::npos);
}

TEST_F(LogDirTest, PathLogIsAppendedAsPlainText) {
  // Without a leading "/" the appendix extends the directory's own name.
  Make("lg");
  // With the executable in "/opt/t", the directory is the sibling "/opt/tlgAb12Cd", not a child.
  ASSERT_EQ(path_log_.front(), 'l');
  ASSERT_FALSE(InitLogger(platform::Context::Background(), 1, path_log_, "rc", false));
  EXPECT_FALSE(FileOf(fs::path(ExeDir() + path_log_), "rc").empty());
}

TEST_F(LogDirTest, MissingDirectoryFails) {
  // The parent exists but "absent" does not: InitLogger must report this, not create the
  // directory.
  platform::Error err = InitLogger(platform::Context::Background(), 1, path_log_ + "/absent", "rc", false);
  ASSERT_TRUE(err);
  std::regex want("не удалось создать файл для логирования - open " + ExeDir() + path_log_ +
                  "/absent/rc_\\d\\d-\\d\\d-\\d{4}_\\d\\d-\\d\\d-\\d\\d\\.log: no such file or directory");
  EXPECT_TRUE(std::regex_match(err.Message(), want)) << err.Message();
}

TEST_F(LogDirTest, EventLineMembersInOrder) {
  ASSERT_FALSE(InitLogger(platform::Context::Background(), -1, path_log_, "ev", false));
  json::Json rec = json::Json::object();
  // A float must print in its own shortest form; widened to double it would read
  // 0.10000000149011612.
  rec["b"] = 0.1f;
  // Added after "b" on purpose: the expected line keeps insertion order, not alphabetical order.
  rec["a"] = nullptr;
  // The event must start on the very next line, since "caller" is compared with this number; put
  // nothing between the two.
  const int line = __LINE__ + 1;
  Warn().Str("s", "<x>").Int("i", -3).Uint("u", 7).Float32("f", 0.1f).Float64("d", 2.5).Bool("ok", true)
      .Err(platform::Error::New("сбой")).AnErr("nil_error", {}).Any("rec", rec).Msg("текст");
  Debug().Str("k", "v").Send();

  auto lines = Lines(FileOf(Dir(), "ev"));
  ASSERT_EQ(lines.size(), 5u);
  std::regex want(
      R"re(\{"level":"warn","s":"\\u003cx\\u003e","i":-3,"u":7,"f":0\.1,"d":2\.5,"ok":true,"error":"сбой",)re"
      R"re("rec":\{"b":0\.1,"a":null\},"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))",)re"
      R"re("caller":"([^"]+)","message":"текст"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[3], m, want)) << lines[3];
  // Group 3 is the caller; groups 1 and 2 are the time and its zone offset.
  EXPECT_EQ(m[3].str(), std::string(__FILE__) + ":" + std::to_string(line));
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"re(\{"level":"debug","k":"v","time":"[^"]+","caller":"[^"]+"\})re")))
      << lines[4];
}

TEST_F(LogDirTest, BasicLevelFiltering) {
  const Level all[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn,
                       Level::Error, Level::Fatal, Level::Panic};
  struct Case {
    int8_t basic;
    std::vector<std::string> want;
  } cases[] = {
      {-1, {"trace", "debug", "info", "warn", "error", "fatal", "panic"}},
      {0, {"debug", "info", "warn", "error", "fatal", "panic"}},
      {1, {"info", "warn", "error", "fatal", "panic"}},
      {3, {"error", "fatal", "panic"}},
      {5, {"panic"}},
      {6, {}},
  };
  for (const auto& c : cases) {
    // Gives each case its own file in the shared directory; adding 1 avoids a minus sign, so -1
    // becomes "lvl0" and 6 becomes "lvl7".
    const std::string prefix = "lvl" + std::to_string(c.basic + 1);
    ASSERT_FALSE(InitLogger(platform::Context::Background(), c.basic, path_log_, prefix, false));
    for (Level l : all) {
      Event e = WithLevel(l);
      // Read before Msg, because a written event no longer counts as enabled.
      EXPECT_EQ(e.Enabled(), static_cast<int>(l) >= c.basic);
      e.Msg("m");
    }
    std::vector<std::string> got;
    auto lines = Lines(FileOf(Dir(), prefix));
    for (size_t i = 3; i < lines.size(); ++i) {
      auto parsed = json::Parse(lines[i]);
      ASSERT_TRUE(parsed.has_value()) << lines[i];
      got.push_back((*parsed)["level"].get<std::string>());
    }
    // A threshold of 6 lies above Panic (5), so that file holds its header alone.
    EXPECT_EQ(got, c.want) << "BasicLevel " << int(c.basic);
  }
}

TEST_F(LogDirTest, DevelopmentModeDuplicatesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  // The error is checked only after the capture ends: a failed ASSERT returns at once and would
  // leave standard output captured.
  platform::Error err = InitLogger(platform::Context::Background(), 1, path_log_, "dev", true);
  Info().Str("k", "v").Msg("в обоих местах");
  Debug().Msg("ниже уровня");
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(err) << err.Message();
  auto lines = Lines(FileOf(Dir(), "dev"));
  ASSERT_EQ(lines.size(), 4u);  // the header is not duplicated
  EXPECT_EQ(out, lines[3] + "\n");
}

TEST_F(LogDirTest, EndOfContextClosesTheFile) {
  platform::Context ctx = platform::WithCancel(platform::Context::Background());
  ASSERT_FALSE(InitLogger(ctx, 1, path_log_, "ctx", false));
  Info().Msg("до отмены");
  fs::path file = FileOf(Dir(), "ctx");

  ctx.Cancel();
  // The closing task runs on its own; wait (bounded) until the descriptor is gone.
  auto open_here = [&] {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      // A descriptor can vanish between listing and reading; the error code turns that into an
      // empty path, which matches nothing, instead of an exception.
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == file) return true;
    }
    return false;
  };
  for (int i = 0; i < 10000 && open_here(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(open_here());

  Info().Msg("после отмены");
  auto lines = Lines(file);
  // Three header lines and the event before the cancel; the later one is lost without an error.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("до отмены"), std::string::npos);
}

TEST_F(LogDirTest, FailureKeepsThePreviousLogger) {
  ASSERT_FALSE(InitLogger(platform::Context::Background(), 1, path_log_, "keep", false));
  // Here ASSERT_TRUE demands an error; "keep" must remain the installed logger.
  ASSERT_TRUE(InitLogger(platform::Context::Background(), 1, path_log_ + "/absent", "other", false));
  Info().Msg("still here");
  auto lines = Lines(FileOf(Dir(), "keep"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("still here"), std::string::npos);
}

// Threads log while the file is closed under them and a new one installed:
// every line that arrives is whole.
TEST_F(LogDirTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kEvents = 300;
  platform::Context first = platform::WithCancel(platform::Context::Background());
  ASSERT_FALSE(InitLogger(first, -1, path_log_, "c1", false));

  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &started] {
      // Each thread has its own letter and length, from 100 bytes of 'a' to 2200 of 'h', so a mix
      // of two threads' lines would show.
      const std::string payload(100 + 300 * t, static_cast<char>('a' + t));
      started.fetch_add(1);
      for (int i = 0; i < kEvents; ++i) Info().Int("thread", t).Int("seq", i).Str("payload", payload).Msg("m");
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  platform::Context second = platform::WithCancel(platform::Context::Background());
  // Installed before the first context is cancelled, while all threads are already running, so
  // events are in flight across both the swap and the closing.
  ASSERT_FALSE(InitLogger(second, -1, path_log_, "c2", false));
  first.Cancel();
  // Joined before the files are read, so no line is still being written.
  for (auto& th : threads) th.join();

  int total = 0;
  for (const char* prefix : {"c1", "c2"}) {
    auto lines = Lines(FileOf(Dir(), prefix));
    ASSERT_GE(lines.size(), 3u);
    for (size_t i = 3; i < lines.size(); ++i) {
      auto parsed = json::Parse(lines[i]);
      ASSERT_TRUE(parsed.has_value()) << prefix << " line " << i;
      int t = (*parsed)["thread"].get<int>();
      EXPECT_EQ((*parsed)["payload"].get<std::string>(), std::string(100 + 300 * t, static_cast<char>('a' + t)));
      ++total;
    }
  }
  // Lines to the first file after its closing are lost; none is torn.
  EXPECT_LE(total, kThreads * kEvents);
  EXPECT_GT(total, 0);
  second.Cancel();
}

// A flood of one error and a huge value leave a bounded log; other
// statements and messages are not held back by it.
TEST_F(LogDirTest, FloodsAreBounded) {
  ASSERT_FALSE(InitLogger(platform::Context::Background(), -1, path_log_, "fl", false));
  const std::string huge(1 << 20, 'x');
  // One statement with one message, so 20 of the 1000 lines are written.
  for (int i = 0; i < 1000; ++i) Error().Str("body", huge).Msg("malformed");
  // Same statement, but each message differs and is counted apart, so all 30 pass.
  for (int i = 0; i < 30; ++i) Error().Msg("other " + std::to_string(i));
  // Info is below the levels that are limited by repetition.
  for (int i = 0; i < 30; ++i) Info().Msg("info");

  auto lines = Lines(FileOf(Dir(), "fl"));
  ASSERT_EQ(lines.size(), 3u + 20 + 30 + 30);
  for (size_t i = 3; i < 23; ++i) {
    auto parsed = json::Parse(lines[i]);
    ASSERT_TRUE(parsed.has_value());
    const std::string body = (*parsed)["body"].get<std::string>();
    EXPECT_EQ(body, std::string(8192, 'x') + "… [обрезано, всего 1048576 байт]");
    EXPECT_EQ((*parsed)["message"], "malformed");
  }
  // A value cut inside a character keeps whole characters.
  Error().Str("text", std::string(8191, 'a') + "яя").Msg("cut");
  // Read again, as the earlier copy lacks the new line.
  lines = Lines(FileOf(Dir(), "fl"));
  auto parsed = json::Parse(lines.back());
  ASSERT_TRUE(parsed.has_value());
  // Each "я" takes two bytes, so a cut at 8192 would split the first one; the text must end after
  // the 8191 letters instead.
  EXPECT_TRUE((*parsed)["text"].get<std::string>().starts_with(std::string(8191, 'a') + "… ["));
}

// Before InitLogger the log goes to standard error, without "caller". Runs
// in a fresh process so no earlier test has installed a logger.
TEST(DefaultLogger, WritesToStandardErrorWithoutCaller) {
  // This style runs the test binary anew for the child instead of continuing in a plain fork,
  // which would inherit an installed logger.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so the one line must be the child's whole standard error
  // output.
  EXPECT_EXIT(
      {
        Trace().Str("k", "v").Msg("m");
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      R"(^\{"level":"trace","k":"v","time":"[-0-9T:+Z]+","message":"m"\}[[:space:]]*$)");
}

}  // namespace
}  // namespace gripton_remote_control::logger
