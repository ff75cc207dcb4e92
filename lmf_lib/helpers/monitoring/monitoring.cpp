/*
 * Builds each log line completely in memory, then writes it straight to a file descriptor without
 * stdio buffering. Formatting runs before the mutex is taken, so callers of the same logger wait
 * only for the write loop. The loggers are function-local statics, constructed on first use and
 * shared from then on.
 */
#include "lmf_lib/helpers/monitoring/monitoring.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace lmf_lib::helpers::monitoring {

void TextLogger::Println(std::span<const platform::FmtArg> values) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix_ + stamp;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) line += ' ';
    line += platform::GoFormatValue(values[i]);
  }
  line += '\n';

  std::lock_guard lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    // Interrupted before a byte went out, so the same remainder is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failed diagnostic
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

TextLogger& InfoLogger() {
  static TextLogger l(STDOUT_FILENO, "INFO");
  return l;
}

TextLogger& ErrorLogger() {
  static TextLogger l(STDERR_FILENO, "ERROR");
  return l;
}

TextLogger& TraceLogger() {
  static TextLogger l(STDOUT_FILENO, "TRACE");
  return l;
}

}  // namespace lmf_lib::helpers::monitoring
