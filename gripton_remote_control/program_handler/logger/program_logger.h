// The program log: a file of each cloud program and one of its result, in
// the configured log directory, named by the program identifier and the time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "gripton_remote_control/program_handler/types/program_types.h"
#include "platform/error.h"

namespace gripton_remote_control::program_handler::logger {

// The identifier as it may stand in a file name: "/", "\" and NUL become
// "_", a leading "." becomes "_" and the text is cut to at most 128 bytes
// (at a character boundary), so the file stays directly in its directory.
std::string SafeFileNamePart(std::string_view id);

class programmLogger : public programLogger {
 public:
  // `dirPath`: the log directory; a relative one is taken relative to the
  // working directory when a file is written.
  explicit programmLogger(std::string dirPath) : logRoot_(std::move(dirPath)) {}

  platform::Error LogProgramm(const ProgramMessageToDevice& program) override;
  platform::Error LogResult(const ProgramResultMessageFromDevice& result) override;

  // <log directory>/<identifier>-<YYYY-MM-DD-hhmmss>, absolute.
  std::pair<std::string, platform::Error> makeLogFilepath(std::string_view programId) const;
  static platform::Error writeToLogFile(const std::string& path, std::string_view text);

 private:
  platform::Error write(const std::string& programId, std::string_view extension, std::string_view text) const;

  std::string logRoot_;
};

std::unique_ptr<programLogger> New(std::string dirPath);

}  // namespace gripton_remote_control::program_handler::logger
