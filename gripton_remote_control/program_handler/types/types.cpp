/*
 * Maps the program payloads to and from JSON through one field table per record, a function that
 * calls a visitor with each key and member. The to_json and from_json overloads hand these tables
 * to WriteFields and ReadFields, so both directions share the same keys. DecodeResult and
 * DecodeProgram go through Decode instead, which walks the top-level table itself so that it can
 * catch a failure per member.
 */
#include "gripton_remote_control/program_handler/types/types.h"

#include <exception>
#include <type_traits>

namespace gripton_remote_control::program_handler {
namespace {

using lmf_lib::helpers::json::ReadFields;
using lmf_lib::helpers::json::WriteFields;

// The record parameter is auto&, so one table serves a const record when writing and a mutable one
// when reading.
constexpr auto kBlocklyProgram = [](auto& v, auto&& f) {
  f("code", v.Code);
  f("xml_workspace", v.XmlWorkspace);
};
constexpr auto kPythonProgram = [](auto& v, auto&& f) { f("code", v.Code); };
constexpr auto kProgram = [](auto& v, auto&& f) {
  f("program_id", v.ProgramId);
  f("blockly", v.Blockly);
  f("python", v.Python);
  f("language", v.Language);
};
constexpr auto kPythonResult = [](auto& v, auto&& f) { f("code", v.Code); };
constexpr auto kBlocklyResult = [](auto& v, auto&& f) {
  f("error_js", v.ErrorJS);
  f("xml_workspace", v.XmlWorkspace);
};
// Decode visits the members in this order, which decides the failure it reports: with both
// "messages" and "language" of the wrong type, the error names "messages".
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

// Called only for values that are neither null nor an object, as Decode has handled both before.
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

// A type other than the result record gets the program table, so a third payload passed to Decode
// needs its own branch here.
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
  // An empty error means success, and out keeps what it held.
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) {
    return platform::Error::New(std::string("json: cannot unmarshal ") + KindName(*parsed) + " into Go value of type " +
                                type);
  }
  // As the peers' decoder: a member of the wrong type is skipped, the others
  // are still read, and the first such failure is reported.
  platform::Error first;
  // The catch encloses a whole top-level member, so a failure thrown from inside "blockly" is
  // reported under the key "blockly".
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

void to_json(Json& j, const BlocklyProgram& v) { WriteFields(j, v, kBlocklyProgram); }
void from_json(const Json& j, BlocklyProgram& v) { ReadFields(j, v, kBlocklyProgram); }
void to_json(Json& j, const PythonProgram& v) { WriteFields(j, v, kPythonProgram); }
void from_json(const Json& j, PythonProgram& v) { ReadFields(j, v, kPythonProgram); }
void to_json(Json& j, const ProgramMessageToDevice& v) { WriteFields(j, v, kProgram); }
void from_json(const Json& j, ProgramMessageToDevice& v) { ReadFields(j, v, kProgram); }
void to_json(Json& j, const PythonResult& v) { WriteFields(j, v, kPythonResult); }
void from_json(const Json& j, PythonResult& v) { ReadFields(j, v, kPythonResult); }
void to_json(Json& j, const BlocklyResult& v) { WriteFields(j, v, kBlocklyResult); }
void from_json(const Json& j, BlocklyResult& v) { ReadFields(j, v, kBlocklyResult); }
void to_json(Json& j, const ProgramResultMessageFromDevice& v) { WriteFields(j, v, kResult); }
void from_json(const Json& j, ProgramResultMessageFromDevice& v) { ReadFields(j, v, kResult); }

platform::Error DecodeResult(std::string_view text, ProgramResultMessageFromDevice& out) {
  return Decode(text, out, "ProgramResultMessageFromDevice");
}

platform::Error DecodeProgram(std::string_view text, ProgramMessageToDevice& out) {
  return Decode(text, out, "ProgramMessageToDevice");
}

}  // namespace gripton_remote_control::program_handler
