// The request multiplexer of the route table: a pattern ending in "/" matches
// every path under it, any other pattern its path exactly; the longest match
// wins. A path with dot segments or doubled slashes is redirected (301) to
// its clean form, and a path whose pattern is registered only with a trailing
// slash is redirected to that form.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "gripton_remote_control/controllers/http/http.h"

namespace gripton_remote_control::controllers::http {

// The shortest equivalent of a slash-separated path: "." and ".." segments
// resolved, doubled slashes folded, no trailing slash (except "/"); "" gives
// ".", and a rooted path never climbs above "/".
std::string CleanPathLexical(std::string_view p);
// The path a request is routed by: rooted, cleaned, keeping one trailing
// slash.
std::string CleanPath(std::string_view p);

class ServeMux {
 public:
  // Registers `pattern`; a second registration replaces the first.
  void Handle(std::string pattern, Handler handler);
  // Routes the request (or answers the redirect, or 404).
  void Serve(ResponseWriter& w, Request& r) const;
  // The pattern that would serve `path` (already clean), empty when none.
  std::string Match(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// Serves the request with `prefix` removed from its path, or 404 when the
// path does not begin with it.
Handler StripPrefix(std::string prefix, Handler next);

}  // namespace gripton_remote_control::controllers::http
