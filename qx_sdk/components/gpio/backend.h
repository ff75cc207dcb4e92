// What a GPIO adapter hands its pin work to: one backend per kernel interface.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace qx_sdk::components::gpio {

// Pins are line numbers, values 0 or 1, directions "in" or "out".
class IGPIOBackend {
 public:
  virtual ~IGPIOBackend() = default;
  // Releases the pin; always succeeds.
  virtual platform::Error Close(int64_t pin) = 0;
  // Releases every pin the backend holds; always succeeds.
  virtual platform::Error CloseAll() = 0;
  // Takes the pin in the direction; a pin already held is released first.
  virtual platform::Error Init(int64_t pin, std::string_view direction) = 0;
  virtual std::pair<int64_t, platform::Error> ReadPin(int64_t pin) = 0;
  virtual platform::Error WritePin(int64_t pin, int64_t value) = 0;
};

}  // namespace qx_sdk::components::gpio
