/*
 * Turns JSON text from scripts and the page into records and byte strings, and records back into
 * JSON or message text. One field table per record drives both directions, so the keys read and
 * written cannot drift apart. The two Read functions parse first, treat null as empty, and then
 * check each element; the first bad one ends the call with an error and no partial list.
 */
#include "qx_sdk_blockly/app/types/types.h"

#include <cmath>
#include <exception>

namespace qx_sdk_blockly::app::types {
namespace {

using lmf_lib::helpers::json::ReadFields;
using lmf_lib::helpers::json::WriteFields;

// The generic v binds to a const record when writing and to a mutable one when reading. A new
// field needs its line here to take part in either.
constexpr auto kDescriptor = [](auto& v, auto&& f) {
  f("id", v.Id);
  f("type", v.Type);
  f("descriptor", v.Descr);
};
constexpr auto kRequestMsg = [](auto& v, auto&& f) {
  f("id", v.Id);
  f("code", v.Code);
  f("xmlWorkspace", v.XmlWorkspace);
};

// Names a value's JSON type for the error texts; whatever matches no earlier test is called an
// object.
const char* KindName(const Json& j) {
  if (j.is_number()) return "number";
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  return "object";
}

// Gives the 6-bit value of a Base64 character, or -1 for one outside the alphabet. '=' also yields
// -1, so the caller must deal with padding first.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding, as the peers' JSON decoder reads []byte.
std::expected<std::string, platform::Error> DecodeBase64(std::string_view s) {
  std::string out;
  // Reports the start of the incomplete group: 6 characters give 6 / 4 * 4 = 4.
  if (s.size() % 4 != 0) return std::unexpected(platform::Error::New("illegal base64 data at input byte " + std::to_string(s.size() / 4 * 4)));
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + k];
      // Padding counts only in the last two places of the final group; elsewhere '=' falls through
      // and is refused.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun, nothing but padding may follow: "aG=k" fails at byte 3.
      v[k] = pad ? -1 : Base64Value(c);
      if (v[k] < 0) return std::unexpected(platform::Error::New("illegal base64 data at input byte " + std::to_string(i + k)));
    }
    // Packs four 6-bit values into 24 bits. "aGk=" gives 26, 6, 36 and 0, so n is 0x686900; with
    // one pad the first two bytes, "hi", are kept.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace

void to_json(Json& j, const Descriptor& v) { WriteFields(j, v, kDescriptor); }
void from_json(const Json& j, Descriptor& v) { ReadFields(j, v, kDescriptor); }
void to_json(Json& j, const RequestMsg& v) { WriteFields(j, v, kRequestMsg); }
void from_json(const Json& j, RequestMsg& v) { ReadFields(j, v, kRequestMsg); }

std::string FormatValues(const Descriptor& d) {
  return "{" + std::to_string(d.Id) + " " + d.Type + " " + std::to_string(d.Descr) + "}";
}

std::string FormatFields(const Descriptor& d) {
  return "{Id:" + std::to_string(d.Id) + " Type:" + d.Type + " Descriptor:" + std::to_string(d.Descr) + "}";
}

std::expected<std::vector<Descriptor>, platform::Error> ReadDescriptors(std::string_view text) {
  auto parsed = lmf_lib::helpers::json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<Descriptor> out;
  // Must precede the array test, which would refuse null.
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) {
    return std::unexpected(platform::Error::New(std::string("json: cannot unmarshal ") + KindName(*parsed) +
                                                " into Go value of type []types.Descriptor"));
  }
  for (const Json& el : *parsed) {
    Descriptor d;
    // A null element is kept as a default Descriptor, so the list has as many entries as the
    // array.
    if (!el.is_null()) {
      if (!el.is_object()) {
        return std::unexpected(platform::Error::New(std::string("json: cannot unmarshal ") + KindName(el) +
                                                    " into Go value of type types.Descriptor"));
      }
      // A field of the wrong type, such as a string for "id", throws; the exception becomes an
      // error value here and does not reach the caller.
      try {
        from_json(el, d);
      } catch (const std::exception& e) {
        return std::unexpected(platform::Error::New(std::string("json: ") + e.what()));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The string is a plain byte container and may hold zero bytes, so use its size, not a terminator.
std::expected<std::string, platform::Error> ReadBytes(std::string_view text) {
  auto parsed = lmf_lib::helpers::json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_null()) return std::string();
  if (parsed->is_string()) return DecodeBase64(parsed->get_ref<const std::string&>());
  if (!parsed->is_array()) {
    return std::unexpected(platform::Error::New(std::string("json: cannot unmarshal ") + KindName(*parsed) +
                                                " into Go value of type []uint8"));
  }
  std::string out;
  for (const Json& el : *parsed) {
    // Unsigned and signed integers are tested apart, so a large unsigned value is never read as a
    // negative one. Fractions match neither branch and stay refused.
    bool fits = false;
    if (el.is_number_unsigned()) fits = el.get<uint64_t>() <= 255;
    else if (el.is_number_integer()) fits = el.get<int64_t>() >= 0 && el.get<int64_t>() <= 255;
    if (!fits) {
      // Numbers are shown with their text and other values by kind: [300] yields "number 300",
      // ["1"] yields "string".
      const std::string shown = el.is_number() ? lmf_lib::helpers::json::Dump(el).value_or("?") : KindName(el);
      return std::unexpected(platform::Error::New("json: cannot unmarshal " +
                                                  std::string(el.is_number() ? "number " : "") + shown +
                                                  " into Go value of type uint8"));
    }
    out.push_back(static_cast<char>(el.get<int64_t>()));
  }
  return out;
}

}  // namespace qx_sdk_blockly::app::types
