// The process's default plain-text log: where library code that has no logger
// of its own (the HTTP server, the socket.io engine, ...) writes its
// diagnostics. Lines go to standard error, prefixed with the local date and
// time ("2006/01/02 15:04:05 "), until the process switches the log off;
// from then on, for the rest of the process, whatever is written is dropped.
#pragma once

#include <string_view>

#include "platform/gofmt.h"

namespace platform {

// Writes one line (a line break is added unless `text` ends with one).
void StdLogPrint(std::string_view text);

template <class... A>
void StdLogPrintf(std::string_view format, const A&... args) {
  StdLogPrint(GoSprintf(format, args...));
}

// Switches the log off for good.
void StdLogDiscard();
bool StdLogDiscarded();

}  // namespace platform
