// The Blockly page's HTTP handlers: Handle runs one program in the shared
// Blockly interpreter with a limit of 60 s and answers with its result; Stop
// stops the running script. They work on a small request and reply
// interface that the HTTP server's route adapts. Every reply goes out with
// status 200: no status is ever set here.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lmf_lib/helpers/json/json.h"
#include "platform/error.h"
#include "qx_sdk_blockly/app/config/config.h"

namespace gripton_remote_control::program_handler::blockly::interpreter {
class BlocklyInterpreter;
}

namespace qx_sdk_blockly::app::controllers {

// The parameters of the Blockly page template.
struct TemplateParams {
  config::AppConfig ApplicationContext;
};

struct Request {
  std::string Method;
  // Header fields as received; names compare without regard to case.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Reads the whole body; a failure is answered with its text.
  std::function<std::expected<std::string, platform::Error>()> ReadBody;

  // The first value of a header, or "".
  std::string Header(std::string_view name) const;
};

struct Reply {
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // Sets a header, replacing an earlier value of that name.
  void Set(std::string_view name, std::string value);
  std::string Get(std::string_view name) const;
};

inline constexpr std::chrono::seconds kHandleLimit{60};

inline constexpr std::string_view kNoParameters = "Отсутствуют параметры запроса";
inline constexpr std::string_view kTimeLimitReached =
    "Достигнуто максимально разрешённое значение времени выполнения программы - работа программы остановлена.";

// "/handle": runs {"code": ...} in the process-wide interpreter.
void Handle(Reply& reply, const Request& request);
// "/blockly/stop": stops the running script; writes no body (the route adds
// its own reply). Fails when the script did not end or what it left on the
// outputs could not be switched off.
platform::Error Stop(Reply& reply, const Request& request);

// Handle on a given interpreter and limit (tests).
void HandleWith(gripton_remote_control::program_handler::blockly::interpreter::BlocklyInterpreter& interpreter,
                std::chrono::steady_clock::duration limit, Reply& reply, const Request& request);

// The value's JSON text and a line feed; an empty line when it cannot be
// encoded.
void renderJson(Reply& reply, const lmf_lib::helpers::json::Json& value);

// Whether "/handle" may let the page at `origin` read its replies: the
// device's own page (the origin names the host the request was sent to) or
// a page served from this machine (localhost, 127.0.0.0/8, [::1]).
bool AllowedOrigin(std::string_view origin, std::string_view host);

}  // namespace qx_sdk_blockly::app::controllers
