#include "gripton_remote_control/program_handler/types/result_decoding.h"

#include <exception>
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

template <class T>
platform::Error Decode(std::string_view text, T& out, const char* type) {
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
