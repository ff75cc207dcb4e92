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

// `origin` ("scheme://host[:port]") against the request's Host, or loopback
// on the server's own port.
bool OriginMatches(std::string_view origin, const Request& r, std::string_view serverPort) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = Lower(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  // An origin has no path; tolerate a lone trailing slash.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string_view defaultPort;
  if (scheme == "http") {
    defaultPort = "80";
  } else if (scheme == "https") {
    defaultPort = "443";
  } else {
    return false;
  }
  HostPort o;
  if (!SplitHostPort(rest, defaultPort, o)) return false;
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

bool SameOriginRequest(const Request& r, std::string_view serverPort) {
  if (r.Headers.Has("Sec-Fetch-Site")) {
    const std::string site = Lower(r.Headers.Get("Sec-Fetch-Site"));
    return site == "same-origin" || site == "none";
  }
  if (r.Headers.Has("Origin")) return OriginMatches(r.Headers.Get("Origin"), r, serverPort);
  if (r.Headers.Has("Referer")) {
    const std::string referer = r.Headers.Get("Referer");
    const size_t sep = referer.find("://");
    if (sep == std::string::npos) return false;
    const size_t end = referer.find_first_of("/?#", sep + 3);
    return OriginMatches(std::string_view(referer).substr(0, end), r, serverPort);
  }
  return true;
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
