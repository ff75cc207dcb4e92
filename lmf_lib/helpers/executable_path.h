// Where the program's own files are: beside the executable or, failing that,
// in the working directory.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace lmf_lib::helpers {

// The directory that holds `name` (a relative path): the executable's
// directory when <dir>/<name> can be opened for reading, else the working
// directory when it can be opened there. When neither holds it, the working
// directory is returned together with an error. An empty name gives the
// executable's directory.
std::pair<std::string, platform::Error> ExecutablePath(std::string_view name);

}  // namespace lmf_lib::helpers
