/*
 * Exercises WriteLog against a real file: the tests write through it, then check the bytes of
 * log.txt or the captured standard output. The fixture moves the process into a temporary
 * directory and back, so the relative log path resolves to a new file each time. Since the working
 * directory belongs to the whole process, these tests must not run in parallel threads.
 */
#include "qx_sdk/logs/logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qx_sdk::logs {
namespace {

// Runs each test in a fresh working directory, since the log path is relative.
class PanicLog : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    // mkdtemp overwrites the six X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/qx_logs_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it, or the process would stand in a removed one.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  static std::string Content() {
    std::ifstream in("log.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path old_, dir_;
};

TEST_F(PanicLog, ReportsAreJoinedByOneLineFeed) {
  const std::string first = "runtime error: index out of range \n\n frame a\nframe b\n";
  const std::string second = "nil dereference \n\n frame c";
  testing::internal::CaptureStdout();
  WriteLog(first);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "writeLog\n" + first + "\nstop\n");
  EXPECT_EQ(Content(), first);

  WriteLog(second);
  // An empty report still gets its separator, hence the trailing line feed expected below.
  WriteLog("");
  EXPECT_EQ(Content(), first + "\n" + second + "\n");

  struct stat st {};
  ASSERT_EQ(stat("log.txt", &st), 0);
  // umask can only be read by setting it, so it is put straight back. With mask 022 the expected
  // mode stays 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(PanicLog, KeepsExistingContent) {
  { std::ofstream("log.txt") << "older"; }
  WriteLog("newer");
  EXPECT_EQ(Content(), "older\nnewer");
}

TEST_F(PanicLog, FailureIsPrintedNotRaised) {
  // A directory in the log's place makes open fail for writing.
  std::filesystem::create_directory("log.txt");
  testing::internal::CaptureStdout();
  WriteLog("lost");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("writeLog\nopen ./log.txt: ")) << out;
  EXPECT_TRUE(out.ends_with("stop\n")) << out;
}

TEST_F(PanicLog, ConcurrentReportsAreAllKept) {
  constexpr int kThreads = 8, kReports = 25;
  testing::internal::CaptureStdout();
  {
    // Leaving this block joins the threads, so all 8 * 25 = 200 reports are written before the
    // capture ends.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kReports; ++i) WriteLog("report " + std::to_string(t) + " " + std::to_string(i));
      });
    }
  }
  testing::internal::GetCapturedStdout();
  std::istringstream lines(Content());
  std::set<std::string> seen;
  // A doubled line fails the insert; a lost one leaves fewer than 200.
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(seen.insert(line).second) << line;
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kReports));
  EXPECT_NE(Content().back(), '\n');
}

}  // namespace
}  // namespace qx_sdk::logs
