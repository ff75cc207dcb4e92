// The process-wide structured log: one JSON object per line, members in the
// order "level", the event's fields as added, "time" (local, RFC 3339),
// "caller" (file:line where the event is made) and "message" when there is
// one.
//
//   logger::Info().Str("port", port).Msg("Сервер запущен");
//   logger::Error().Err(err).Msg("Не удалось запустить сервер");
//
// Until InitLogger succeeds, lines go to standard error without "caller", at
// every level. An event uses the logger installed when it is made; each line
// goes to each writer in one write, so lines of different threads stay whole.
//
// What outside input can make the log write is bounded: a text value or
// message beyond 8 KiB is cut, saying its length; warnings and errors from
// one statement with one message are written at most 20 times in 10 s, and
// the first line after a pause carries the number left out ("repeated").
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "lmf_lib/helpers/json/json.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::logger {

enum class Level : int8_t { Trace = -1, Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4, Panic = 5 };

// "trace", "debug", "info", "warn", "error", "fatal", "panic"; the number for
// any other value.
std::string LevelName(Level level);

class Logger;

// One log line in the making. Field methods do nothing on an event below the
// logger's level; Msg or Send writes it (at most once).
class Event {
 public:
  Event(Event&&) = default;
  Event& operator=(Event&&) = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // True when the event will be written.
  bool Enabled() const { return logger_ != nullptr; }

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  Event& Float32(std::string_view key, float value);
  Event& Float64(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  // The error's text under "error"; nothing for no error.
  Event& Err(const platform::Error& err);
  // The error's text under `key`; nothing for no error.
  Event& AnErr(std::string_view key, const platform::Error& err);
  // Any JSON value (a record converted with to_json).
  Event& Any(std::string_view key, const lmf_lib::helpers::json::Json& value);

  // Writes the event with "message" (omitted when empty).
  void Msg(std::string_view message);
  // Writes the event without a message.
  void Send();

 private:
  friend Event WithLevel(Level level, std::source_location where);
  Event(std::shared_ptr<const Logger> logger, Level level, std::source_location where);
  void Key(std::string_view key);
  void Finish(std::string_view message);

  std::shared_ptr<const Logger> logger_;  // null: disabled or already written
  std::source_location where_;            // the logging statement, for "caller"
  Level level_ = Level::Info;
  std::string buf_;
};

// An event at `level`; "caller" names the line where the event is made.
Event WithLevel(Level level, std::source_location where = std::source_location::current());

using Where = std::source_location;
inline Event Trace(Where where = Where::current()) { return WithLevel(Level::Trace, where); }
inline Event Debug(Where where = Where::current()) { return WithLevel(Level::Debug, where); }
inline Event Info(Where where = Where::current()) { return WithLevel(Level::Info, where); }
inline Event Warn(Where where = Where::current()) { return WithLevel(Level::Warn, where); }
inline Event Error(Where where = Where::current()) { return WithLevel(Level::Error, where); }
// Fatal and Panic only write their line; they end nothing.
inline Event Fatal(Where where = Where::current()) { return WithLevel(Level::Fatal, where); }
inline Event Panic(Where where = Where::current()) { return WithLevel(Level::Panic, where); }

// Opens the log file <executable dir><pathLog>/<prefixLog>_<MM-DD-YYYY_HH-MM-SS>.log
// (appending, created rw-r--r--), writes its three header lines and installs a
// logger on it as the process-wide logger, writing events from `basicLevel`
// up, in development mode also to standard output. The end of `ctx` closes
// the file; later lines to it are lost. On failure the previous logger stays.
platform::Error InitLogger(platform::Context ctx, int8_t basicLevel, std::string_view pathLog,
                           std::string_view prefixLog, bool isDevelopment);

}  // namespace gripton_remote_control::logger
