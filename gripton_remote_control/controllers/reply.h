// Small pieces the route handlers share: writing an envelope as a body,
// logging a failure and the {"success", "error"} data.
#pragma once

#include <string>
#include <string_view>

#include "gripton_remote_control/controllers/http/http.h"
#include "lmf_lib/response/response.h"
#include "platform/error.h"

namespace gripton_remote_control::controllers {

using lmf_lib::response::Json;

// The envelope's JSON text and one line break as the body.
void Reply(http::ResponseWriter& w, const lmf_lib::response::Response& envelope);
// `FailedError` of `text` as the body.
void ReplyFailed(http::ResponseWriter& w, std::string_view text);

// A log line at level error with the failure and the text.
void LogError(const platform::Error& err, std::string_view text);

// The data {"success": ..., "error": ...}.
Json ResultData(bool success, std::string_view error = {});

}  // namespace gripton_remote_control::controllers
