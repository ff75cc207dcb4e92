// Operating-system failures as error values, in the texts the system's
// messages quote ("open /x/y.log: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace lmf_lib::helpers {

// The text of an errno value as the messages write it: lower-case first
// letter ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <errno text>".
platform::Error PathError(std::string_view op, std::string_view path, int err);

// "<op>: <errno text>".
platform::Error SyscallError(std::string_view op, int err);

}  // namespace lmf_lib::helpers
