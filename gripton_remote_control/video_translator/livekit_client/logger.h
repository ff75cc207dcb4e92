// The room client's one logger: levelled key-value lines written through the
// process-wide standard text log at verbosity 0, so verbosity-1 lines are
// never written. Values are plain texts; secrets never go in.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace gripton_remote_control::video_translator::livekit_client {

using LogValues = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class Logger {
 public:
  void Info(std::string_view msg, LogValues values = {}) const;
  void Error(const platform::Error& err, std::string_view msg, LogValues values = {}) const;
  // Lines above the logger's verbosity (0) are dropped.
  void V(int level, std::string_view msg, LogValues values = {}) const;
};

const Logger& logger();

// The line Info/Error would write, without the date prefix (for tests).
std::string FormatLogLine(const platform::Error* err, std::string_view msg, LogValues values);

}  // namespace gripton_remote_control::video_translator::livekit_client
