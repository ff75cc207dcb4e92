// Plain text loggers for the parts that do not write to the log file (the
// service link's connection errors, the program handler's failures). Each
// line: the prefix, the local date and time ("INFO2024/05/14 09:05:30 "), the
// values separated by blanks, a line break.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/gofmt.h"

namespace lmf_lib::helpers::monitoring {

class TextLogger {
 public:
  TextLogger(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}
  TextLogger(const TextLogger&) = delete;
  TextLogger& operator=(const TextLogger&) = delete;

  // One line with the values in their default text form, blank-separated;
  // written with one write.
  void Println(std::span<const platform::FmtArg> values);

 private:
  const int fd_;
  const std::string prefix_;
  std::mutex mu_;  // keeps lines whole when a write is split
};

// Standard output "INFO", standard error "ERROR", standard output "TRACE".
TextLogger& InfoLogger();
TextLogger& ErrorLogger();
TextLogger& TraceLogger();

template <class... A>
void Info(const A&... values) {
  const platform::FmtArg list[] = {platform::FmtArg(values)..., platform::FmtArg()};
  InfoLogger().Println(std::span<const platform::FmtArg>(list, sizeof...(A)));
}

template <class... A>
void Error(const A&... values) {
  const platform::FmtArg list[] = {platform::FmtArg(values)..., platform::FmtArg()};
  ErrorLogger().Println(std::span<const platform::FmtArg>(list, sizeof...(A)));
}

}  // namespace lmf_lib::helpers::monitoring
