/*
 * Builds the reply envelope and encodes it in two ways that must agree on member names and order:
 * to_json fills a Json tree, while JSON appends straight to a string and Body adds a line break to
 * that.
 */
#include "lmf_lib/response/response.h"


#include "platform/gofmt.h"

namespace lmf_lib::response {

void to_json(Json& j, const Response& r) {
  j = Json::object();
  j["protocol_version"] = r.ProtocolVersion;
  j["status"] = r.Status;
  j["error_text"] = r.ErrorText;
  j["data"] = r.Data;
}

std::expected<std::string, platform::Error> Response::JSON() const {
  // Written member by member so a large payload is not copied into a tree.
  std::string out = "{\"protocol_version\":";
  helpers::json::AppendString(out, ProtocolVersion);
  out += ",\"status\":";
  out += std::to_string(Status);
  out += ",\"error_text\":";
  helpers::json::AppendString(out, ErrorText);
  out += ",\"data\":";
  // On failure out is already half written, so the error is returned instead and the partial text
  // is dropped.
  if (auto err = helpers::json::AppendJSON(out, Data)) return std::unexpected(err);
  out += '}';
  return out;
}

std::expected<std::string, platform::Error> Response::Body() const {
  auto text = JSON();
  // An encoding error passes through to the caller unchanged.
  if (text) *text += '\n';
  return text;
}

void Response::ReportWriteFailure(const platform::Error& cause) {
  const std::string line = platform::GoSprintf("Ошибка WriteJson %s \n", cause);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Response Success(Json data) {
  Response r;
  r.Status = 1;
  r.Data = std::move(data);
  return r;
}

Response FailedError(std::string errorText, const platform::Error& /*cause*/) {
  Response r;
  r.Status = 0;
  r.ErrorText = std::move(errorText);
  return r;
}

}  // namespace lmf_lib::response
