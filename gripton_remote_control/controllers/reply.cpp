/*
 * Turns response envelopes into JSON bodies and puts failures in the log, with the failure replies
 * passing through the same writing path as the others.
 */
#include "gripton_remote_control/controllers/reply.h"

#include "gripton_remote_control/logger/logger.h"

namespace gripton_remote_control::controllers {

void Reply(http::ResponseWriter& w, const lmf_lib::response::Response& envelope) {
  auto body = envelope.Body();
  // An envelope that yields no body is only reported: no header is set and nothing is written
  // here.
  if (!body) {
    lmf_lib::response::Response::ReportWriteFailure(body.error());
    return;
  }
  w.set("Content-Type", "application/json");
  w.Write(*body);
}

void ReplyFailed(http::ResponseWriter& w, std::string_view text) {
  Reply(w, lmf_lib::response::FailedError(std::string(text)));
}

void LogError(const platform::Error& err, std::string_view text) { logger::Error().Err(err).Msg(text); }

Json ResultData(bool success, std::string_view error) {
  return Json{{"success", success}, {"error", std::string(error)}};
}

}  // namespace gripton_remote_control::controllers
