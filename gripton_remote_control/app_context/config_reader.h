// Reading and rewriting the settings file "conf.ini" and reading the gamepad
// alias file. Each operation makes its own reader, so it starts from the
// file's content on disk.
//
// Every rewrite (user settings, device configuration, servo count and model,
// gamepad choice) holds one process-wide lock from reading the file to
// updating the configuration object, rereads the file under it and replaces
// the file atomically: concurrent rewrites never lose each other's keys, and a
// failed save leaves the old file whole and the object unchanged.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/app_context/context_types/log_hook.h"
#include "gripton_remote_control/app_context/ini/document.h"
#include "gripton_remote_control/app_context/ini_fields.h"
#include "lmf_lib/log/errors.h"
#include "platform/error.h"

namespace gripton_remote_control::app_context {

class AppContext;

// The lock every rewrite of the settings file holds (recursive: the object's
// own writers hold it around a reader's rewrite).
std::recursive_mutex& ConfigFileMutex();

class ConfigReader {
 public:
  // Loads `directory`/`fileName`; `ctx` is the configuration object that
  // rewrites update.
  static std::expected<ConfigReader, platform::Error> NewReader(std::string_view directory, std::string_view fileName,
                                                                AppContext& ctx);

  // Fills `record` from the first section named `name`.
  template <IniRecord R>
  platform::Error ParseSection(std::string_view name, R& record) const;

  // The device configuration from [GTDeviceConfig] and its nine sub-sections.
  std::expected<context_types::VexoConfig, platform::Error> ReadVexoConfig() const;

  // [GamePadConfig] with the alias file beside the executable; the record is
  // returned also on failure.
  std::pair<context_types::GamePadConfig, platform::Error> GetGamepadAliases() const;

  // Checks, normalises and writes [UserSettings]; the object's user settings
  // become the result. The normalised record is returned in every case.
  std::pair<context_types::UserSettings, platform::Error> UpdateUserSettings(context_types::UserSettings settings);

  // Rewrites [GTDeviceConfig] and its sub-sections from the one arm of `config`.
  platform::Error UpdateVexoConfig(const context_types::VexoConfig& config);

  // Writes the arm's name ("lmf_gripton"), servo count and servo model; in
  // memory only the count and model change.
  platform::Error UpdateGTDeviceConfig(const context_types::GTDeviceConfig& config);

  // Writes the gamepad choice and selects its aliases in the object.
  platform::Error SetGamepadAliases(context_types::GamePadConfig config);

  const std::string& confPath() const { return confPath_; }
  const ini::Document& file() const { return file_; }

 private:
  ConfigReader(ini::Document file, std::string confPath, AppContext& ctx)
      : file_(std::move(file)), confPath_(std::move(confPath)), ctx_(&ctx) {}

  platform::Error parseProgramExecuteSettings(std::string_view name, context_types::ProgramExecuteSettings& s) const;
  // Logs a warning naming the section, key and value of every key that was
  // not read (its field kept its value).
  static void warnUnread(std::string_view section, const std::vector<ini::UnreadKey>& unread);
  // Rereads the file; called under ConfigFileMutex before a rewrite.
  platform::Error reload();

  ini::Document file_;
  std::string confPath_;
  AppContext* ctx_;
};

// The program-settings check: the names of the wrong fields, in the order
// IsLoggingProgram, ExecuteTimeout, LoggingProgramPath; none when accepted.
std::vector<std::string> CheckProgramExecuteSettings(const context_types::ProgramExecuteSettings& s);

// ---- template implementation ----

template <IniRecord R>
platform::Error ConfigReader::ParseSection(std::string_view name, R& record) const {
  using lmf_lib::log::Errorf;
  if (file_.FindSection(name) == nullptr) {
    auto cause = platform::Error::New("section \"" + std::string(name) + "\" does not exist");
    Log(LogLevel::Error, "Ошибка чтения настроек из файла конфигурации при парсинге секции", cause,
        {{"section_name", std::string(name)}});
    return Errorf("ошибка чтения настроек из файла конфигурации по наименованию секции %s при парсинге секции: %v",
                  name, cause);
  }
  platform::Error err;
  if constexpr (std::is_same_v<R, context_types::ProgramExecuteSettings>) {
    err = parseProgramExecuteSettings(name, record);
  } else {
    if (name == "ProgramExecuteSettings") {
      return platform::Error::New("не удалось конвертировать interface в ProgramExecuteSettings при парсинге секции");
    }
    warnUnread(name, ini::MapSection<R>(file_, name, record, FieldsOf(&record)));
  }
  if (err) {
    Log(LogLevel::Error, "Ошибка конвертации данных секции в структуру при парсинге секции", err,
        {{"section_name", std::string(name)}});
    return Errorf("ошибка конвертации данных секции в структуру %s при парсинге секции: %v", name, err);
  }
  return {};
}

}  // namespace gripton_remote_control::app_context
