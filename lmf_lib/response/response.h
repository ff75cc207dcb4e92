// The JSON envelope of every reply of the HTTP API.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "lmf_lib/helpers/json/json.h"
#include "platform/error.h"

namespace lmf_lib::response {

using helpers::json::Json;

inline constexpr std::string_view kProtocolVersion = "1.0.0";

struct Response {
  std::string ProtocolVersion{kProtocolVersion};
  // 1 when the request was handled, 0 when it failed.
  int64_t Status = 0;
  std::string ErrorText;
  // The payload; null when there is none.
  Json Data;

  // The envelope as compact JSON, without a line break. Fails only when Data
  // holds a value JSON cannot express (a float that is not a number).
  std::expected<std::string, platform::Error> JSON() const;

  // The body a route writes: the JSON text followed by one line break.
  std::expected<std::string, platform::Error> Body() const;

  // Sets "Content-Type" to "application/json" and makes the JSON text (no
  // line break) the reply's body. When the envelope cannot be encoded the
  // failure goes to standard output and the body stays untouched. `Reply` is
  // any reply with set(name, value) and a body() returning std::string&, as
  // the HTTP server's response type has.
  template <class Reply>
  void Write(Reply& reply) const {
    reply.set("Content-Type", "application/json");
    auto text = JSON();
    if (!text) {
      ReportWriteFailure(text.error());
      return;
    }
    reply.body() = std::move(*text);
  }

  static void ReportWriteFailure(const platform::Error& cause);
};

void to_json(Json& j, const Response& r);

// Status 1, empty error text, the data (null by default).
Response Success(Json data = nullptr);

// Status 0, the error text, null data. The cause, when one is passed, is not
// written into the envelope.
Response FailedError(std::string errorText, const platform::Error& cause = {});

}  // namespace lmf_lib::response
