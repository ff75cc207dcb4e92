/*
 * Turns a message and its key-value pairs into one line of text and passes it to the platform log.
 * Info and Error share FormatLogLine, and V forwards to Info or drops the line.
 */
#include "gripton_remote_control/video_translator/livekit_client/logger.h"

#include <nlohmann/json.hpp>

#include "platform/std_log.h"

namespace gripton_remote_control::video_translator::livekit_client {

namespace {
// Dumping as a JSON string escapes quotes and newlines, so a value cannot split the line. dump()
// throws on invalid UTF-8.
std::string Quote(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }
}  // namespace

std::string FormatLogLine(const platform::Error* err, std::string_view msg, LogValues values) {
  std::string line = "\"msg\"=" + Quote(msg);
  if (err) line += " \"error\"=" + Quote(err->Message());
  for (const auto& [k, v] : values) line += " " + Quote(k) + "=" + Quote(v);
  return line;
}

void Logger::Info(std::string_view msg, LogValues values) const {
  platform::StdLogPrint("\"level\"=0 " + FormatLogLine(nullptr, msg, values));
}

void Logger::Error(const platform::Error& err, std::string_view msg, LogValues values) const {
  platform::StdLogPrint(FormatLogLine(&err, msg, values));
}

void Logger::V(int level, std::string_view msg, LogValues values) const {
  if (level <= 0) Info(msg, values);
}

const Logger& logger() {
  static const Logger l;
  return l;
}

}  // namespace gripton_remote_control::video_translator::livekit_client
