// The one JSON convention of the system, for every record it writes or reads.
//
// Writing (Dump, Marshal): keys in the record's order, compact, "<" ">" "&"
// and U+2028/U+2029 escaped as \u003c-style escapes, invalid UTF-8 replaced by
// \ufffd (never an error), floats in their shortest form; a float that is not
// a number is the only value that cannot be written.
//
// Values: `Json` is ordered JSON whose conversions follow the convention:
// a `float` member is stored so that it prints in its shortest float32 form
// (0.1f -> 0.1), a std::chrono duration as integer nanoseconds, an empty
// std::optional or pointer as null.
//
// Reading (Find, Read, Get, Unmarshal): a key matches exactly or else
// case-insensitively (Unicode simple folding); unknown keys are ignored;
// absent keys and null leave the destination unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lmf_lib/helpers/json/indexed_ordered_map.h"
#include "platform/error.h"

namespace lmf_lib::helpers::json {

template <typename T, typename SFINAE = void>
struct Serializer : nlohmann::adl_serializer<T, SFINAE> {};

// Ordered JSON with the conversions of this convention. Write to_json /
// from_json of records against this type: void to_json(Json&, const T&).
using Json = nlohmann::basic_json<IndexedOrderedMap, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                                  double, std::allocator, Serializer, std::vector<std::uint8_t>>;

// The double whose shortest text is the shortest text of the float32 `v`, so
// writers that print doubles shortest print the float32 form. Not-a-number and
// infinities pass through unchanged.
double Float32(float v);

template <>
struct Serializer<float, void> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, float v) {
    j = Float32(v);
  }
  template <typename BasicJson>
  static void from_json(const BasicJson& j, float& v) {
    v = static_cast<float>(j.template get<double>());
  }
};

template <typename Rep, typename Period>
struct Serializer<std::chrono::duration<Rep, Period>, void> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const std::chrono::duration<Rep, Period>& d) {
    j = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  template <typename BasicJson>
  static void from_json(const BasicJson& j, std::chrono::duration<Rep, Period>& d) {
    d = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
        std::chrono::nanoseconds(j.template get<std::int64_t>()));
  }
};

template <typename T>
struct Serializer<std::optional<T>, void> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const std::optional<T>& v) {
    if (v) {
      j = *v;
    } else {
      j = nullptr;
    }
  }
  template <typename BasicJson>
  static void from_json(const BasicJson& j, std::optional<T>& v) {
    if (j.is_null()) {
      v.reset();
    } else {
      v = j.template get<T>();
    }
  }
};

template <typename T>
struct Serializer<std::shared_ptr<T>, void> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const std::shared_ptr<T>& v) {
    if (v) {
      j = *v;
    } else {
      j = nullptr;
    }
  }
};

template <typename T>
struct Serializer<std::unique_ptr<T>, void> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const std::unique_ptr<T>& v) {
    if (v) {
      j = *v;
    } else {
      j = nullptr;
    }
  }
};

// ---- writing ----

// The compact JSON text of `v` (no line break at the end). Fails only for a
// float that is not a number ("json: unsupported value: NaN") and for binary
// or discarded values.
std::expected<std::string, platform::Error> Dump(const Json& v);
std::expected<std::string, platform::Error> Dump(const nlohmann::ordered_json& v);

// Dump appended to `out`; on failure `out` is left as it was.
platform::Error AppendJSON(std::string& out, const Json& v);
platform::Error AppendJSON(std::string& out, const nlohmann::ordered_json& v);

// Appends `s` as a quoted JSON string with the escapes of the convention.
void AppendString(std::string& out, std::string_view s);

// Any value convertible to Json, written as text.
template <typename T>
std::expected<std::string, platform::Error> Marshal(const T& value) {
  try {
    return Dump(Json(value));
  } catch (const std::exception& e) {
    return std::unexpected(platform::Error::New(std::string("json: ") + e.what()));
  }
}

// ---- reading ----

// Parses JSON text. Invalid UTF-8 inside strings reads as U+FFFD; nesting
// deeper than 10000 levels, and more than kMaxValues object members and
// array elements in all, are refused.
inline constexpr std::size_t kMaxValues = 100000;
std::expected<Json, platform::Error> Parse(std::string_view text);

// The member of the object `obj` named `key`: the exact match when there is
// one, else the first key equal to `key` under Unicode case folding. nullptr
// when there is none or `obj` is not an object.
const Json* Find(const Json& obj, std::string_view key);
Json* Find(Json& obj, std::string_view key);

// True when `a` and `b` are equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Reads member `key` of `obj` into `out` (via Find). An absent member or null
// leaves `out` unchanged; a value of the wrong type gives an error and also
// leaves `out` unchanged.
// A number read into an integer member must fit it: converting 1e20 to a
// 64-bit integer is undefined, and a wrapped value is no answer either.
// Throws std::out_of_range otherwise.
template <typename T>
void CheckFits(const Json& m) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    using L = std::numeric_limits<T>;
    bool fits = true;
    if (m.is_number_float()) {
      const double d = m.template get<double>();
      const double top = std::ldexp(1.0, L::digits);  // max + 1, exact
      fits = std::isfinite(d) && d < top && (L::is_signed ? d >= -top : d > -1.0);
    } else if (m.is_number_unsigned()) {
      fits = m.template get<std::uint64_t>() <= static_cast<std::uint64_t>(L::max());
    } else if (m.is_number_integer()) {
      const std::int64_t v = m.template get<std::int64_t>();
      fits = L::is_signed ? (v >= static_cast<std::int64_t>(L::min()) &&
                             (sizeof(T) >= sizeof(std::int64_t) || v <= static_cast<std::int64_t>(L::max())))
                          : (v >= 0 && static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(L::max()));
    }
    if (!fits) throw std::out_of_range("number " + m.dump() + " does not fit the field");
  }
}

template <typename T>
platform::Error Read(const Json& obj, std::string_view key, T& out) {
  const Json* m = Find(obj, key);
  if (m == nullptr || m->is_null()) return {};
  try {
    CheckFits<T>(*m);
    T tmp = m->template get<T>();
    out = std::move(tmp);
    return {};
  } catch (const std::exception& e) {
    return platform::Error::New("json: cannot read \"" + std::string(key) + "\": " + e.what());
  }
}

// As Read, for use inside from_json: a value of the wrong type throws (the
// exception is caught by Unmarshal and never leaves this library's callers).
template <typename T>
void Get(const Json& obj, std::string_view key, T& out) {
  const Json* m = Find(obj, key);
  if (m == nullptr || m->is_null()) return;
  CheckFits<T>(*m);
  m->get_to(out);
}

// Parses `text` and converts it with from_json into `out`; members the text
// lacks keep the values `out` already has.
template <typename T>
platform::Error UnmarshalInto(std::string_view text, T& out) {
  auto parsed = Parse(text);
  if (!parsed) return parsed.error();
  try {
    parsed->get_to(out);
    return {};
  } catch (const std::exception& e) {
    return platform::Error::New(std::string("json: ") + e.what());
  }
}

template <typename T>
std::expected<T, platform::Error> Unmarshal(std::string_view text) {
  T out{};
  if (auto err = UnmarshalInto(text, out)) return std::unexpected(err);
  return out;
}

// ---- records listed once ----

// A record whose members are listed once, as a callable that hands each
// (key, member) pair of a record, const or not, to a visitor:
//
//   constexpr auto kFields = [](auto& v, auto&& f) { f("pin", v.Pin); f("name", v.Name); };
//   void to_json(Json& j, const R& v) { WriteFields(j, v, kFields); }
//   void from_json(const Json& j, R& v) { ReadFields(j, v, kFields); }
//
// WriteFields adds the members to `j` in the listed order (an object is made
// of a null `j`); ReadFields reads each with Get.
template <typename T, typename Fields>
void WriteFields(Json& j, const T& v, const Fields& fields) {
  if (j.is_null()) j = Json::object();
  fields(v, [&j](const char* key, const auto& member) { j[key] = member; });
}

template <typename T, typename Fields>
void ReadFields(const Json& j, T& v, const Fields& fields) {
  fields(v, [&j](const char* key, auto& member) { Get(j, key, member); });
}

}  // namespace lmf_lib::helpers::json
