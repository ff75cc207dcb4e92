#include "gripton_remote_control/app_context/context_types/log_hook.h"

#include <atomic>
#include <cstdio>

namespace gripton_remote_control::app_context {

namespace {

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Fatal: return "fatal";
    case LogLevel::Panic: return "panic";
  }
  return "unknown";
}

void StderrSink(LogLevel level, std::string_view message, const platform::Error& err,
                std::span<const LogField> fields, const std::source_location&) {
  std::string line = LevelName(level);
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.value;
  }
  if (err) line += " error=" + err.Message();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::atomic<LogSink> g_sink{&StderrSink};

}  // namespace

void SetLogSink(LogSink sink) { g_sink.store(sink ? sink : &StderrSink); }

void Log(LogLevel level, std::string_view message, const platform::Error& err, std::initializer_list<LogField> fields,
         const std::source_location& where) {
  g_sink.load()(level, message, err, std::span<const LogField>(fields.begin(), fields.size()), where);
}

}  // namespace gripton_remote_control::app_context
