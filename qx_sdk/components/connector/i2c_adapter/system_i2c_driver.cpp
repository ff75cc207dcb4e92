#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "platform/gofmt.h"
#include "platform/std_log.h"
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

platform::Error pathError(const char* op, const std::string& path, int err) {
  return platform::Error::New(std::string(op) + " " + path + ": " + ErrnoText(err));
}

platform::Error fileClosed(const char* op, const std::string& path) {
  return platform::Error::New(std::string(op) + " " + path + ": file already closed");
}

// The first line of a sysfs attribute, as the bus list quotes it (at most 119
// bytes, without the line feed); none when the file cannot be opened or read.
std::optional<std::string> readName(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  char buf[120];
  const char* line = std::fgets(buf, sizeof buf, f);
  std::fclose(f);
  if (line == nullptr) return std::nullopt;
  std::string name(line);
  if (auto nl = name.find('\n'); nl != std::string::npos) name.resize(nl);
  return name;
}

// Entry names of a directory in the order the directory gives them, without
// "." and ".."; none when it cannot be opened (errno tells why).
std::optional<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  ::closedir(d);
  return names;
}

// The adapter's name for one class entry: its own name, its device's, or
// the first "i2c-*" child of its device that has one.
std::optional<std::string> adapterName(const std::string& entry) {
  if (auto n = readName(entry + "/name")) return n;
  if (auto n = readName(entry + "/device/name")) return n;
  auto children = listDir(entry + "/device");
  if (!children) return std::nullopt;
  for (const auto& child : *children) {
    if (child.rfind("i2c-", 0) != 0) continue;
    if (auto n = readName(entry + "/device/" + child + "/name")) return n;
  }
  return std::nullopt;
}

// The bus number of an entry named "i2c-<N>" (leading digits, as the tool reads it).
std::optional<int64_t> entryBus(std::string_view entry) {
  if (entry.rfind("i2c-", 0) != 0) return std::nullopt;
  int64_t bus = 0;
  const char* first = entry.data() + 4;
  const auto [end, ec] = std::from_chars(first, entry.data() + entry.size(), bus);
  if (ec != std::errc() || end == first) return std::nullopt;
  return bus;
}

}  // namespace

std::string AdapterList(const std::string& classDir) {
  struct adapter {
    int64_t bus;
    std::string name;
  };
  std::vector<adapter> adapters;
  {
    // Sysfs opens go through the hardware simulation's descriptor table too.
    std::lock_guard lock(fdMu());
    auto entries = listDir(classDir);
    if (!entries) {
      const int err = errno;
      // Without a readable list no model adapter can be found; say why once
      // rather than on every connection check.
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) {
        platform::StdLogPrint("I2C adapter list " + classDir + " cannot be read: " + ErrnoText(err) +
                              (err == ENOENT ? " (is the i2c-dev kernel module loaded?)" : ""));
      }
      return {};
    }
    for (const auto& entry : *entries) {
      auto bus = entryBus(entry);
      if (!bus) continue;
      auto name = adapterName(classDir + "/" + entry);
      if (!name) continue;
      adapters.push_back({*bus, std::move(*name)});
    }
  }
  std::stable_sort(adapters.begin(), adapters.end(), [](const adapter& a, const adapter& b) { return a.bus < b.bus; });
  std::string out;
  for (const auto& a : adapters) out += "i2c-" + std::to_string(a.bus) + "\t" + a.name + "\n";
  return out;
}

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
  return BusFromList(AdapterList(), model);
}

}  // namespace qx_sdk::components::connector::i2c_adapter
