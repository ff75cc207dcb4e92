#include "gripton_remote_control/app_context/context_types/log_hook.h"

#include <atomic>

#include "gripton_remote_control/logger/logger.h"

namespace gripton_remote_control::app_context {

namespace {

// The program's structured logger: before it opens its file it writes to
// standard error, so lines are never lost.
void LoggerSink(LogLevel level, std::string_view message, const platform::Error& err,
                std::span<const LogField> fields, const std::source_location& where) {
  auto ev = logger::WithLevel(static_cast<logger::Level>(level), where);
  for (const auto& f : fields) ev.Str(f.key, f.value);
  ev.Err(err);
  ev.Msg(message);
}

std::atomic<LogSink> g_sink{&LoggerSink};

}  // namespace

void SetLogSink(LogSink sink) { g_sink.store(sink ? sink : &LoggerSink); }

void Log(LogLevel level, std::string_view message, const platform::Error& err, std::initializer_list<LogField> fields,
         const std::source_location& where) {
  g_sink.load()(level, message, err, std::span<const LogField>(fields.begin(), fields.size()), where);
}

}  // namespace gripton_remote_control::app_context
