#include "gripton_remote_control/program_handler/types/result_decoding.h"

#include <algorithm>
#include <exception>
#include <string>
#include <type_traits>

namespace gripton_remote_control::program_handler {
namespace {

constexpr auto kProgram = [](auto& v, auto&& f) {
  f("program_id", v.ProgramId);
  f("blockly", v.Blockly);
  f("python", v.Python);
  f("language", v.Language);
};
constexpr auto kResult = [](auto& v, auto&& f) {
  f("program_id", v.ProgramId);
  f("time_elapsed", v.TimeElapsed);
  f("python_result", v.PythonResult);
  f("blockly_result", v.BlocklyResult);
  f("messages", v.Messages);
  f("language", v.Language);
  f("error_qx_sdk", v.ErrorQxSDK);
  f("error_js", v.ErrorJs);
};

const char* KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    default:
      return "value";
  }
}

template <class T>
constexpr auto Fields() {
  if constexpr (std::is_same_v<T, ProgramResultMessageFromDevice>) {
    return kResult;
  } else {
    return kProgram;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at` (pointing at the backslash),
// or -1.
int EscapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    const int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// JavaScript's JSON.stringify escapes an unpaired surrogate ("\ud800"); such
// an escape is read as U+FFFD, as the peers' decoder reads it, instead of
// making the whole text unreadable. Everything else is left as it is.
std::string ReplaceLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const int unit = EscapedUnit(text, i);
    if (unit < 0) {
      // Another escape: copied whole, so an escaped backslash or quote is
      // never taken for the start of something else.
      out.append(text.substr(i, std::min<size_t>(2, text.size() - i)));
      i += 2;
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      const int next = EscapedUnit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out.append(high || low ? "\\ufffd" : text.substr(i, 6));
    i += 6;
  }
  return out;
}

template <class T>
platform::Error Decode(std::string_view raw, T& out, const char* type) {
  const std::string text = ReplaceLoneSurrogates(raw);
  auto parsed = lmf_lib::helpers::json::Parse(text);
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) {
    return platform::Error::New(std::string("json: cannot unmarshal ") + KindName(*parsed) + " into Go value of type " +
                                type);
  }
  // As the peers' decoder: a member of the wrong type is skipped, the others
  // are still read, and the first such failure is reported.
  platform::Error first;
  Fields<T>()(out, [&](const char* key, auto& member) {
    try {
      lmf_lib::helpers::json::Get(*parsed, key, member);
    } catch (const std::exception& e) {
      if (!first) first = platform::Error::New(std::string("json: cannot read \"") + key + "\": " + e.what());
    }
  });
  return first;
}

}  // namespace

platform::Error DecodeResult(std::string_view text, ProgramResultMessageFromDevice& out) {
  return Decode(text, out, "ProgramResultMessageFromDevice");
}

platform::Error DecodeProgram(std::string_view text, ProgramMessageToDevice& out) {
  return Decode(text, out, "ProgramMessageToDevice");
}

}  // namespace gripton_remote_control::program_handler
