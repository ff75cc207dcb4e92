// Units of the RGB LED: channel brightness, colours and light programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "lmf_lib/helpers/json/json.h"

namespace gripton_remote_control::drivers::led::light_measurement {

// Brightness of one colour channel, 0 to 255.
using Bright = uint8_t;
// Flashing frequency in hertz, as the SDK takes it.
using Frequency = uint64_t;
// A number of flashes.
using Pulses = uint64_t;

struct Color {
  Bright Red = 0;
  Bright Green = 0;
  Bright Blue = 0;

  friend constexpr bool operator==(const Color&, const Color&) = default;
};

// The colours the LED shows device states with.
inline constexpr Color Red{200, 0, 0};
inline constexpr Color Green{0, 200, 0};
inline constexpr Color Blue{0, 0, 200};

struct Flashing {
  light_measurement::Color Color;
  std::chrono::nanoseconds PulseDuration{};
  std::chrono::nanoseconds Pause{};
  light_measurement::Frequency Frequency = 0;
};

struct Flicker {
  light_measurement::Color Color;
  std::chrono::nanoseconds Duration{};
};

template <class BasicJson>
void to_json(BasicJson& j, const Color& c) {
  j = BasicJson::object();
  j["R"] = c.Red;
  j["G"] = c.Green;
  j["B"] = c.Blue;
}

namespace detail {

// A channel value: a whole number from 0 to 255, as the peers' readers accept.
template <class BasicJson>
void ReadBright(const BasicJson& obj, const char* key, Bright& out) {
  const auto* m = lmf_lib::helpers::json::Find(obj, key);
  if (m == nullptr || m->is_null()) return;
  if ((m->is_number_unsigned() || m->is_number_integer()) && m->template get<std::int64_t>() >= 0 &&
      m->template get<std::int64_t>() <= 255) {
    out = static_cast<Bright>(m->template get<std::int64_t>());
    return;
  }
  throw std::invalid_argument(std::string("cannot unmarshal ") + m->type_name() + " " + m->dump() +
                              " into Bright (" + key + ")");
}

}  // namespace detail

inline void from_json(const lmf_lib::helpers::json::Json& j, Color& c) {
  if (!j.is_object()) throw std::invalid_argument(std::string("cannot unmarshal ") + j.type_name() + " into Color");
  detail::ReadBright(j, "R", c.Red);
  detail::ReadBright(j, "G", c.Green);
  detail::ReadBright(j, "B", c.Blue);
}

}  // namespace gripton_remote_control::drivers::led::light_measurement
