#include "lmf_lib/helpers/json/json.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "platform/gofmt.h"

namespace lmf_lib::helpers::json {

namespace {

constexpr int kMaxDepth = 10000;

// Length of the valid UTF-8 sequence at s[i] (its code point in `r`), or 0
// when the byte there does not start one. Surrogates and overlong forms are
// invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  char32_t v = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (b(i + k) & 0x3F);
  r = v;
  return n;
}

void AppendU(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

template <typename BasicJson>
platform::Error WriteScalar(std::string& out, const BasicJson& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
      out += "null";
      return {};
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
      out.append(buf, r.ptr);
      return {};
    }
    case value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
      out.append(buf, r.ptr);
      return {};
    }
    case value_t::number_float: {
      auto text = platform::FormatFloatJSON(v.template get<double>(), 64);
      if (!text) return text.error();
      out += *text;
      return {};
    }
    case value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return {};
    case value_t::binary:
      return platform::Error::New("json: unsupported type: binary");
    default:
      break;
  }
  return platform::Error::New("json: unsupported value: discarded");
}

// Writes without recursion (an explicit stack of open arrays and objects),
// so any depth the reader accepts, or a program builds, can be written on
// any thread's stack.
template <typename BasicJson>
platform::Error Write(std::string& out, const BasicJson& root) {
  struct Open {
    const BasicJson* node;
    typename BasicJson::const_iterator next;
    bool object;
  };
  std::vector<Open> stack;
  const BasicJson* v = &root;
  for (;;) {
    if (v) {
      if (v->is_array() || v->is_object()) {
        const bool object = v->is_object();
        out += object ? '{' : '[';
        stack.push_back(Open{v, v->cbegin(), object});
      } else if (auto err = WriteScalar(out, *v)) {
        return err;
      }
      v = nullptr;
    }
    if (stack.empty()) return {};
    Open& top = stack.back();
    if (top.next == top.node->cend()) {
      out += top.object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next != top.node->cbegin()) out += ',';
    if (top.object) {
      AppendString(out, top.next.key());
      out += ':';
    }
    v = &*top.next;
    ++top.next;
  }
}

template <typename BasicJson>
platform::Error AppendImpl(std::string& out, const BasicJson& v) {
  const size_t mark = out.size();
  platform::Error err = Write(out, v);
  if (err) out.resize(mark);
  return err;
}

template <typename BasicJson>
std::expected<std::string, platform::Error> DumpImpl(const BasicJson& v) {
  std::string out;
  if (auto err = Write(out, v)) return std::unexpected(err);
  return out;
}

// Replaces every byte that does not start a valid UTF-8 sequence by U+FFFD, so
// that strings with such bytes read as they are written. Returns false when
// nothing needed replacing.
bool SanitizeUTF8(std::string_view in, std::string& out) {
  size_t i = 0;
  char32_t r;
  while (i < in.size()) {
    size_t n = DecodeRune(in, i, r);
    if (n == 0) break;
    i += n;
  }
  if (i == in.size()) return false;
  out.assign(in.substr(0, i));
  while (i < in.size()) {
    size_t n = DecodeRune(in, i, r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return true;
}

// Why the text is refused before parsing: arrays and objects nested deeper
// than kMaxDepth, or more than kMaxValues members and elements, outside
// strings; empty when neither.
std::string_view TooLarge(std::string_view s) {
  int depth = 0;
  std::size_t values = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return "json: exceeded max depth";
      if (++values > kMaxValues) return "json: too many members";
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',') {
      // A container of n members or elements holds n - 1 commas: with one
      // for its opening the count is exact, and never below the truth.
      if (++values > kMaxValues) return "json: too many members";
    }
  }
  return {};
}

// Next code point of `s` at `i` folded; an invalid byte stands for itself
// above the Unicode range so it only equals the same byte.
char32_t NextFolded(std::string_view s, size_t& i) {
  char32_t r;
  size_t n = DecodeRune(s, i, r);
  if (n == 0) {
    r = 0x110000 + static_cast<unsigned char>(s[i]);
    ++i;
    return r;
  }
  i += n;
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

template <typename J>
J* FindImpl(J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto& members = obj.template get_ref<typename std::conditional_t<std::is_const_v<J>, const Json::object_t&,
                                                                   Json::object_t&>>();
  if (auto it = members.find(key); it != members.end()) return &it->second;
  for (auto& kv : members) {
    if (EqualFold(kv.first, key)) return &kv.second;
  }
  return nullptr;
}

}  // namespace

double Float32(float v) {
  const auto text = platform::FormatFloatJSON(v, 32);
  if (!text) return v;
  double d = 0;
  auto r = std::from_chars(text->data(), text->data() + text->size(), d);
  if (r.ec != std::errc()) return v;
  return d;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendU(out, c); break;
      }
      start = ++i;
      continue;
    }
    char32_t r;
    const size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      flush();
      AppendU(out, 0xFFFD);
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush();
      AppendU(out, r);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out += '"';
}

std::expected<std::string, platform::Error> Dump(const Json& v) { return DumpImpl(v); }
std::expected<std::string, platform::Error> Dump(const nlohmann::ordered_json& v) { return DumpImpl(v); }
platform::Error AppendJSON(std::string& out, const Json& v) { return AppendImpl(out, v); }
platform::Error AppendJSON(std::string& out, const nlohmann::ordered_json& v) { return AppendImpl(out, v); }

std::expected<Json, platform::Error> Parse(std::string_view text) {
  std::string clean;
  if (SanitizeUTF8(text, clean)) text = clean;
  if (auto why = TooLarge(text); !why.empty()) return std::unexpected(platform::Error::New(std::string(why)));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(platform::Error::New(std::string("json: ") + e.what()));
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

const Json* Find(const Json& obj, std::string_view key) { return FindImpl(obj, key); }
Json* Find(Json& obj, std::string_view key) { return FindImpl(obj, key); }

}  // namespace lmf_lib::helpers::json
