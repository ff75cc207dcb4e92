// The two program payloads of the cloud link and of the local program routes,
// the language vocabulary, and the interfaces the program runners and the
// program log implement.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lmf_lib/helpers/json/json.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::program_handler {

using lmf_lib::helpers::json::Json;

// "Python" or "Blockly"; programs may carry any letter case.
using Language = std::string;
inline constexpr std::string_view LanguagePython = "Python";
inline constexpr std::string_view LanguageBlockly = "Blockly";

struct BlocklyProgram {
  std::string Code;          // "code": the generated JavaScript
  std::string XmlWorkspace;  // "xml_workspace"
};

struct PythonProgram {
  std::string Code;  // "code": the Python source
};

// A program sent by the cloud service; also built by the local Python route.
struct ProgramMessageToDevice {
  std::string ProgramId;                    // "program_id"
  BlocklyProgram Blockly;                   // "blockly"
  PythonProgram Python;                     // "python"
  program_handler::Language Language;       // "language"
};

struct PythonResult {
  std::string Code;  // "code"
};

struct BlocklyResult {
  std::string ErrorJS;       // "error_js"
  std::string XmlWorkspace;  // "xml_workspace"
};

// The result of one run; every key is always written.
struct ProgramResultMessageFromDevice {
  std::string ProgramId;                             // "program_id"
  std::string TimeElapsed;                           // "time_elapsed"
  program_handler::PythonResult PythonResult;        // "python_result"
  program_handler::BlocklyResult BlocklyResult;      // "blockly_result"
  std::optional<std::vector<std::string>> Messages;  // "messages": null when there are none
  program_handler::Language Language;                // "language"
  std::string ErrorQxSDK;                            // "error_qx_sdk"
  std::string ErrorJs;                               // "error_js"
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

// A program runner. A failure comes without a usable result.
class programHandlerStrategy {
 public:
  virtual ~programHandlerStrategy() = default;
  virtual std::expected<ProgramResultMessageFromDevice, platform::Error> HandleProgram(
      const platform::Context& ctx, const ProgramMessageToDevice& program) = 0;
};

// The program log.
class programLogger {
 public:
  virtual ~programLogger() = default;
  virtual platform::Error LogProgramm(const ProgramMessageToDevice& program) = 0;
  virtual platform::Error LogResult(const ProgramResultMessageFromDevice& result) = 0;
};

}  // namespace gripton_remote_control::program_handler
