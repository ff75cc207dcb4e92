// For tests: one I2C address as a plain fake controller. Writes are logged;
// reads answer from a function of what was written.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "platform/error.h"
#include "qx_sdk/core/link/controller/controller.h"

namespace qx_sdk::components::gpio_i2c {

class FakeI2CController : public core::link::controller::I2CController {
 public:
  platform::Error Close() override { return {}; }
  std::pair<uint8_t, platform::Error> ReadByte() override {
    std::lock_guard lock(mu);
    ++reads;
    if (failRead) return {0, platform::Error::New("read refused")};
    return {port ? port(latch) : latch, {}};
  }
  std::pair<int64_t, platform::Error> ReadBytes(std::span<uint8_t> b) override {
    for (auto& x : b) {
      auto [v, err] = ReadByte();
      if (err) return {0, err};
      x = v;
    }
    return {int64_t(b.size()), {}};
  }
  platform::Error WriteByte(uint8_t b) override {
    std::lock_guard lock(mu);
    if (failWrite) return platform::Error::New("write refused");
    written.push_back(b);
    latch = b;
    return {};
  }
  std::pair<int64_t, platform::Error> WriteBytes(std::span<const uint8_t> bytes) override {
    for (auto b : bytes) {
      if (auto err = WriteByte(b)) return {0, err};
    }
    return {int64_t(bytes.size()), {}};
  }

  std::vector<uint8_t> Written() {
    std::lock_guard lock(mu);
    return written;
  }

  std::mutex mu;
  std::vector<uint8_t> written;
  uint8_t latch = 0xFF;
  int reads = 0;
  // The pin levels a read returns, given the latch; the latch itself by default.
  std::function<uint8_t(uint8_t latch)> port;
  bool failWrite = false;
  bool failRead = false;
};

}  // namespace qx_sdk::components::gpio_i2c
