// Where the configuration writes its log lines: the program's structured
// logger unless a test installs its own sink.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace gripton_remote_control::app_context {

enum class LogLevel : int8_t { Trace = -1, Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4, Panic = 5 };

struct LogField {
  std::string_view key;
  std::string value;
};

// One log event: level, message, the attached error (may be empty), named
// fields and where in the code it was written (the logger's "caller").
using LogSink = void (*)(LogLevel level, std::string_view message, const platform::Error& err,
                         std::span<const LogField> fields, const std::source_location& where);

// Installs `sink` (nullptr restores the structured logger).
void SetLogSink(LogSink sink);

void Log(LogLevel level, std::string_view message, const platform::Error& err = {},
         std::initializer_list<LogField> fields = {},
         const std::source_location& where = std::source_location::current());

}  // namespace gripton_remote_control::app_context
