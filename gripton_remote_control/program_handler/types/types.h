// The two program payloads: a program sent to the device and the result of
// one run, with the language words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lmf_lib/helpers/json/json.h"
#include "platform/error.h"

namespace gripton_remote_control::program_handler {

using Json = lmf_lib::helpers::json::Json;

using Language = std::string;
inline constexpr std::string_view LanguagePython = "Python";
inline constexpr std::string_view LanguageBlockly = "Blockly";

struct BlocklyProgram {
  std::string Code;
  std::string XmlWorkspace;
};

struct PythonProgram {
  std::string Code;
};

struct ProgramMessageToDevice {
  std::string ProgramId;
  BlocklyProgram Blockly;
  PythonProgram Python;
  program_handler::Language Language;
};

struct PythonResult {
  std::string Code;
};

struct BlocklyResult {
  std::string ErrorJS;
  std::string XmlWorkspace;
};

struct ProgramResultMessageFromDevice {
  std::string ProgramId;
  std::string TimeElapsed;
  program_handler::PythonResult PythonResult;
  program_handler::BlocklyResult BlocklyResult;
  // The output lines; null when there are none at all.
  std::optional<std::vector<std::string>> Messages;
  program_handler::Language Language;
  std::string ErrorQxSDK;
  std::string ErrorJs;
};

void to_json(Json& j, const BlocklyProgram& v);
void from_json(const Json& j, BlocklyProgram& v);
void to_json(Json& j, const PythonProgram& v);
void from_json(const Json& j, PythonProgram& v);
void to_json(Json& j, const ProgramMessageToDevice& v);
void from_json(const Json& j, ProgramMessageToDevice& v);
void to_json(Json& j, const PythonResult& v);
void from_json(const Json& j, PythonResult& v);
void to_json(Json& j, const BlocklyResult& v);
void from_json(const Json& j, BlocklyResult& v);
void to_json(Json& j, const ProgramResultMessageFromDevice& v);
void from_json(const Json& j, ProgramResultMessageFromDevice& v);

// Reads a JSON text into `out` as the peers' decoder does: keys match exactly
// or else case-insensitively, unknown keys are ignored, null (the whole text
// or a member) changes nothing. Text that is not a JSON object (a number, a
// string) fails, and a member of the wrong type fails after the members
// before it have been read.
platform::Error DecodeResult(std::string_view text, ProgramResultMessageFromDevice& out);
platform::Error DecodeProgram(std::string_view text, ProgramMessageToDevice& out);

}  // namespace gripton_remote_control::program_handler
