// Error construction shared by the main program, its service link and the SDK.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/gofmt.h"

namespace lmf_lib::log {

using platform::Error;

// With a "%" in `format`: the formatted text (Go-style verbs); the first
// error argument matched by %w is wrapped, so it keeps its identity.
// Without one: `format` followed by the arguments as one list, "[a b]".
Error ErrorfV(std::string_view format, std::span<const platform::FmtArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const platform::FmtArg list[] = {platform::FmtArg(args)..., platform::FmtArg()};
  return ErrorfV(format, std::span<const platform::FmtArg>(list, sizeof...(A)));
}

}  // namespace lmf_lib::log
