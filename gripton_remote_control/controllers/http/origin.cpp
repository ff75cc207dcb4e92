#include "gripton_remote_control/controllers/http/origin.h"

#include <arpa/inet.h>

#include <string>

namespace gripton_remote_control::controllers::http {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host[:port]" or "[v6][:port]"; an absent port is `defaultPort`.
bool SplitHostPort(std::string_view hp, std::string_view defaultPort, HostPort& out) {
  if (hp.empty()) return false;
  std::string_view host, port;
  if (hp[0] == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = hp.substr(0, close + 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      if (hp.find(':') != colon) return false;
      host = hp.substr(0, colon);
      port = hp.substr(colon + 1);
    } else {
      host = hp;
    }
  }
  if (host.empty()) return false;
  out.host = Lower(host);
  out.port = port.empty() ? std::string(defaultPort) : std::string(port);
  return true;
}

}  // namespace

bool NeedsOriginCheck(const Request& r) {
  if (EqualFold(r.Headers.Get("Upgrade"), "websocket")) return true;
  return r.Method != "GET" && r.Method != "HEAD" && r.Method != "OPTIONS";
}

namespace {

// Splits an http(s) origin, "scheme://host[:port]", into its lower-case
// scheme, that scheme's default port and its host and port; false for
// anything else. An origin has no path; a lone trailing slash is tolerated.
bool SplitOrigin(std::string_view origin, std::string& scheme, std::string_view& defaultPort, HostPort& out) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  scheme = Lower(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@ \t") != std::string_view::npos) return false;
  if (scheme == "http") {
    defaultPort = "80";
  } else if (scheme == "https") {
    defaultPort = "443";
  } else {
    return false;
  }
  return SplitHostPort(rest, defaultPort, out);
}

// `origin` ("scheme://host[:port]") against the request's Host, or loopback
// on the server's own port.
bool OriginMatches(std::string_view origin, const Request& r, std::string_view serverPort) {
  std::string scheme;
  std::string_view defaultPort;
  HostPort o;
  if (!SplitOrigin(origin, scheme, defaultPort, o)) return false;
  HostPort h;
  if (SplitHostPort(r.Host, defaultPort, h) && h.host == o.host && h.port == o.port) return true;
  const bool loopback = o.host == "localhost" || o.host == "127.0.0.1" || o.host == "[::1]";
  return loopback && o.port == serverPort;
}

std::string_view TrimDot(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

}  // namespace

bool OriginAllowed(const Request& r, std::string_view serverPort) {
  if (!r.Headers.Has("Origin")) return true;
  return OriginMatches(r.Headers.Get("Origin"), r, serverPort);
}

namespace {

bool Contains(std::string_view haystack, std::string_view needle) {
  return Lower(haystack).find(needle) != std::string::npos;
}

// The origin of a referrer URL, then as OriginMatches takes it.
bool RefererMatches(std::string_view referer, const Request& r, std::string_view serverPort) {
  const size_t sep = referer.find("://");
  if (sep == std::string_view::npos) return false;
  const size_t end = referer.find_first_of("/?#", sep + 3);
  return OriginMatches(referer.substr(0, end), r, serverPort);
}

// "scheme://host[:port]" in lower case without the scheme's default port,
// or "" when it is no http(s) origin.
std::string NormalOrigin(std::string_view origin) {
  std::string scheme;
  std::string_view defaultPort;
  HostPort hp;
  if (!SplitOrigin(origin, scheme, defaultPort, hp) || hp.port.empty()) return "";
  std::string out = scheme + "://" + hp.host;
  if (hp.port != defaultPort) out += ":" + hp.port;
  return out;
}

}  // namespace

OriginList::OriginList(std::string_view configured) {
  while (!configured.empty()) {
    const size_t comma = configured.find(',');
    std::string_view entry = configured.substr(0, comma);
    configured = comma == std::string_view::npos ? std::string_view() : configured.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    // "null" (a file or sandboxed page) and anything else that names no
    // site never enters the list.
    if (std::string o = NormalOrigin(entry); !o.empty()) origins_.push_back(std::move(o));
  }
}

bool OriginList::Contains(std::string_view origin) const {
  if (origins_.empty()) return false;
  const std::string o = NormalOrigin(origin);
  if (o.empty()) return false;
  for (const auto& allowed : origins_) {
    if (allowed == o) return true;
  }
  return false;
}

bool FromBrowser(const Request& r) {
  for (const auto& [name, value] : r.Headers.Fields()) {
    const std::string n = Lower(name);
    if (n.starts_with("sec-fetch-") || n.starts_with("sec-ch-ua") || n == "origin" || n == "referer" ||
        n == "upgrade-insecure-requests") {
      return true;
    }
    if (n == "user-agent" && Contains(value, "mozilla/")) return true;
    if (n == "accept" && (Contains(value, "text/html") || Contains(value, "image/"))) return true;
  }
  return false;
}

bool SameOriginRequest(const Request& r, std::string_view serverPort, const OriginList& allowed) {
  const bool hasOrigin = r.Headers.Has("Origin");
  const std::string origin = r.Headers.Get("Origin");
  if (hasOrigin && allowed.Contains(origin)) return true;
  bool proof = false;
  if (r.Headers.Has("Sec-Fetch-Site")) {
    if (Lower(r.Headers.Get("Sec-Fetch-Site")) != "same-origin") return false;
    proof = true;
  }
  if (hasOrigin) {
    if (!OriginMatches(origin, r, serverPort)) return false;
    proof = true;
  }
  if (r.Headers.Has("Referer")) {
    if (!RefererMatches(r.Headers.Get("Referer"), r, serverPort)) return false;
    proof = true;
  }
  if (r.Headers.Has(kPageHeader)) proof = true;
  return proof || !FromBrowser(r);
}

HostNames::HostNames(std::string_view configured, std::string_view hostname) {
  names_ = {"localhost"};
  if (!hostname.empty()) {
    names_.push_back(Lower(TrimDot(hostname)));
    names_.push_back(Lower(TrimDot(hostname)) + ".local");
  }
  while (!configured.empty()) {
    const size_t comma = configured.find(',');
    std::string_view name = configured.substr(0, comma);
    configured = comma == std::string_view::npos ? std::string_view() : configured.substr(comma + 1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty()) names_.push_back(Lower(TrimDot(name)));
  }
}

bool HostNames::Allowed(std::string_view host) const {
  if (host.empty()) return true;
  HostPort hp;
  if (!SplitHostPort(host, "", hp)) return false;
  if (hp.host.front() == '[') {
    const std::string inner = hp.host.substr(1, hp.host.size() - 2);
    in6_addr a6;
    return inet_pton(AF_INET6, inner.c_str(), &a6) == 1;
  }
  in_addr a4;
  if (inet_pton(AF_INET, hp.host.c_str(), &a4) == 1) return true;
  const std::string name(TrimDot(hp.host));
  for (const auto& n : names_) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace gripton_remote_control::controllers::http
