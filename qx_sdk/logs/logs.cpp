#include "qx_sdk/logs/logs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace qx_sdk::logs {

namespace {

// Plain write(2): the hardware simulation that tests run under sees only
// open/read/write, and a report must not wait on stdio buffers.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void PrintLine(std::string_view s) {
  std::string line(s);
  line += '\n';
  WriteAll(STDOUT_FILENO, line);
}

void PrintErrno(const char* what) {
  PrintLine(std::string(what) + " " + kPanicLogPath + ": " + std::strerror(errno));
}

std::mutex& ReportMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void WriteLog(std::string_view s) noexcept {
  try {
    // Threads of this process queue here; other processes sharing the working
    // directory (the plugin and Python programs using the library) queue on
    // the file lock below.
    std::lock_guard lock(ReportMutex());
    PrintLine("writeLog");
    int fd = ::open(kPanicLogPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      PrintErrno("open");
      PrintLine("stop");
      return;
    }
    if (::flock(fd, LOCK_EX) != 0) PrintErrno("lock");
    struct stat st {};
    std::string report;
    if (::fstat(fd, &st) != 0) {
      PrintErrno("stat");
    } else if (st.st_size > 0) {
      report += '\n';
    }
    report.append(s);
    PrintLine(s);
    ssize_t n = 0;
    std::string_view rest = report;
    while (!rest.empty()) {
      n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        PrintErrno("write");
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    PrintLine("stop");
  } catch (...) {
    // Out of memory while building the report: the report is lost, the
    // process goes on.
  }
}

}  // namespace qx_sdk::logs
