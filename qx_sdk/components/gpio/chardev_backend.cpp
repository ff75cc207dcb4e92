/*
 * Drives GPIO lines by ioctl: Init opens the chip, trades a line request for a line descriptor and
 * keeps it in pinFds, where WritePin and ReadPin look it up by pin. Close, CloseAll, a repeated
 * Init and the destructor give descriptors back. mu guards pinFds and stays held across the value
 * calls, so Close cannot pull a descriptor away in the middle of one. System failures travel as
 * errno numbers inside and become coded errors in the public methods. A pin must pass Init before
 * it is read or written.
 */
#include "qx_sdk/components/gpio/chardev_backend.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/gofmt.h"
#include "qx_sdk/components/gpio/errors.h"

namespace qx_sdk::components::gpio {

namespace qe = qx_sdk::qxsdk_error;

// The line-handle ABI as the kernel defines it.
static_assert(gpiohandleRequestInput == GPIOHANDLE_REQUEST_INPUT);
static_assert(gpiohandleRequestOutput == GPIOHANDLE_REQUEST_OUTPUT);
static_assert(gpioGetLinehandleIoctl == GPIO_GET_LINEHANDLE_IOCTL);
static_assert(gpiohandleGetLineValuesIoctl == GPIOHANDLE_GET_LINE_VALUES_IOCTL);
static_assert(gpiohandleSetLineValuesIoctl == GPIOHANDLE_SET_LINE_VALUES_IOCTL);
// The request numbers carry their argument's size: 0x16C in 0xC16CB403 is these 364 bytes, and
// 0x40 in the two value calls is the 64 of gpiohandle_data.
static_assert(sizeof(gpiohandle_request) == 364);
static_assert(sizeof(gpiohandle_data) == 64);
// Strictly smaller leaves room for the closing zero, which the zeroed request supplies.
static_assert(kConsumerLabel.size() < sizeof(gpiohandle_request{}.consumer_label));

namespace {

// A busy pin is given this long to leave the sysfs interface.
constexpr std::chrono::milliseconds kUnexportSettle{50};

class linuxChardevSystem final : public ChardevSystem {
 public:
  int Open(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The negated errno lets one int carry both outcomes. EIO replaces an errno of 0, which would
    // otherwise read as descriptor 0.
    return fd >= 0 ? fd : -(errno != 0 ? errno : EIO);
  }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    return ::ioctl(fd, request, arg) < 0 ? -(errno != 0 ? errno : EIO) : 0;
  }
  void Close(int fd) override { ::close(fd); }
};

bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::shared_ptr<ChardevSystem> LinuxChardevSystem() {
  static const auto sys = std::make_shared<linuxChardevSystem>();
  return sys;
}

chardevBackend::chardevBackend(std::string chipPath, std::shared_ptr<ChardevSystem> sys, std::string sysfsRoot)
    : chipPath(std::move(chipPath)), sys(std::move(sys)), sysfsRoot(std::move(sysfsRoot)) {}

chardevBackend::~chardevBackend() {
  // No lock is taken: no other call may still be running on an object being destroyed.
  for (const auto& [pin, fd] : pinFds) sys->Close(fd);
}

void chardevBackend::closeLocked(int64_t pin) {
  auto it = pinFds.find(pin);
  // An unknown pin is no error, so closing twice or initializing for the first time passes through
  // here.
  if (it == pinFds.end()) return;
  sys->Close(it->second);
  pinFds.erase(it);
}

int chardevBackend::requestLine(int64_t pin, std::string_view direction) {
  int chip = sys->Open(chipPath);
  if (chip < 0) return -chip;
  // Line offsets are 32-bit: a pin outside them must not wrap onto another line.
  if (pin < 0 || pin > std::numeric_limits<uint32_t>::max()) {
    sys->Close(chip);
    return EINVAL;
  }
  // Zeroed, so the default values are 0 as well and an output line starts low.
  gpiohandle_request req{};
  req.lineoffsets[0] = static_cast<uint32_t>(pin);
  req.flags = direction == "in" ? gpiohandleRequestInput : gpiohandleRequestOutput;
  std::memcpy(req.consumer_label, kConsumerLabel.data(), kConsumerLabel.size());
  req.lines = 1;
  int rc = sys->Ioctl(chip, gpioGetLinehandleIoctl, &req);
  // Plain assignment would lose a descriptor already stored for the pin; Init therefore calls
  // closeLocked before it first gets here.
  if (rc == 0) pinFds[pin] = req.fd;
  // The line handle stays open without the chip's descriptor.
  sys->Close(chip);
  return rc < 0 ? -rc : 0;
}

void chardevBackend::freeFromSysfs(int64_t pin) {
  // EBUSY can also mean that another process holds the line. Without the pin's sysfs directory
  // there is nothing to unexport, and Init's second request meets the same holder.
  if (!pathExists(SysfsPinDir(sysfsRoot, pin))) return;
  (void)SysfsUnexport(sysfsRoot, pin, kUnexportSettle);
}

platform::Error chardevBackend::Init(int64_t pin, std::string_view direction) {
  int err;
  {
    // The lock ends with this block, so other pins can be read and written while freeFromSysfs
    // runs.
    std::lock_guard lock(mu);
    closeLocked(pin);
    err = requestLine(pin, direction);
  }
  if (err == EBUSY) {
    // The sysfs interface holds the line: take it from there and ask once more.
    freeFromSysfs(pin);
    std::lock_guard lock(mu);
    err = requestLine(pin, direction);
  }
  if (err) {
    return qe::New(ErrCodeGPIODirectionFail,
                   platform::GoSprintf("chardev: ioctl GPIO_GET_LINEHANDLE_IOCTL failed for pin %d: %v", pin, ErrnoText(err)));
  }
  return {};
}

platform::Error chardevBackend::WritePin(int64_t pin, int64_t value) {
  std::lock_guard lock(mu);
  auto it = pinFds.find(pin);
  if (it == pinFds.end()) {
    return qe::New(ErrCodeGPIOExportFailed, platform::GoSprintf("chardev: pin %d is not initialized, call Init()", pin));
  }
  gpiohandle_data data{};
  // Only the low 8 bits travel.
  data.values[0] = static_cast<uint8_t>(value);
  if (int rc = sys->Ioctl(it->second, gpiohandleSetLineValuesIoctl, &data); rc < 0) {
    return qe::New(ErrCodeGPIOExportFailed,
                   platform::GoSprintf("chardev: ioctl GPIOHANDLE_SET_LINE_VALUES failed for pin %d: %v", pin, ErrnoText(-rc)));
  }
  return {};
}

std::pair<int64_t, platform::Error> chardevBackend::ReadPin(int64_t pin) {
  std::lock_guard lock(mu);
  auto it = pinFds.find(pin);
  if (it == pinFds.end()) {
    return {0, qe::New(ErrCodeGPIOReadFailed, platform::GoSprintf("chardev: pin %d is not initialized, call Init()", pin))};
  }
  gpiohandle_data data{};
  if (int rc = sys->Ioctl(it->second, gpiohandleGetLineValuesIoctl, &data); rc < 0) {
    return {0, qe::New(ErrCodeGPIOReadFailed,
                       platform::GoSprintf("chardev: ioctl GPIOHANDLE_GET_LINE_VALUES failed for pin %d: %v", pin,
                                           ErrnoText(-rc)))};
  }
  return {data.values[0], {}};
}

platform::Error chardevBackend::Close(int64_t pin) {
  std::lock_guard lock(mu);
  closeLocked(pin);
  return {};
}

platform::Error chardevBackend::CloseAll() {
  std::lock_guard lock(mu);
  for (const auto& [pin, fd] : pinFds) sys->Close(fd);
  // The map must forget the closed descriptors: the kernel reuses their numbers, and a later write
  // could reach an unrelated file.
  pinFds.clear();
  return {};
}

}  // namespace qx_sdk::components::gpio
