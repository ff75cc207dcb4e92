// GPIO lines through the Linux sysfs GPIO interface: a pin is exported,
// given its direction and then driven through its open "value" file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/gpio/backend.h"

namespace qx_sdk::components::gpio {

// Where the kernel offers the interface; tests point a backend at a tree of
// their own.
inline constexpr std::string_view kSysfsGPIORoot = "/sys/class/gpio";

// "<root>/gpio<pin>", the directory the kernel makes for an exported pin.
std::string SysfsPinDir(std::string_view root, int64_t pin);
// Writes the pin's number to "<root>/unexport": 0 or the errno of the open or
// the write. `settle` is waited between the write and the close.
int SysfsUnexport(std::string_view root, int64_t pin, std::chrono::milliseconds settle = {});

class sysfsBackend final : public IGPIOBackend {
 public:
  explicit sysfsBackend(std::string root = std::string(kSysfsGPIORoot));
  sysfsBackend(const sysfsBackend&) = delete;
  sysfsBackend& operator=(const sysfsBackend&) = delete;

  platform::Error Close(int64_t pin) override;
  platform::Error CloseAll() override;
  platform::Error Init(int64_t pin, std::string_view direction) override;
  std::pair<int64_t, platform::Error> ReadPin(int64_t pin) override;
  platform::Error WritePin(int64_t pin, int64_t value) override;

 private:
  // An open value file; closed when the last user lets go, so a transfer
  // that runs without the lock never reaches a descriptor reused elsewhere.
  struct valueFile {
    explicit valueFile(int fd) : fd(fd) {}
    ~valueFile();
    valueFile(const valueFile&) = delete;
    valueFile& operator=(const valueFile&) = delete;
    const int fd;
  };

  platform::Error exportPin(int64_t pin);
  platform::Error setDirection(int64_t pin, std::string_view direction);
  platform::Error openValue(int64_t pin, std::string_view direction);
  std::shared_ptr<valueFile> lookup(int64_t pin);

  std::mutex mu;
  std::map<int64_t, std::shared_ptr<valueFile>> valueFds;
  const std::string root;
};

}  // namespace qx_sdk::components::gpio
