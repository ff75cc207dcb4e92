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

// The header the device's own page adds to every request that acts. Only a
// script of the page's own origin can add it: a page of another site that
// tried would need a preflight that allows it, which the server never gives.
inline constexpr std::string_view kPageHeader = "X-Gripton-Page";

// Origins of other sites that the owner lets act, as "scheme://host[:port]"
// (a Blockly editor served elsewhere): comma-separated in the settings.
class OriginList {
 public:
  OriginList() = default;
  explicit OriginList(std::string_view configured);
  // `origin` as a browser's "Origin" header gives it.
  bool Contains(std::string_view origin) const;

 private:
  std::vector<std::string> origins_;  // lower case, without a default port
};

// True when a browser sent the request: it carries fetch metadata, an
// origin, a referrer, the header of a navigation, a browser's user agent
// ("Mozilla/" begins every one) or asks for a page or an image.
bool FromBrowser(const Request& r);

// True when a request that acts may go on. The rule:
// - an "Origin" on `allowed` passes;
// - anything a browser says about another site refuses: "Sec-Fetch-Site"
//   other than "same-origin" (a typed address, "none", is no page of ours
//   either), an "Origin" that is not this server's (OriginAllowed), a
//   "Referer" whose origin is not;
// - a request that proves it comes from a page of this server passes:
//   "Sec-Fetch-Site: same-origin", the server's own "Origin" or "Referer",
//   or kPageHeader;
// - without proof, a request from a browser (FromBrowser) is refused and one
//   from a program (curl, a script) passes.
// Browsers send fetch metadata only to trustworthy origins (localhost,
// https) and no "Origin" on a GET, and a referrer policy removes the
// "Referer": an image, frame, link, form or no-cors fetch of another site
// reaching the device by name or LAN address carries nothing of the kind,
// but always the browser's user agent, which no page can change on it.
bool SameOriginRequest(const Request& r, std::string_view serverPort, const OriginList& allowed = OriginList());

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
