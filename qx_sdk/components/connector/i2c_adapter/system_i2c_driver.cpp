#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include <re2/re2.h>

#include "platform/gofmt.h"
#include "platform/process.h"
#include "qx_sdk/components/connector/i2c_adapter/i2c_driver.h"

namespace qx_sdk::components::connector::i2c_adapter {

const platform::Error BusNotFound = platform::Error::New("number for this I2C adapter model was not found");

namespace {

// Bus devices are opened and closed one at a time in the whole process: the
// descriptor table of the hardware simulation's preload library is not
// thread-safe, and opens are rare.
std::mutex& fdMu() {
  static std::mutex mu;
  return mu;
}

// How long the bus list may take.
constexpr auto kBusListTimeout = std::chrono::seconds(10);

platform::Error pathError(const char* op, const std::string& path, int err) {
  return platform::Error::New(std::string(op) + " " + path + ": " + ErrnoText(err));
}

platform::Error fileClosed(const char* op, const std::string& path) {
  return platform::Error::New(std::string(op) + " " + path + ": file already closed");
}

}  // namespace

std::string ErrnoText(int err) {
  std::string s = ::strerrordesc_np(err) != nullptr ? ::strerrordesc_np(err) : "errno " + std::to_string(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

SystemI2CDriver::~SystemI2CDriver() {
  if (f && f->fd >= 0) {
    std::lock_guard lock(fdMu());
    ::close(f->fd);
  }
}

platform::Error SystemI2CDriver::Close() {
  if (!f) return platform::Error::New("The connection is already closed");
  if (f->fd < 0) return fileClosed("close", f->name);
  int rc;
  int err = 0;
  {
    std::lock_guard lock(fdMu());
    rc = ::close(f->fd);
    if (rc != 0) err = errno;
  }
  // The descriptor is gone whatever close() said; it is never closed twice.
  f->fd = -1;
  if (rc != 0 && err != EINTR) return pathError("close", f->name, err);
  return {};
}

std::pair<int64_t, platform::Error> SystemI2CDriver::Open(int64_t bus, uint8_t address) {
  if (f) return {bus, platform::Error::New("The connection is already open")};
  if (bus == undefinedBus) {
    auto [found, err] = getBus(model);
    if (err) return {found, err};
    bus = found;
  }
  auto opened = std::make_unique<file>();
  opened->name = platform::GoSprintf("/dev/i2c-%d", bus);
  std::lock_guard lock(fdMu());
  // Blocking mode, never created; close-on-exec so no child inherits the bus.
  const int fd = ::open(opened->name.c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return {bus, platform::Error::New(
                     platform::GoSprintf("linux DeviceWriter::open OpenFile:%s", pathError("open", opened->name, err)))};
  }
  if (::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
    const int err = errno;
    ::close(fd);
    return {bus, platform::Error::New(platform::GoSprintf("linux DeviceWriter::open ioctl:%s", ErrnoText(err)))};
  }
  opened->fd = fd;
  f = std::move(opened);
  return {bus, {}};
}

std::pair<int64_t, platform::Error> SystemI2CDriver::Read(std::span<uint8_t> buffer) {
  if (!f) return {0, platform::Error::New("Connection not open")};
  if (buffer.empty()) return {0, platform::Error::New("Reading into an empty buffer")};
  if (f->fd < 0) return {0, fileClosed("read", f->name)};
  ssize_t n;
  do {
    n = ::read(f->fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, pathError("read", f->name, errno)};
  if (n == 0) return {0, platform::Error::New("EOF")};
  return {n, {}};
}

std::pair<int64_t, platform::Error> SystemI2CDriver::Write(std::span<const uint8_t> bytes) {
  if (!f) return {0, platform::Error::New("Connection not open")};
  if (f->fd < 0) return {0, fileClosed("write", f->name)};
  // One write is one I2C message; a second one would start a new message, so
  // a short count is reported rather than continued.
  ssize_t n;
  do {
    n = ::write(f->fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, pathError("write", f->name, errno)};
  if (size_t(n) < bytes.size()) return {n, platform::Error::New("short write")};
  return {n, {}};
}

std::pair<int64_t, platform::Error> BusFromList(std::string_view listing, std::string_view model) {
  // Case-insensitive, leftmost match; "." stops at a line feed, so the number
  // and the model name stand on one line.
  const RE2 re("(?i)i2c-(\\d*).*" + std::string(model));
  if (!re.ok()) return {kDefaultBus, BusNotFound};
  std::string digits;
  if (!RE2::PartialMatch(listing, re, &digits)) return {kDefaultBus, BusNotFound};
  int64_t bus = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bus);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return {0, platform::Error::New(platform::GoSprintf("DeviceWriter linux getBus Atoi:%s",
                                                        "strconv.Atoi: parsing " + platform::GoQuote(digits) + ": " + why))};
  }
  return {bus, {}};
}

std::pair<int64_t, platform::Error> getBus(std::string_view model) {
  // The plain adapter opens with no model name.
  if (model.empty()) return {kDefaultBus, {}};
  const auto run = platform::RunCommand(std::vector<std::string>{"i2cdetect", "-l"}, kBusListTimeout);
  if (run.err) {
    return {kDefaultBus, platform::Error::New(platform::GoSprintf("DeviceWriter linux getBus exec.Command:%s", run.err))};
  }
  return BusFromList(run.stdout_text, model);
}

}  // namespace qx_sdk::components::connector::i2c_adapter
