// Electrical readings of the current sensor. Each prints its text form
// ("0.250000 A") through "%v"/"%s" and fmt's "{}", its bare number through the
// float verbs ("%.2f"); in JSON each is its plain number in the shortest
// float32 form.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "lmf_lib/helpers/json/json.h"

namespace gripton_remote_control::drivers::sensor::sensor_measuring {

namespace detail {

inline std::string Fixed(float v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f %s", static_cast<double>(v), unit);
  return buf;
}

}  // namespace detail

// Current in amperes.
struct Ampere {
  float value = 0;

  constexpr Ampere() = default;
  constexpr Ampere(float v) : value(v) {}

  std::string String() const { return detail::Fixed(value, "A"); }
  friend constexpr bool operator==(Ampere, Ampere) = default;
  friend constexpr auto operator<=>(Ampere, Ampere) = default;
};

// Voltage in volts.
struct Volt {
  float value = 0;

  constexpr Volt() = default;
  constexpr Volt(float v) : value(v) {}

  std::string String() const { return detail::Fixed(value, "V"); }
  friend constexpr bool operator==(Volt, Volt) = default;
  friend constexpr auto operator<=>(Volt, Volt) = default;
};

template <class BasicJson>
void to_json(BasicJson& j, const Ampere& v) {
  j = lmf_lib::helpers::json::Float32(v.value);
}
template <class BasicJson>
void from_json(const BasicJson& j, Ampere& v) {
  v.value = static_cast<float>(j.template get<double>());
}
template <class BasicJson>
void to_json(BasicJson& j, const Volt& v) {
  j = lmf_lib::helpers::json::Float32(v.value);
}
template <class BasicJson>
void from_json(const BasicJson& j, Volt& v) {
  v.value = static_cast<float>(j.template get<double>());
}

}  // namespace gripton_remote_control::drivers::sensor::sensor_measuring

template <>
struct fmt::formatter<gripton_remote_control::drivers::sensor::sensor_measuring::Ampere>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const gripton_remote_control::drivers::sensor::sensor_measuring::Ampere& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};

template <>
struct fmt::formatter<gripton_remote_control::drivers::sensor::sensor_measuring::Volt>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const gripton_remote_control::drivers::sensor::sensor_measuring::Volt& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
