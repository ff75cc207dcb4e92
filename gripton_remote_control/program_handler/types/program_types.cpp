/*
 * Converts the program and result payloads to and from JSON. Each type has one table pairing keys
 * with members, and both directions walk that same table, so reading and writing cannot drift
 * apart.
 */
#include "gripton_remote_control/program_handler/types/program_types.h"

namespace gripton_remote_control::program_handler {
namespace {

using lmf_lib::helpers::json::ReadFields;
using lmf_lib::helpers::json::WriteFields;

// The generic parameter binds to a const object when writing and to a mutable one when reading,
// which lets one table serve both.
constexpr auto kBlocklyProgram = [](auto& v, auto&& f) {
  f("code", v.Code);
  f("xml_workspace", v.XmlWorkspace);
};
constexpr auto kPythonProgram = [](auto& v, auto&& f) { f("code", v.Code); };
constexpr auto kProgram = [](auto& v, auto&& f) {
  f("program_id", v.ProgramId);
  // Nested structs go through their own to_json and from_json overloads.
  f("blockly", v.Blockly);
  f("python", v.Python);
  f("language", v.Language);
};
constexpr auto kPythonResult = [](auto& v, auto&& f) { f("code", v.Code); };
constexpr auto kBlocklyResult = [](auto& v, auto&& f) {
  f("error_js", v.ErrorJS);
  f("xml_workspace", v.XmlWorkspace);
};
constexpr auto kResult = [](auto& v, auto&& f) {
  f("program_id", v.ProgramId);
  f("time_elapsed", v.TimeElapsed);
  f("python_result", v.PythonResult);
  f("blockly_result", v.BlocklyResult);
  f("messages", v.Messages);
  f("language", v.Language);
  f("error_qx_sdk", v.ErrorQxSDK);
  // Separate from the "error_js" inside "blockly_result", whose member is spelled ErrorJS.
  f("error_js", v.ErrorJs);
};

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

}  // namespace gripton_remote_control::program_handler
