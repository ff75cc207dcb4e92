// "/handle" and "/blockly/stop": the Blockly module's handlers on the HTTP
// server's request and reply.
#include "gripton_remote_control/controllers/handlers.h"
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

void Deliver(ResponseWriter& w, const blockly::Reply& reply) {
  for (const auto& [name, value] : reply.Headers) w.set(name, value);
  w.Write(reply.Body);
}

}  // namespace

void CGriptonRemoteControl::Handle(ResponseWriter& w, Request& r) {
  blockly::Reply reply;
  blockly::Handle(reply, Adapt(r));
  Deliver(w, reply);
}

void CGriptonRemoteControl::BlocklyStop(ResponseWriter& w, Request& r) {
  blockly::Reply reply;
  const platform::Error err = blockly::Stop(reply, Adapt(r));
  if (err) {
    // The program may still drive an output: never answered as a success.
    for (const auto& [name, value] : reply.Headers) w.set(name, value);
    w.WriteHeader(500);
    lmf_lib::response::FailedError(kStopFailed + err.Message()).Write(w);
    w.Write("\n");
    return;
  }
  Deliver(w, reply);
  lmf_lib::response::Success(lmf_lib::helpers::json::Json{{"success", true}, {"error", ""}}).Write(w);
  w.Write("\n");
}

}  // namespace gripton_remote_control::controllers
