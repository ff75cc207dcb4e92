// Which requests from a page of another site the server refuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gripton_remote_control/controllers/http/http.h"

namespace gripton_remote_control::controllers::http {

// True for a WebSocket handshake and for every method but GET, HEAD and
// OPTIONS.
bool NeedsOriginCheck(const Request& r);

// True when the request may go on: no "Origin" header, or an origin whose host
// and port equal the "Host" header, or localhost/127.0.0.1/[::1] on the
// server's own port. The pages are served by this same server.
bool OriginAllowed(const Request& r, std::string_view serverPort);

// True when the request comes from a page of this server or from no page at
// all. A browser's "Sec-Fetch-Site" decides where it is sent ("same-origin"
// and "none", a typed address, pass); without it the "Origin" header as
// OriginAllowed checks it, else the origin of the "Referer"; a request with
// none of the three (a program, not a page) passes.
bool SameOriginRequest(const Request& r, std::string_view serverPort);

// The names a request's "Host" may give, so that a name of another site that
// resolves to this device reaches nothing: any IP address, "localhost", the
// machine's host name (also with ".local") and the configured names.
class HostNames {
 public:
  // `configured`: comma-separated names; `hostname`: the machine's.
  HostNames(std::string_view configured, std::string_view hostname);
  // `host` as the "Host" header gives it, with or without a port. An empty
  // host (an HTTP/1.0 request without one) passes.
  bool Allowed(std::string_view host) const;

 private:
  std::vector<std::string> names_;
};

}  // namespace gripton_remote_control::controllers::http
