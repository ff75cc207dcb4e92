// The route table of the web interface and the HTTP API, in the order of
// registration. "/" answers every path no other route names.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "gripton_remote_control/controllers/http/http.h"
#include "gripton_remote_control/controllers/http/mux.h"

namespace gripton_remote_control::controllers {

struct Route {
  std::string_view Path;
  void (*Handler)(http::ResponseWriter&, http::Request&);
};

std::span<const Route> RouteTable();

// True for a route of the table that changes settings or state, or moves the
// arm, whatever the method: every one but the pages and the reads.
bool ChangesState(std::string_view path);

// The multiplexer with "/public/" serving the files under
// `baseDir` + "/public/" and every route of the table.
http::ServeMux BuildMux(const std::string& baseDir);

}  // namespace gripton_remote_control::controllers
