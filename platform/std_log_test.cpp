/*
 * Checks the log's line format and its off switch by pointing standard error at a temporary file
 * while the logging calls run. Discarding cannot be undone within the process, so the formatted
 * lines are captured before StdLogDiscard() is called.
 */
#include "platform/std_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace platform {
namespace {

// What the calls made by `fn` wrote to standard error.
template <class F>
std::string CaptureStderr(F fn) {
  char path[] = "/tmp/std_log_test_XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::unlink(path);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[256];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(StdLog, WritesLinesUntilDiscardedForGood) {
  const std::string before = CaptureStderr([] {
    StdLogPrintf("Error:%s", "no plugin");
    StdLogPrint("second\n");
  });
  // "YYYY/MM/DD HH:MM:SS " before each line, one line break after it.
  ASSERT_EQ(before.size(), (20 + 15 + 1) + (20 + 6 + 1)) << before;
  EXPECT_EQ(before.substr(20, 16), "Error:no plugin\n");
  EXPECT_EQ(before.substr(4, 1), "/");
  // The first line takes 20 + 15 + 1 = 36 bytes and the second line's stamp another 20, so its
  // text starts at 56.
  EXPECT_EQ(before.substr(56), "second\n");

  EXPECT_FALSE(StdLogDiscarded());
  StdLogDiscard();
  EXPECT_TRUE(StdLogDiscarded());
  EXPECT_EQ(CaptureStderr([] { StdLogPrint("dropped"); }), "");
}

}  // namespace
}  // namespace platform
