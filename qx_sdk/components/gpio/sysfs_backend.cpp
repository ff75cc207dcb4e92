/*
 * Drives GPIO pins by writing to the kernel's sysfs files and keeps one open value file per
 * initialised pin. Init exports the pin, sets its direction and opens the value file, in that
 * order, since each step needs what the one before it made. Reads and writes look the file up and
 * run Init themselves when there is none. The mutex guards only the map of open files; transfers
 * run outside it on a shared reference, so a concurrent Close cannot pull the descriptor away.
 */
#include "qx_sdk/components/gpio/sysfs_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/gofmt.h"
#include "qx_sdk/components/gpio/errors.h"

namespace qx_sdk::components::gpio {

namespace qe = qx_sdk::qxsdk_error;

namespace {

// The kernel needs a moment after an export before the pin's files can be used.
constexpr std::chrono::milliseconds kExportSettle{100};

// Any stat failure counts as absent, not only a missing file.
bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// One write of all of `text`: 0 or the errno (EIO for a short write).
int writeAll(int fd, std::string_view text) {
  ssize_t n = ::write(fd, text.data(), text.size());
  // The error is returned as a value, so a later close or sleep that changes errno cannot lose it.
  if (n < 0) return errno != 0 ? errno : EIO;
  return static_cast<size_t>(n) == text.size() ? 0 : EIO;
}

// O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
int openFile(const std::string& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC); }

}  // namespace

std::string SysfsPinDir(std::string_view root, int64_t pin) { return std::string(root) + "/gpio" + std::to_string(pin); }

int SysfsUnexport(std::string_view root, int64_t pin, std::chrono::milliseconds settle) {
  int fd = openFile(std::string(root) + "/unexport", O_WRONLY);
  if (fd < 0) return errno;
  int err = writeAll(fd, std::to_string(pin));
  if (settle.count() > 0) std::this_thread::sleep_for(settle);
  ::close(fd);
  return err;
}

// Runs when the map and the last transfer using the file have both let go.
sysfsBackend::valueFile::~valueFile() { ::close(fd); }

sysfsBackend::sysfsBackend(std::string root) : root(std::move(root)) {}

platform::Error sysfsBackend::exportPin(int64_t pin) {
  // Exporting a pin twice is refused by the kernel, so a pin that already has its directory, even
  // one exported by another process, is taken over as it is.
  if (pathExists(SysfsPinDir(root, pin))) return {};
  const std::string path = root + "/export";
  int fd = openFile(path, O_WRONLY);
  if (fd < 0) {
    return qe::New(ErrCodeGPIOExportFailed, platform::GoSprintf("sysfs: failed to open %s: %v", path, ErrnoText(errno)));
  }
  if (int err = writeAll(fd, std::to_string(pin))) {
    ::close(fd);
    return qe::New(ErrCodeGPIOExportFailed, platform::GoSprintf("sysfs: failed to export pin %d: %v", pin, ErrnoText(err)));
  }
  std::this_thread::sleep_for(kExportSettle);
  ::close(fd);
  return {};
}

// The direction text is passed on unchecked; a word the kernel does not accept comes back as the
// errno of the write.
platform::Error sysfsBackend::setDirection(int64_t pin, std::string_view direction) {
  const std::string path = SysfsPinDir(root, pin) + "/direction";
  int fd = openFile(path, O_WRONLY);
  if (fd < 0) {
    return qe::New(ErrCodeGPIODirectionFail, platform::GoSprintf("sysfs: failed to open %s: %v", path, ErrnoText(errno)));
  }
  int err = writeAll(fd, direction);
  ::close(fd);
  if (err) {
    return qe::New(ErrCodeGPIODirectionFail,
                   platform::GoSprintf("sysfs: failed to set direction for pin %d: %v", pin, ErrnoText(err)));
  }
  return {};
}

platform::Error sysfsBackend::openValue(int64_t pin, std::string_view direction) {
  const std::string path = SysfsPinDir(root, pin) + "/value";
  std::lock_guard lock(mu);
  // The old file goes first, so if the open fails the pin has no entry and the next read or write
  // starts with Init again.
  valueFds.erase(pin);
  // Only "in" opens read-only, which makes a later WritePin on that pin fail with EBADF instead of
  // changing its direction.
  int fd = openFile(path, direction == "in" ? O_RDONLY : O_RDWR);
  if (fd < 0) {
    return qe::New(ErrCodeGPIOExportFailed, platform::GoSprintf("sysfs: failed to open %s: %v", path, ErrnoText(errno)));
  }
  valueFds[pin] = std::make_shared<valueFile>(fd);
  return {};
}

// Returns a counted reference, null for an unknown pin, which keeps the file open after the lock
// is released.
std::shared_ptr<sysfsBackend::valueFile> sysfsBackend::lookup(int64_t pin) {
  std::lock_guard lock(mu);
  auto it = valueFds.find(pin);
  return it == valueFds.end() ? nullptr : it->second;
}

// A failing step does not undo the earlier ones: a pin whose direction is refused stays exported.
platform::Error sysfsBackend::Init(int64_t pin, std::string_view direction) {
  if (auto err = exportPin(pin)) return err;
  if (auto err = setDirection(pin, direction)) return err;
  return openValue(pin, direction);
}

platform::Error sysfsBackend::WritePin(int64_t pin, int64_t value) {
  auto f = lookup(pin);
  if (!f) {
    if (auto err = Init(pin, "out")) return err;
    f = lookup(pin);
  }
  // Closed by another thread between the Init and here.
  int err = EBADF;
  if (f) {
    // Any nonzero value drives the pin high, so 256 and -1 both write '1'.
    const char byte = value != 0 ? '1' : '0';
    // The file stays open between calls, so the offset is fixed at 0 rather than moving on with
    // each transfer.
    ssize_t n = ::pwrite(f->fd, &byte, 1, 0);
    err = n == 1 ? 0 : (n < 0 && errno != 0 ? errno : EIO);
  }
  if (err) return qe::New(ErrCodeGPIOExportFailed, platform::GoSprintf("sysfs: WritePin %d: %v", pin, ErrnoText(err)));
  return {};
}

std::pair<int64_t, platform::Error> sysfsBackend::ReadPin(int64_t pin) {
  auto f = lookup(pin);
  if (!f) {
    if (auto err = Init(pin, "in")) return {0, err};
    f = lookup(pin);
  }
  // Room for the digit and its newline. Only the first byte counts: "1\n" gives 1, anything else
  // that is not empty gives 0.
  char buf[2] = {};
  ssize_t n = -1;
  int err = EBADF;
  if (f) {
    n = ::pread(f->fd, buf, sizeof buf, 0);
    err = n < 0 ? errno : 0;
  }
  if (n <= 0) {
    // An empty read carries no system error.
    return {0, qe::New(ErrCodeGPIOReadFailed, platform::GoSprintf("sysfs: ReadPin %d: %v", pin, ErrnoText(err)))};
  }
  return {buf[0] == '1' ? 1 : 0, {}};
}

// Forgets the pin before unexporting it, so new calls no longer find the old file. The unexport
// result is dropped, and closing a pin that was never taken succeeds too.
platform::Error sysfsBackend::Close(int64_t pin) {
  {
    std::lock_guard lock(mu);
    valueFds.erase(pin);
  }
  (void)SysfsUnexport(root, pin);
  return {};
}

platform::Error sysfsBackend::CloseAll() {
  std::vector<int64_t> pins;
  {
    std::lock_guard lock(mu);
    // The pins are copied first because Close takes the same non-recursive mutex and erases from
    // this map.
    for (const auto& [pin, f] : valueFds) pins.push_back(pin);
  }
  for (int64_t pin : pins) (void)Close(pin);
  return {};
}

}  // namespace qx_sdk::components::gpio
