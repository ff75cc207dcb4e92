#include "gripton_remote_control/controllers/http/http.h"

#include <algorithm>

#include "gripton_remote_control/controllers/http/mux.h"

namespace gripton_remote_control::controllers::http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view in, std::string& out, bool plusIsBlank) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = HexVal(in[i + 1]);
      const int lo = HexVal(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

bool PathUnescape(std::string_view in, std::string& out) { return Unescape(in, out, false); }
bool QueryUnescape(std::string_view in, std::string& out) { return Unescape(in, out, true); }

std::string PathEscape(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' ||
                      c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> values;
  std::string_view q = RawQuery;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string k, v;
    if (!QueryUnescape(part.substr(0, eq), k)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(part.substr(eq + 1), v)) continue;
    if (k == key) values.push_back(std::move(v));
  }
  return values;
}

std::string Request::QueryValue(std::string_view key) const {
  auto values = QueryValues(key);
  return values.empty() ? std::string() : std::move(values.front());
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  w.Headers().Del("Content-Length");
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.body().clear();
  w.Write(text);
  w.Write("\n");
}

namespace {
std::string_view StatusText(int code) {
  switch (code) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "";
  }
}
}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string target(url);
  if (target.find("://") == std::string::npos && (target.empty() || target[0] != '/')) {
    // Relative to the request's directory, then cleaned.
    std::string olddir = r.Path;
    const size_t slash = olddir.rfind('/');
    olddir = slash == std::string::npos ? "/" : olddir.substr(0, slash + 1);
    std::string query;
    if (const size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    const bool trailing = !target.empty() && target.back() == '/';
    target = CleanPath(olddir + target);
    if (trailing && target != "/") target += "/";
    target += query;
  }
  w.set("Location", target);
  if (r.Method == "GET" || r.Method == "HEAD") w.set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (r.Method == "GET") {
    w.Write("<a href=\"" + HTMLEscape(target) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace gripton_remote_control::controllers::http
