#include "gripton_remote_control/controllers/http/origin.h"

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

bool OriginAllowed(const Request& r, std::string_view serverPort) {
  if (!r.Headers.Has("Origin")) return true;
  const std::string origin = r.Headers.Get("Origin");
  const size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = Lower(origin.substr(0, sep));
  std::string_view rest = std::string_view(origin).substr(sep + 3);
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

}  // namespace gripton_remote_control::controllers::http
