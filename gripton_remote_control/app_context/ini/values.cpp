/*
 * Turns the text of a settings value into a boolean, integer, float or duration, and a double back
 * into text. Integers pass through one magnitude parser that knows the base prefixes, while the
 * range functions deal with the sign and the limits of the target type. Durations take one of two
 * paths: bare digits count nanoseconds, and other text is summed number by number with its units.
 * A parser accepts a value only when the whole text is used up, so stray characters or spaces
 * refuse it instead of giving a partial result. No state is kept between calls.
 */
#include "gripton_remote_control/app_context/ini/values.h"

#include <charconv>
#include <cmath>

#include "platform/gofmt.h"

namespace gripton_remote_control::app_context::ini {

// Matches whole words exactly, so a spelling outside both lists, such as "Y" or "tRUE", gives
// nullopt. The caller can thus tell an unknown word from a real false.
std::optional<bool> ParseBool(std::string_view t) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "y", "true", "TRUE", "True",
                                               "yes", "YES", "Yes", "on", "ON", "On"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "n", "false", "FALSE", "False",
                                                "no", "NO", "No", "off", "OFF", "Off"};
  for (auto w : kTrue) {
    if (t == w) return true;
  }
  for (auto w : kFalse) {
    if (t == w) return false;
  }
  return std::nullopt;
}

namespace {

// Digits of `t` in the base its prefix names; nullopt on any stray character
// or overflow of 64 bits.
std::optional<uint64_t> ParseMagnitude(std::string_view t) {
  int base = 10;
  // The prefix is cut off here because from_chars does not skip one itself. A lone "0" is too
  // short for this branch and stays decimal; "017" becomes octal 17, which is 15, and "08" fails
  // because 8 is no octal digit.
  if (t.size() >= 2 && t[0] == '0') {
    char p = t[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      t.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      t.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      t.remove_prefix(2);
    } else {
      base = 8;
      t.remove_prefix(1);
    }
  }
  // A bare prefix such as "0x" leaves nothing to read.
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  // The pointer test refuses trailing text: "12a" stops at the "a". A second sign fails too, since
  // from_chars takes no minus for an unsigned type.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> ParseIntRange(std::string_view t, int64_t min, int64_t max) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  auto mag = ParseMagnitude(t);
  if (!mag) return std::nullopt;
  if (neg) {
    // The magnitude of min is one more than max; compare without overflow.
    uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;
    if (min >= 0 ? *mag != 0 : *mag > limit) return std::nullopt;
    // Negates without passing through +2^63, which int64_t cannot hold. For a magnitude of 128
    // this gives -127 - 1 = -128; for 2^63 it gives INT64_MIN.
    return *mag == 0 ? 0 : -static_cast<int64_t>(*mag - 1) - 1;
  }
  if (*mag > static_cast<uint64_t>(max)) return std::nullopt;
  return static_cast<int64_t>(*mag);
}

std::optional<uint64_t> ParseUintRange(std::string_view t, uint64_t max) {
  // Only a plus is dropped. A minus stays in the text and makes ParseMagnitude fail, so even "-0"
  // is refused.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto mag = ParseMagnitude(t);
  if (!mag || *mag > max) return std::nullopt;
  return mag;
}

namespace {

template <class F>
std::optional<F> ParseDecimal(std::string_view t) {
  // from_chars does not accept a leading plus.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  F v{};
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // from_chars reads "inf" and "nan" as valid numbers, hence the separate finiteness test.
  if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> ParseFloat64(std::string_view t) { return ParseDecimal<double>(t); }
std::optional<float> ParseFloat32(std::string_view t) { return ParseDecimal<float>(t); }

namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kS = 1000 * kMs;
constexpr uint64_t kMin = 60 * kS;
constexpr uint64_t kHour = 60 * kMin;
// 2^63, the magnitude of INT64_MIN and one more than INT64_MAX. Totals are gathered unsigned
// against this limit and get their sign at the end.
constexpr uint64_t kTop = uint64_t{1} << 63;

std::optional<uint64_t> UnitOf(std::string_view u) {
  if (u == "ns") return kNs;
  // Both the micro sign and the Greek letter mu are accepted; they look alike but are different
  // characters.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kUs;
  if (u == "ms") return kMs;
  if (u == "s") return kS;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<std::chrono::nanoseconds, platform::Error> ParseDurationText(std::string_view orig) {
  auto invalid = [&] {
    return std::unexpected(platform::Error::New("time: invalid duration " + platform::GoQuote(orig)));
  };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; the sign is already gone, so "-0" and "+0" pass
  // as well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Whole part.
    size_t i = 0;
    uint64_t v = 0;
    bool overflow = false;
    while (i < s.size() && IsDigit(s[i])) {
      if (v > (kTop - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTop - 1) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past 63 bits only lower the precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool stop = false;
      while (j < s.size() && IsDigit(s[j])) {
        // Once a further digit would not fit, the rest are still consumed but change neither f nor
        // scale, which must stay in step.
        if (!stop) {
          if (f > (kTop - 1) / 10) {
            stop = true;
          } else {
            uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
            if (y > kTop) {
              stop = true;
            } else {
              f = y;
              scale *= 10;
            }
          }
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits are needed on at least one side of the point: ".5s" and "5.s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) {
      return std::unexpected(platform::Error::New("time: missing unit in duration " + platform::GoQuote(orig)));
    }
    // The unit is everything up to the next digit or point, so "ms" is looked up whole and never
    // as "m" followed by "s". A space becomes part of the unit and makes it unknown.
    auto unit = UnitOf(s.substr(0, k));
    if (!unit) {
      return std::unexpected(platform::Error::New("time: unknown unit " + platform::GoQuote(s.substr(0, k)) +
                                                  " in duration " + platform::GoQuote(orig)));
    }
    s.remove_prefix(k);
    // Checked by division before multiplying, so the product cannot wrap. For hours the quotient
    // is 2562047, so "2562048h" is refused here.
    if (v > kTop / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10, giving 5 * (1e9 / 10) = 500000000 ns. The cast drops what
      // is below one nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kTop) return invalid();
    }
    total += v;
    if (total > kTop) return invalid();
  }
  // A total of exactly 2^63 fits only as a negative value, and it cannot be negated as an int64_t,
  // so it is mapped to INT64_MIN directly.
  if (neg) return std::chrono::nanoseconds(total == kTop ? INT64_MIN : -static_cast<int64_t>(total));
  if (total > kTop - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::expected<std::chrono::nanoseconds, platform::Error> ParseDuration(std::string_view t) {
  // A plain decimal integer counts nanoseconds.
  std::string_view digits = t;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  bool plain = !digits.empty();
  for (char c : digits) plain = plain && IsDigit(c);
  if (plain) {
    // Always decimal: a leading zero is not an octal prefix here.
    std::string_view d = t[0] == '+' ? t.substr(1) : t;
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), n, 10);
    if (ec != std::errc() || ptr != d.data() + d.size()) {
      return std::unexpected(platform::Error::New("time: invalid duration " + platform::GoQuote(t)));
    }
    return std::chrono::nanoseconds(n);
  }
  return ParseDurationText(t);
}

std::string FormatFloat(double v) {
  // Fixed notation can be long: 1e308 takes 309 digits, and the smallest doubles need over 320
  // places after the point. Both fit in 400 characters.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return platform::GoFloatV(v, 64);
  return std::string(buf, ptr);
}

}  // namespace gripton_remote_control::app_context::ini
