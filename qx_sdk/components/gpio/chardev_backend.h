// GPIO lines through the Linux GPIO character device, line-handle interface
// of the first user-space ABI: one line handle per pin, requested from the
// chip device and held until the pin is closed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/gpio/backend.h"
#include "qx_sdk/components/gpio/sysfs_backend.h"

namespace qx_sdk::components::gpio {

// Values of the kernel's GPIO ABI (checked against <linux/gpio.h>).
inline constexpr uint32_t gpiohandleRequestInput = 1;
inline constexpr uint32_t gpiohandleRequestOutput = 2;
inline constexpr unsigned long gpioGetLinehandleIoctl = 0xC16CB403;
inline constexpr unsigned long gpiohandleGetLineValuesIoctl = 0xC040B408;
inline constexpr unsigned long gpiohandleSetLineValuesIoctl = 0xC040B409;

// The chip a character-device adapter built in one step drives.
inline constexpr std::string_view kDefaultChipPath = "/dev/gpiochip0";
// Who holds the lines, as the kernel lists them.
inline constexpr std::string_view kConsumerLabel = "qx_sdk";

// The system calls of the character-device backend, each giving its result or
// -errno. The real ones by default; a line request hands out a new descriptor,
// which no device emulation can do, so tests put a fake kernel here.
class ChardevSystem {
 public:
  virtual ~ChardevSystem() = default;
  // Opens read-only and close-on-exec: a descriptor or -errno.
  virtual int Open(const std::string& path) = 0;
  // 0 or -errno.
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void Close(int fd) = 0;
};

// The kernel's own calls.
std::shared_ptr<ChardevSystem> LinuxChardevSystem();

class chardevBackend final : public IGPIOBackend {
 public:
  // `sysfsRoot` is where a pin held by the sysfs interface is unexported.
  explicit chardevBackend(std::string chipPath, std::shared_ptr<ChardevSystem> sys = LinuxChardevSystem(),
                          std::string sysfsRoot = std::string(kSysfsGPIORoot));
  // Releases the line handles still held.
  ~chardevBackend() override;
  chardevBackend(const chardevBackend&) = delete;
  chardevBackend& operator=(const chardevBackend&) = delete;

  platform::Error Close(int64_t pin) override;
  platform::Error CloseAll() override;
  platform::Error Init(int64_t pin, std::string_view direction) override;
  std::pair<int64_t, platform::Error> ReadPin(int64_t pin) override;
  platform::Error WritePin(int64_t pin, int64_t value) override;

  const std::string& ChipPath() const { return chipPath; }

 private:
  // Opens the chip, requests the line and stores its handle: 0 or an errno.
  // Called with mu held.
  int requestLine(int64_t pin, std::string_view direction);
  // Takes the pin away from the sysfs interface when it has exported it.
  void freeFromSysfs(int64_t pin);
  void closeLocked(int64_t pin);

  const std::string chipPath;
  std::map<int64_t, int> pinFds;
  std::mutex mu;
  const std::shared_ptr<ChardevSystem> sys;
  const std::string sysfsRoot;
};

}  // namespace qx_sdk::components::gpio
