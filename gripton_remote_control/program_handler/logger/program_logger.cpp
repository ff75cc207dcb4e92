/*
 * Turns a program or its result into one text file in the log directory, reporting failures as
 * error values. Both log calls choose an extension and a text and hand them to write, which builds
 * the path and then stores the text. The identifier reaches the path only through
 * SafeFileNamePart, while error texts carry it unchanged. The object holds nothing but the
 * directory, so each call opens and closes its own file.
 */
#include "gripton_remote_control/program_handler/logger/program_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lmf_lib/helpers/json/json.h"
#include "lmf_lib/helpers/monitoring/monitoring.h"
#include "lmf_lib/helpers/os_error.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::program_handler::logger {
namespace {

using lmf_lib::log::Errorf;
using lmf_lib::helpers::PathError;
using platform::Error;

// Counted in bytes, not letters. The longest name is 128 + 1 for the dash + 17 for the time + 7
// for ".result" = 153 bytes, within the usual 255-byte limit of a file name.
constexpr std::size_t kMaxIdBytes = 128;

std::string NowText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%d-%H%M%S}", tm);
}

}  // namespace

std::string SafeFileNamePart(std::string_view id) {
  std::string s(id.substr(0, std::min(id.size(), kMaxIdBytes)));
  // Do not leave half of a UTF-8 sequence at the cut.
  if (id.size() > kMaxIdBytes) {
    std::size_t end = s.size();
    // Steps back over continuation bytes (10xxxxxx) so that s[lead - 1] is the byte that starts
    // the last character. With 127 "a" and a two-byte letter, the cut leaves its first byte at
    // index 127: 127 + 2 > 128, so the text shrinks to 127 bytes.
    std::size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const auto c = static_cast<unsigned char>(s[lead - 1]);
      const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (lead - 1 + len > end) s.resize(lead - 1);
    }
  }
  for (char& c : s) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  // Runs after the separators are replaced, so "../x" goes through ".._x" to "_._x"; later dots
  // are harmless in a single name.
  if (!s.empty() && s[0] == '.') s[0] = '_';
  return s;
}

std::unique_ptr<programLogger> New(std::string dirPath) { return std::make_unique<programmLogger>(std::move(dirPath)); }

std::pair<std::string, Error> programmLogger::makeLogFilepath(std::string_view programId) const {
  const std::filesystem::path name = SafeFileNamePart(programId) + "-" + NowText();
  std::error_code ec;
  // The error_code overload reports an unreadable working directory as a value instead of
  // throwing.
  const std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(logRoot_) / name, ec);
  if (ec) return {"", Error::New(ec.message())};
  return {abs.lexically_normal().string(), nullptr};
}

Error programmLogger::writeToLogFile(const std::string& path, std::string_view text) {
  // O_CREAT makes the file but not its directory, so a missing directory fails here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("запись лога программы в %s: %v", path, PathError("open", path, errno));
  Error err;
  while (!text.empty()) {
    // A write may take only part of the text, so the loop goes on with the rest; an interrupted
    // call is repeated. Other errors leave the loop rather than return, so the descriptor is still
    // closed.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Errorf("запись лога программы в %s: %v", path, PathError("write", path, errno));
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed close is only reported to monitoring; the caller gets the outcome of the writes.
  if (::close(fd) != 0) {
    lmf_lib::helpers::monitoring::Error(
        platform::GoSprintf("ошибка логирования %s: %v", path, PathError("close", path, errno)));
  }
  return err;
}

Error programmLogger::write(const std::string& programId, std::string_view extension, std::string_view text) const {
  auto [base, err] = makeLogFilepath(programId);
  if (err) return Errorf("запись программы %s в лог: %v", programId, err);
  const std::string path = base + "." + std::string(extension);
  if (auto werr = writeToLogFile(path, text)) return Errorf("запись программы %s в лог: %w", programId, werr);
  return nullptr;
}

// The language must match exactly; every other value logs the Python code, even when that is
// empty.
Error programmLogger::LogProgramm(const ProgramMessageToDevice& program) {
  if (program.Language == LanguageBlockly) return write(program.ProgramId, "qxsdk", program.Blockly.XmlWorkspace);
  return write(program.ProgramId, "py", program.Python.Code);
}

Error programmLogger::LogResult(const ProgramResultMessageFromDevice& result) {
  auto text = lmf_lib::helpers::json::Marshal(result);
  if (!text) return Errorf("логирование результатов выполнения программы %s: %v", result.ProgramId, text.error());
  return write(result.ProgramId, "result", *text);
}

}  // namespace gripton_remote_control::program_handler::logger
