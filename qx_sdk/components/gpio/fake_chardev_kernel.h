// For tests: a GPIO chip as the kernel shows it through the line-handle calls.
// Every line request hands out a fresh descriptor and each line keeps its
// level, which no device emulation can do.
#pragma once

#include <linux/gpio.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qx_sdk/components/gpio/chardev_backend.h"

namespace qx_sdk::components::gpio {

class FakeChardevKernel : public ChardevSystem {
 public:
  int Open(const std::string& path) override {
    std::lock_guard lock(mu);
    if (path != chip) return -ENOENT;
    int fd = fresh();
    chips.insert(fd);
    return fd;
  }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard lock(mu);
    if (!open.contains(fd)) return -EBADF;
    // Line requests go to the chip, value calls to a line handle.
    if ((request == gpioGetLinehandleIoctl) != chips.contains(fd)) return -ENOTTY;
    if (request == gpioGetLinehandleIoctl) {
      auto* req = static_cast<gpiohandle_request*>(arg);
      requests.push_back(*req);
      if (int err = refuse ? refuse(req->lineoffsets[0]) : 0) return -err;
      req->fd = fresh();
      return 0;
    }
    auto* data = static_cast<gpiohandle_data*>(arg);
    if (valueError) return -valueError;
    if (request == gpiohandleSetLineValuesIoctl) levels[fd] = data->values[0];
    else if (request == gpiohandleGetLineValuesIoctl) data->values[0] = levels[fd];
    else return -ENOTTY;
    return 0;
  }
  void Close(int fd) override {
    std::lock_guard lock(mu);
    if (!open.erase(fd)) ++doubleCloses;
    chips.erase(fd);
  }

  int fresh() {
    open.insert(next);
    return next++;
  }

  size_t OpenCount() {
    std::lock_guard lock(mu);
    return open.size();
  }

  // Backends call from their own threads; the fields are read by the test
  // once those are done.
  std::mutex mu;
  std::string chip = "/dev/gpiochip0";
  std::set<int> open;   // descriptors handed out and not closed
  std::set<int> chips;  // of which chip descriptors
  std::vector<gpiohandle_request> requests;
  std::map<int, uint8_t> levels;
  std::function<int(uint32_t line)> refuse;  // errno for a line request, 0 to grant it
  int valueError = 0;
  int doubleCloses = 0;
  int next = 10;
};

}  // namespace qx_sdk::components::gpio
