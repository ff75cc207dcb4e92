#include "platform/std_log.h"

#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace platform {
namespace {

std::atomic<bool> discarded{false};

}  // namespace

void StdLogPrint(std::string_view text) {
  if (discarded.load(std::memory_order_acquire)) return;
  char stamp[32] = {};
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) != nullptr) ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line, so lines of different threads stay whole; writev,
  // not write: see the note on plain reads and writes in process.cpp.
  std::string_view rest = line;
  while (!rest.empty()) {
    iovec iov{const_cast<char*>(rest.data()), rest.size()};
    const ssize_t n = ::writev(STDERR_FILENO, &iov, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void StdLogDiscard() { discarded.store(true, std::memory_order_release); }

bool StdLogDiscarded() { return discarded.load(std::memory_order_acquire); }

}  // namespace platform
