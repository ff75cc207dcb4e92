// Text forms of the settings file's values: the boolean words, integers with
// a base prefix, decimal floats and durations, and the forms written back.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace gripton_remote_control::app_context::ini {

// "1 t T y true TRUE True yes YES Yes on ON On" and their false counterparts.
std::optional<bool> ParseBool(std::string_view text);

// Decimal, or with a base prefix: "0x" hexadecimal, "0o" or a leading "0"
// octal, "0b" binary; an optional sign. Values outside [min, max] are refused.
std::optional<int64_t> ParseIntRange(std::string_view text, int64_t min, int64_t max);
// The same without a sign, for unsigned fields.
std::optional<uint64_t> ParseUintRange(std::string_view text, uint64_t max);

template <std::signed_integral T>
std::optional<T> ParseInt(std::string_view text) {
  auto v = ParseIntRange(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}
template <std::unsigned_integral T>
std::optional<T> ParseUint(std::string_view text) {
  auto v = ParseUintRange(text, std::numeric_limits<T>::max());
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

// Finite decimal numbers; float32 values are rounded once, from the text.
std::optional<double> ParseFloat64(std::string_view text);
std::optional<float> ParseFloat32(std::string_view text);

// A sequence of numbers with units ("1h30m", "1.5s", "-20ms"; units ns, us,
// µs, ms, s, m, h); "0" alone is zero. Values beyond 64 bits of nanoseconds
// are refused.
std::expected<std::chrono::nanoseconds, platform::Error> ParseDurationText(std::string_view text);

// A duration field: a plain integer counts nanoseconds, anything else is read
// as a duration text.
std::expected<std::chrono::nanoseconds, platform::Error> ParseDuration(std::string_view text);

// The shortest decimal (never exponent) form that reads back as `v`.
std::string FormatFloat(double v);

}  // namespace gripton_remote_control::app_context::ini
