#include "qx_sdk_blockly/app/controllers/controllers.h"

#include <thread>

#include "gripton_remote_control/program_handler/blockly/interpreter/interpreter.h"
#include "lmf_lib/helpers/json/json.h"
#include "lmf_lib/response/response.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/gofmt.h"
#include "qx_sdk_blockly/app/types/types.h"

namespace qx_sdk_blockly::app::controllers {
namespace {

namespace interp = gripton_remote_control::program_handler::blockly::interpreter;
using lmf_lib::helpers::json::EqualFold;
using lmf_lib::helpers::json::Json;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port", lower case.
std::string HostName(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    const auto end = hostport.find(']');
    return Lower(end == std::string_view::npos ? hostport : hostport.substr(0, end + 1));
  }
  const auto colon = hostport.rfind(':');
  return Lower(colon == std::string_view::npos ? hostport : hostport.substr(0, colon));
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8, written as a dotted quad.
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

void SetCrossOriginHeaders(Reply& reply, std::string allowOrigin) {
  if (!allowOrigin.empty()) {
    reply.Set("Access-Control-Allow-Origin", std::move(allowOrigin));
    reply.Set("Vary", "Origin");
  }
  reply.Set("Access-Control-Allow-Headers", "Content-Type");
}

// Writes the failure envelope (status 0, the text, data null).
void Fail(Reply& reply, std::string text) { renderJson(reply, Json(lmf_lib::response::FailedError(std::move(text)))); }

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

void Reply::Set(std::string_view name, std::string value) {
  for (auto& [k, v] : Headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  Headers.emplace_back(std::string(name), std::move(value));
}

std::string Reply::Get(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool AllowedOrigin(std::string_view origin, std::string_view host) {
  std::string_view rest;
  if (origin.rfind("http://", 0) == 0) {
    rest = origin.substr(7);
  } else if (origin.rfind("https://", 0) == 0) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  const std::string originHost = HostName(rest);
  if (IsLoopbackHost(originHost)) return true;
  // The device's own page: the same host and port the request was sent to.
  return !host.empty() && Lower(rest) == Lower(host);
}

void renderJson(Reply& reply, const Json& value) {
  auto text = lmf_lib::helpers::json::Dump(value);
  reply.Body = text ? *text + "\n" : "\n";
}

void HandleWith(interp::BlocklyInterpreter& interpreter, std::chrono::steady_clock::duration limit, Reply& reply,
                const Request& request) {
  // The route runs code: only the device's own page and pages of this
  // machine may read what it answers.
  const std::string origin = request.Header("Origin");
  SetCrossOriginHeaders(reply, AllowedOrigin(origin, request.Header("Host")) ? origin : "");

  std::expected<std::string, platform::Error> body =
      request.ReadBody ? request.ReadBody() : std::expected<std::string, platform::Error>(std::string());
  if (!body) return Fail(reply, body.error().Message());
  if (body->empty()) return Fail(reply, std::string(kNoParameters));
  types::RequestMsg msg;
  if (auto err = lmf_lib::helpers::json::UnmarshalInto(*body, msg)) {
    return Fail(reply, platform::GoSprintf("Handle: Ошибка расшифровки JSON: %v", err));
  }

  // The run's task reports on a queue with room for the report, so it ends
  // even when the limit has passed; this handler owns and joins it.
  const platform::Context ctx = platform::WithCancel(platform::Context::Background());
  platform::Chan<interp::BlocklyInterpreter::Result> done(1);
  std::thread task([&interpreter, ctx, code = msg.Code, done] { done.TrySend(interpreter.Interpret(ctx, code)); });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{task};

  auto report = done.RecvFor(limit);
  if (!report.ok()) {
    // The caller gives up first: a script still waiting for the run lock
    // never starts; the running one is stopped.
    ctx.Cancel();
    interpreter.StopVM();
    return Fail(reply, std::string(kTimeLimitReached));
  }
  auto& [result, err] = *report;
  if (err) return Fail(reply, err.Message());
  renderJson(reply, Json(lmf_lib::response::Success(Json(result))));
}

void Handle(Reply& reply, const Request& request) {
  HandleWith(*interp::GetBlocklyInterpreter(), kHandleLimit, reply, request);
}

platform::Error Stop(Reply& reply, const Request& request) {
  reply.Set("Access-Control-Allow-Origin", "*");
  reply.Set("Access-Control-Allow-Headers", "Content-Type");
  return interp::GetBlocklyInterpreter()->StopVM();
}

}  // namespace qx_sdk_blockly::app::controllers
