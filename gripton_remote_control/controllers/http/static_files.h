// The web interface's static files.
#pragma once

#include <string>

#include "gripton_remote_control/controllers/http/http.h"

namespace gripton_remote_control::controllers::http {

// Serves the files under `root` by the request's path: a directory with its
// "index.html", else a listing of its entries; a missing file 404. Nothing
// outside `root` is ever served, through ".." or through a link.
Handler FileServer(std::string root);

}  // namespace gripton_remote_control::controllers::http
