#include "platform/hop_trace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace platform::hop_trace {

namespace {

struct Record {
  uint32_t hop;
  uint32_t pid;
  int64_t ns;
};

// The file: a count of records taken, then the records.
struct Region {
  std::atomic<uint64_t> taken;
  uint64_t pad;
  Record records[1];
};

constexpr uint64_t kRecords = 1 << 16;
constexpr size_t kBytes = sizeof(uint64_t) * 2 + kRecords * sizeof(Record);

std::atomic<Region*> g_region{nullptr};
std::once_flag g_once;

void Open() {
  const char* path = std::getenv("GR_HOP_TRACE");
  if (path == nullptr || *path == '\0') return;
  // The raw call: the hardware simulation preloaded under tests keeps a
  // table of the descriptors open() gives, which this file has no place in.
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd < 0) return;
  if (::ftruncate(fd, kBytes) != 0) {
    ::close(fd);
    return;
  }
  void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return;
  g_region.store(static_cast<Region*>(p), std::memory_order_release);
}

}  // namespace

int64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool Enabled() {
  std::call_once(g_once, Open);
  return g_region.load(std::memory_order_acquire) != nullptr;
}

void Stamp(Hop hop, int64_t ns) {
  if (!Enabled()) return;
  Region* r = g_region.load(std::memory_order_acquire);
  const uint64_t i = r->taken.fetch_add(1, std::memory_order_relaxed);
  if (i >= kRecords) return;  // full: later stamps are dropped
  r->records[i] = Record{hop, static_cast<uint32_t>(::getpid()), ns < 0 ? NowNs() : ns};
}

}  // namespace platform::hop_trace
