/*
 * Checks whole log lines by capturing a standard stream through gtest while one logging call runs.
 * Since each line carries the current time, the clock is read just before the call and handed on,
 * and the comparison accepts that second or the next one.
 */
#include "lmf_lib/helpers/monitoring/monitoring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <functional>

namespace lmf_lib::helpers::monitoring {
namespace {

std::string Stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// What `fn` writes to file descriptor `fd`, with the local time read before.
std::pair<std::string, std::time_t> Capture(int fd, const std::function<void()>& fn) {
  const bool err = fd == STDERR_FILENO;
  err ? ::testing::internal::CaptureStderr() : ::testing::internal::CaptureStdout();
  std::time_t before = std::time(nullptr);
  fn();
  std::string out = err ? ::testing::internal::GetCapturedStderr() : ::testing::internal::GetCapturedStdout();
  return {out, before};
}

// The line with its prefix and the stamp of `t` or of the second after.
void ExpectLine(const std::string& got, std::time_t t, const std::string& prefix, const std::string& text) {
  EXPECT_TRUE(got == prefix + Stamp(t) + text || got == prefix + Stamp(t + 1) + text) << got;
}

TEST(Monitoring, InfoAndErrorLines) {
  auto [info, t1] = Capture(STDOUT_FILENO, [] { Info("соединение", 3, true, platform::Error::New("сбой")); });
  ExpectLine(info, t1, "INFO", "соединение 3 true сбой\n");

  auto [err, t2] = Capture(STDERR_FILENO, [] { Error("a", "b"); });
  ExpectLine(err, t2, "ERROR", "a b\n");

  // The span has length zero here; the spare FmtArg that Info puts at the end of its list must not
  // be printed.
  auto [empty, t3] = Capture(STDOUT_FILENO, [] { Info(); });
  ExpectLine(empty, t3, "INFO", "\n");

  // A line break inside a value is kept and Println still adds its own, so two come out.
  auto [trailing, t4] = Capture(STDOUT_FILENO, [] { Info("x\n"); });
  ExpectLine(trailing, t4, "INFO", "x\n\n");
}

TEST(Monitoring, TraceLoggerWritesToStandardOutput) {
  auto [out, t] = Capture(STDOUT_FILENO, [] {
    // There is no variadic wrapper for the trace logger, so the argument list is built by hand.
    const platform::FmtArg v[] = {platform::FmtArg(1.5)};
    TraceLogger().Println(v);
  });
  ExpectLine(out, t, "TRACE", "1.5\n");
}

}  // namespace
}  // namespace lmf_lib::helpers::monitoring
