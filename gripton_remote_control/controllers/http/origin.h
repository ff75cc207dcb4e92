// Which requests from a page of another site the server refuses.
#pragma once

#include <string_view>

#include "gripton_remote_control/controllers/http/http.h"

namespace gripton_remote_control::controllers::http {

// True for a WebSocket handshake and for every method but GET, HEAD and
// OPTIONS.
bool NeedsOriginCheck(const Request& r);

// True when the request may go on: no "Origin" header, or an origin whose host
// and port equal the "Host" header, or localhost/127.0.0.1/[::1] on the
// server's own port. The pages are served by this same server.
bool OriginAllowed(const Request& r, std::string_view serverPort);

}  // namespace gripton_remote_control::controllers::http
