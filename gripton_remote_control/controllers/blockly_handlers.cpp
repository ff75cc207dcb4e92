// "/handle" and "/blockly/stop": the Blockly module's handlers on the HTTP
// server's request and reply.
#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/controllers/handlers.h"
#include "gripton_remote_control/controllers/http/origin.h"
#include "lmf_lib/response/response.h"
#include "qx_sdk_blockly/app/controllers/controllers.h"

namespace gripton_remote_control::controllers {
namespace {

namespace blockly = qx_sdk_blockly::app::controllers;

const std::string kStopFailed = "Ошибка остановки выполнения программы Blockly: ";

blockly::Request Adapt(const Request& r) {
  blockly::Request req;
  req.Method = r.Method;
  req.Headers = r.Headers.Fields();
  if (!r.Headers.Has("Host")) req.Headers.emplace_back("Host", r.Host);
  // The server has read the whole body (within its cap) already.
  req.ReadBody = [&r] { return std::expected<std::string, platform::Error>(r.Body); };
  return req;
}

// The module's cross-origin headers, and for an origin the owner listed in
// AllowedOrigins that origin itself: its editor may call and read both routes.
void SetHeaders(ResponseWriter& w, const Request& r, const blockly::Reply& reply) {
  for (const auto& [name, value] : reply.Headers) w.set(name, value);
  if (!r.Headers.Has("Origin")) return;
  const std::string origin = r.Headers.Get("Origin");
  if (http::OriginList(app_context::GetContext().GetSettings().AllowedOrigins).Contains(origin)) {
    w.set("Access-Control-Allow-Origin", origin);
    w.set("Access-Control-Allow-Headers", "Content-Type");
    w.set("Vary", "Origin");
  }
}

}  // namespace

void CGriptonRemoteControl::Handle(ResponseWriter& w, Request& r) {
  blockly::Reply reply;
  blockly::Handle(reply, Adapt(r));
  SetHeaders(w, r, reply);
  w.Write(reply.Body);
}

void CGriptonRemoteControl::BlocklyStop(ResponseWriter& w, Request& r) {
  blockly::Reply reply;
  const platform::Error err = blockly::Stop(reply, Adapt(r));
  if (err) {
    // The program may still drive an output: never answered as a success.
    SetHeaders(w, r, reply);
    w.WriteHeader(500);
    lmf_lib::response::FailedError(kStopFailed + err.Message()).Write(w);
    w.Write("\n");
    return;
  }
  SetHeaders(w, r, reply);
  w.Write(reply.Body);
  lmf_lib::response::Success(lmf_lib::helpers::json::Json{{"success", true}, {"error", ""}}).Write(w);
  w.Write("\n");
}

}  // namespace gripton_remote_control::controllers
