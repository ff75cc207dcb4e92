// Units of the servo side: a record field or an argument says what it holds.
// Each type prints its text form through "%v"/"%s" (and fmt's "{}"), and its
// bare number through the number verbs ("%d"). In JSON each is its plain
// number or boolean.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace gripton_remote_control::drivers::servodrive::measuring {

namespace detail {

// An integer of one unit. Arithmetic stays in the representation's width:
// sums wrap as the 16-bit values of the drivers do.
template <class Tag, std::integral Rep>
struct Number {
  using rep = Rep;
  Rep value{};

  constexpr Number() = default;
  constexpr Number(Rep v) : value(v) {}

  std::string String() const { return Tag::Text(value); }

  friend constexpr bool operator==(Number, Number) = default;
  friend constexpr auto operator<=>(Number, Number) = default;
  friend constexpr Number operator+(Number a, Number b) { return Number(static_cast<Rep>(a.value + b.value)); }
  friend constexpr Number operator-(Number a, Number b) { return Number(static_cast<Rep>(a.value - b.value)); }
  constexpr Number operator-() const { return Number(static_cast<Rep>(-value)); }
  constexpr Number& operator+=(Number b) { return *this = *this + b; }
  constexpr Number& operator-=(Number b) { return *this = *this - b; }
};

template <class BasicJson, class Tag, class Rep>
void to_json(BasicJson& j, const Number<Tag, Rep>& v) {
  j = v.value;
}

// Whole numbers within the representation only, as the peers' readers accept.
template <class BasicJson, class Tag, class Rep>
void from_json(const BasicJson& j, Number<Tag, Rep>& v) {
  if (j.is_number_unsigned()) {
    auto u = j.template get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<Rep>::max())) {
      v.value = static_cast<Rep>(u);
      return;
    }
  } else if (j.is_number_integer()) {
    auto i = j.template get<std::int64_t>();
    if (std::in_range<Rep>(i)) {
      v.value = static_cast<Rep>(i);
      return;
    }
  }
  throw std::invalid_argument("cannot unmarshal " + std::string(j.type_name()) + " " + j.dump() + " into " +
                              Tag::kName);
}

struct AngleTag {
  static constexpr const char* kName = "Angle";
  static std::string Text(int16_t v) { return std::to_string(v) + "°"; }
};
struct AngularSpeedTag {
  static constexpr const char* kName = "AngularSpeed";
  static std::string Text(int16_t v) { return std::to_string(v) + "°/sec"; }
};
struct AngleDirectionTag {
  static constexpr const char* kName = "AngleDirection";
  static std::string Text(uint8_t v) { return v == 0 ? "Positive" : "Negative"; }
};
struct PercentTag {
  static constexpr const char* kName = "Perсent";
  static std::string Text(uint8_t v) { return std::to_string(v); }
};

}  // namespace detail

// Degrees.
using Angle = detail::Number<detail::AngleTag, int16_t>;
// Degrees per second.
using AngularSpeed = detail::Number<detail::AngularSpeedTag, int16_t>;
// 0 positive, anything else negative.
using AngleDirection = detail::Number<detail::AngleDirectionTag, uint8_t>;
inline constexpr AngleDirection PositiveDirection{0};
inline constexpr AngleDirection NegativeDirection{1};
// A percentage; in servo commands, of the servo's maximum speed. The fourth
// letter of the name is the Cyrillic "с".
using Perсent = detail::Number<detail::PercentTag, uint8_t>;

// On or off: a servo component exists, the power unit is on.
struct State {
  bool value = false;

  constexpr State() = default;
  constexpr State(bool v) : value(v) {}

  std::string String() const { return value ? "ENABLED" : "DISABLED"; }
  friend constexpr bool operator==(State, State) = default;
};

template <class BasicJson>
void to_json(BasicJson& j, const State& s) {
  j = s.value;
}
template <class BasicJson>
void from_json(const BasicJson& j, State& s) {
  s.value = j.template get<bool>();
}

}  // namespace gripton_remote_control::drivers::servodrive::measuring

template <class Tag, class Rep>
struct fmt::formatter<gripton_remote_control::drivers::servodrive::measuring::detail::Number<Tag, Rep>>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const gripton_remote_control::drivers::servodrive::measuring::detail::Number<Tag, Rep>& v,
              Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};

template <>
struct fmt::formatter<gripton_remote_control::drivers::servodrive::measuring::State>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const gripton_remote_control::drivers::servodrive::measuring::State& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
