// Mapping records onto sections: one table per record lists its fields by
// the key names of the file (the field names), each with how its value is
// read from and written to text. A key that is missing or does not parse as
// the field's type leaves the field as it was.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gripton_remote_control/app_context/ini/document.h"
#include "gripton_remote_control/app_context/ini/values.h"

namespace gripton_remote_control::app_context::ini {

// Text form of one field type; specialise for further types.
template <class T, class = void>
struct ValueCodec;

template <>
struct ValueCodec<std::string> {
  static std::optional<std::string> Parse(std::string_view t) { return std::string(t); }
  static std::string Format(const std::string& v) { return v; }
};

template <>
struct ValueCodec<bool> {
  static std::optional<bool> Parse(std::string_view t) { return ParseBool(t); }
  static std::string Format(bool v) { return v ? "true" : "false"; }
};

template <std::signed_integral T>
struct ValueCodec<T, std::enable_if_t<!std::is_same_v<T, bool>>> {
  static std::optional<T> Parse(std::string_view t) { return ParseInt<T>(t); }
  static std::string Format(T v) { return std::to_string(static_cast<int64_t>(v)); }
};

template <std::unsigned_integral T>
struct ValueCodec<T, std::enable_if_t<!std::is_same_v<T, bool>>> {
  static std::optional<T> Parse(std::string_view t) { return ParseUint<T>(t); }
  static std::string Format(T v) { return std::to_string(static_cast<uint64_t>(v)); }
};

template <>
struct ValueCodec<float> {
  static std::optional<float> Parse(std::string_view t) { return ParseFloat32(t); }
  // Widened to double first: a float32 2.8 is written 2.799999952316284.
  static std::string Format(float v) { return FormatFloat(static_cast<double>(v)); }
};

template <>
struct ValueCodec<double> {
  static std::optional<double> Parse(std::string_view t) { return ParseFloat64(t); }
  static std::string Format(double v) { return FormatFloat(v); }
};

template <>
struct ValueCodec<std::chrono::nanoseconds> {
  static std::optional<std::chrono::nanoseconds> Parse(std::string_view t) {
    auto d = ParseDuration(t);
    if (!d) return std::nullopt;
    return *d;
  }
  static std::string Format(std::chrono::nanoseconds v) { return std::to_string(v.count()); }
};

// Unit types that wrap one integer (`value` of type `rep`) read and write as
// that integer.
template <class T>
  requires requires(T t) {
    typename T::rep;
    { t.value } -> std::convertible_to<typename T::rep>;
  } && std::integral<typename T::rep>
struct ValueCodec<T, void> {
  static std::optional<T> Parse(std::string_view t) {
    auto v = ValueCodec<typename T::rep>::Parse(t);
    if (!v) return std::nullopt;
    return T(*v);
  }
  static std::string Format(const T& v) { return ValueCodec<typename T::rep>::Format(v.value); }
};

template <class R>
struct Field {
  std::string_view name;
  bool (*read)(R& record, std::string_view text);  // false: the text does not parse; the field is unchanged
  std::string (*write)(const R& record);
};

template <class M>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};

// The table entry of a data member.
template <auto M>
constexpr Field<typename MemberTraits<decltype(M)>::Record> Member(std::string_view name) {
  using R = typename MemberTraits<decltype(M)>::Record;
  using T = typename MemberTraits<decltype(M)>::Type;
  return Field<R>{
      name,
      [](R& r, std::string_view text) {
        auto v = ValueCodec<T>::Parse(text);
        if (!v) return false;
        r.*M = std::move(*v);
        return true;
      },
      [](const R& r) { return ValueCodec<T>::Format(r.*M); },
  };
}

// The key of a field is the field's own name.
#define GR_INI_FIELD(Record, field) ::gripton_remote_control::app_context::ini::Member<&Record::field>(#field)

// A key whose value could not be read as its field's type.
struct UnreadKey {
  std::string_view key;
  std::string value;
};

// Fills the record's fields from the keys the section sees (its own, else an
// ancestor's). Returns the keys whose values did not parse (their fields are
// left unchanged), so that the caller can say so.
template <class R>
std::vector<UnreadKey> MapSection(const Document& doc, std::string_view section, R& record,
                                  std::span<const Field<R>> fields) {
  std::vector<UnreadKey> unread;
  for (const auto& f : fields) {
    if (auto text = doc.Get(section, f.name); text && !f.read(record, *text)) {
      unread.push_back({f.name, std::string(*text)});
    }
  }
  return unread;
}

// Writes every field into the section, in the table's order (Document::Set
// says which key a sub-section's missing key becomes).
template <class R>
void ReflectSection(Document& doc, std::string_view section, const R& record, std::span<const Field<R>> fields) {
  for (const auto& f : fields) doc.Set(section, f.name, f.write(record));
}

}  // namespace gripton_remote_control::app_context::ini
