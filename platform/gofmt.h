// Printf-style formatting with the verbs and defaults of the message texts the
// system uses (%v %+v %s %d %q %w %x %X %o %b %c %t %f %e %g %T %%, flags
// "+- 0#", width and precision), so texts come out as their templates read.
// Arguments are taken by value into FmtArg; anything else that fmt can print
// is formatted once with "{}" and treated as text.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"

namespace platform {

// A value of a unit: an arithmetic `value` and a String() text form
// ("90°", "0.250000 A").
template <class T>
concept IsUnit = requires(const T& v) {
  requires std::is_arithmetic_v<std::remove_cvref_t<decltype(v.value)>>;
  { v.String() } -> std::convertible_to<std::string>;
};

class FmtArg {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float32, Float64, String, Err, List };

  FmtArg() : kind_(Kind::Nil) {}
  FmtArg(std::nullptr_t) : kind_(Kind::Nil) {}
  FmtArg(bool b) : kind_(Kind::Bool), u_(b ? 1 : 0) {}
  FmtArg(char c) : kind_(Kind::Int), i_(c), type_("int32") {}
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::Int), i_(v), type_(IntName<T>()) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Uint), u_(v), type_(UintName<T>()) {}
  FmtArg(float v) : kind_(Kind::Float32), f_(v), type_("float32") {}
  FmtArg(double v) : kind_(Kind::Float64), f_(v), type_("float64") {}
  FmtArg(const char* s) : kind_(s ? Kind::String : Kind::Nil), s_(s ? s : ""), type_("string") {}
  FmtArg(std::string_view s) : kind_(Kind::String), s_(s), type_("string") {}
  FmtArg(const std::string& s) : kind_(Kind::String), s_(s), type_("string") {}
  FmtArg(const Error& e) : kind_(e ? Kind::Err : Kind::Nil), err_(e), type_("error") {}
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, FmtArg> && std::is_constructible_v<FmtArg, const T&>)
  FmtArg(const std::vector<T>& v) : kind_(Kind::List), type_("slice") {
    list_.reserve(v.size());
    for (const auto& x : v) list_.emplace_back(x);
  }
  // A unit (a number with a text form): number verbs take the number, and
  // %v %s %q %x %X the text, as a Go type with a String method prints.
  template <class T>
    requires IsUnit<T>
  FmtArg(const T& v) : FmtArg(v.value) {
    unit_text_ = v.String();
    has_unit_text_ = true;
  }
  // Any other printable value: formatted once, then treated as text.
  template <class T>
    requires(!std::is_arithmetic_v<std::remove_cvref_t<T>> && !std::is_convertible_v<const T&, std::string_view> &&
             !std::same_as<std::remove_cvref_t<T>, Error> && !std::same_as<std::remove_cvref_t<T>, FmtArg> &&
             !IsUnit<T> && fmt::is_formattable<T>::value)
  FmtArg(const T& v) : kind_(Kind::String), s_(fmt::format("{}", v)), type_("string") {}
  // Enumerations print as their underlying integer.
  template <class T>
    requires std::is_enum_v<T>
  FmtArg(T v) : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const std::string& s() const { return s_; }
  const Error& err() const { return err_; }
  const std::vector<FmtArg>& list() const { return list_; }
  const char* type_name() const { return type_; }
  // A unit's text form (see above); has_unit_text() is false for plain values.
  bool has_unit_text() const { return has_unit_text_; }
  const std::string& unit_text() const { return unit_text_; }

 private:
  template <class T>
  static constexpr const char* IntName() {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int";
  }
  template <class T>
  static constexpr const char* UintName() {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }

  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  Error err_;
  std::vector<FmtArg> list_;
  const char* type_ = "<nil>";
  std::string unit_text_;
  bool has_unit_text_ = false;
};

// Formats like Go's fmt.Sprintf. Missing, extra and mismatched arguments are
// written inline ("%!d(MISSING)", "%!(EXTRA int=1)", "%!d(string=x)").
std::string GoSprintfV(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string GoSprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg()};
  return GoSprintfV(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// One value in its default form (%v).
std::string GoFormatValue(const FmtArg& a);

// Like Go's fmt.Sprint: operands in their default form, a blank between two
// operands when neither is text.
std::string GoSprintV(std::span<const FmtArg> args);
template <class... A>
std::string GoSprint(const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg()};
  return GoSprintV(std::span<const FmtArg>(list, sizeof...(A)));
}

// The shortest text that reads back as the same float of `bits` (32 or 64):
// GoFloatV as %v writes it (exponent form when the decimal exponent is below
// -4 or at least 6: 1e+06), FormatFloatJSON as JSON writers of the peers do (plain
// decimal from 1e-6 up to below 1e21, exponent form outside).
std::string GoFloatV(double v, int bits);
std::string FormatFloatJSON(double v, int bits);

// Go's %q of a text: double-quoted with Go escapes.
std::string GoQuote(std::string_view s);

}  // namespace platform
