#include "gripton_remote_control/controllers/http/mux.h"

#include <vector>

namespace gripton_remote_control::controllers::http {

std::string CleanPathLexical(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanPathLexical(rooted);
  if (rooted.back() == '/' && np != "/") {
    if (rooted.size() == np.size() + 1 && rooted.starts_with(np)) return rooted;
    np += '/';
  }
  return np;
}

void ServeMux::Handle(std::string pattern, Handler handler) { routes_[std::move(pattern)] = std::move(handler); }

std::string ServeMux::Match(std::string_view path) const {
  if (routes_.contains(path)) return std::string(path);
  std::string best;
  for (const auto& [pattern, _] : routes_) {
    if (pattern.back() == '/' && path.starts_with(pattern) && pattern.size() > best.size()) best = pattern;
  }
  return best;
}

void ServeMux::Serve(ResponseWriter& w, Request& r) const {
  const std::string path = CleanPath(r.Path);
  const std::string query = r.RawQuery.empty() ? "" : "?" + r.RawQuery;
  // /tree with only /tree/ registered goes to /tree/.
  if (!routes_.contains(path) && path.back() != '/' && routes_.contains(path + "/")) {
    Redirect(w, r, PathEscape(path + "/") + query, 301);
    return;
  }
  if (path != r.Path) {
    Redirect(w, r, PathEscape(path) + query, 301);
    return;
  }
  const std::string pattern = Match(path);
  if (pattern.empty()) {
    Error(w, "404 page not found", 404);
    return;
  }
  routes_.find(pattern)->second(w, r);
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    if (prefix.empty() || !r.Path.starts_with(prefix)) {
      Error(w, "404 page not found", 404);
      return;
    }
    Request stripped = r;
    stripped.Path = r.Path.substr(prefix.size());
    next(w, stripped);
  };
}

}  // namespace gripton_remote_control::controllers::http
