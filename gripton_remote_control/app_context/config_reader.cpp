/*
 * Loads the INI configuration, checks it, and writes changed sections back while keeping the
 * running context in step. A reader holds one parsed document, which the read methods use as it
 * stands. Each update method takes the process-wide file mutex, re-reads the file, changes its own
 * keys, saves, and only then passes the new values to the context. That order keeps keys written
 * through another reader, and a failed save leaves the context unchanged. Errors are logged where
 * they occur and returned to the caller.
 */
#include "gripton_remote_control/app_context/config_reader.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/app_context/ini/values.h"
#include "lmf_lib/helpers/json/json.h"

namespace gripton_remote_control::app_context {

namespace ct = context_types;
using lmf_lib::log::Errorf;
using platform::Error;

// One mutex for the whole process, created on first use, because several readers may work on the
// same file and a mutex per reader would not keep them apart. It is recursive, so a thread that
// already holds it may enter an update method without deadlocking.
std::recursive_mutex& ConfigFileMutex() {
  static std::recursive_mutex mu;
  return mu;
}

namespace {

// Changes only the bytes A to Z and does not depend on the locale, so the bytes of UTF-8 Cyrillic
// text pass through untouched.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the argument and must not outlive it. For "  Gamepad\n" the first kept
// index is 2 and the last is 8, giving 7 characters; text made only of white space gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The alias file as far as it decodes: device entries that are not objects,
// and numbers that are not integers, are left out.
std::map<ct::GamepadDeviceName, ct::GamepadButtonAliases> DecodeAliases(std::string_view text) {
  using lmf_lib::helpers::json::Json;
  std::map<ct::GamepadDeviceName, ct::GamepadButtonAliases> out;
  auto parsed = lmf_lib::helpers::json::Parse(text);
  // Broken JSON or a top level that is not an object gives an empty map, which the caller treats
  // as "no aliases" and not as a failure.
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [name, value] : parsed->items()) {
    if (value.is_null()) {
      // A null entry still counts as a device: the lookup inserts it with empty button and axis
      // tables.
      out[name];
      continue;
    }
    if (!value.is_object()) continue;
    ct::GamepadButtonAliases aliases;
    // Fills one of the two tables. A missing table, or one that is not an object, leaves `into`
    // empty without dropping the device or its other table.
    auto table = [&](std::string_view key, std::map<ct::GamepadButtonAlias, int64_t>& into) {
      const Json* t = lmf_lib::helpers::json::Find(value, key);
      if (t == nullptr || !t->is_object()) return;
      for (const auto& [alias, number] : t->items()) {
        // Whole numbers that fit; anything else is left out rather than wrapped.
        if (number.is_number_unsigned()) {
          // The unsigned case is tested first because its upper half does not fit int64_t:
          // 9223372036854775807 is kept, 9223372036854775808 is dropped.
          if (number.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) into[alias] = number.get<int64_t>();
        } else if (number.is_number_integer()) {
          into[alias] = number.get<int64_t>();
        }
      }
    };
    table("Buttons", aliases.Buttons);
    table("Axes", aliases.Axes);
    out[name] = std::move(aliases);
  }
  return out;
}

// The error number comes in as an argument so that it is read before the path and message strings
// are built, since those steps may overwrite errno.
Error OpenError(const std::filesystem::path& p, int err) {
  return Error::New("open " + p.string() + ": " + std::strerror(err));
}

}  // namespace

// Fails if the file cannot be loaded, so an existing reader always starts with a parsed document.
// The context is used again by later updates and must outlive the reader.
std::expected<ConfigReader, Error> ConfigReader::NewReader(std::string_view directory, std::string_view fileName,
                                                           AppContext& ctx) {
  Log(LogLevel::Info, "Формируем новый ConfigReader по переданному пути к файлу конфигурации и его имени", {},
      {{"config_path", std::string(directory)}, {"config_filename", std::string(fileName)}});
  std::string confPath = (std::filesystem::path(directory) / fileName).string();
  auto doc = ini::Document::Load(confPath);
  if (!doc) {
    Log(LogLevel::Error, "Ошибка получения конфигурационного файла conf.ini", doc.error(),
        {{"config_path", std::string(directory)}, {"config_filename", std::string(fileName)}});
    return std::unexpected(Errorf("ошибка получения конфигурационного файла по пути %s: %v", directory, doc.error()));
  }
  // The full path is kept with the document because reload and every save need it.
  return ConfigReader(std::move(*doc), std::move(confPath), ctx);
}

// Replaces the document only after a successful load; on failure the previous one stays in place.
// Updates call this under the file mutex, since saving an older document would undo what another
// reader has written meanwhile.
Error ConfigReader::reload() {
  auto doc = ini::Document::Load(confPath_);
  if (!doc) return doc.error();
  file_ = std::move(*doc);
  return {};
}

void ConfigReader::warnUnread(std::string_view section, const std::vector<ini::UnreadKey>& unread) {
  // The setting keeps its previous (on a first load: zero) value, which may
  // drive a servo to 0° or refuse every step: the reason must be findable.
  for (const auto& u : unread) {
    Log(LogLevel::Warn, "Значение настройки не прочитано, оставлено прежнее значение", {},
        {{"section", std::string(section)}, {"key", std::string(u.key)}, {"value", u.value}});
  }
}

// The general field mapping runs first, then the two settings with their own text rules are set by
// hand over its result. On an error `s` is already partly filled, so the caller should not use it
// as a complete record.
Error ConfigReader::parseProgramExecuteSettings(std::string_view name, ct::ProgramExecuteSettings& s) const {
  warnUnread(name, ini::MapSection<ct::ProgramExecuteSettings>(file_, name, s, FieldsOf(&s)));
  // Which programs are logged; the words are compared exactly.
  std::string logging = file_.Get(name, "IsLoggingProgram").value_or("");
  // "all" is taken as written and an empty or missing value becomes "none", but "All" is an error
  // because case matters here.
  if (logging == "all" || logging == "python" || logging == "blockly") {
    s.IsLoggingProgram.value = logging;
  } else if (logging == "none" || logging.empty()) {
    s.IsLoggingProgram.value = "none";
  } else {
    return Errorf("не найдено значение IsLoggingProgram при парсинге настроект интепретатора программ: %s", logging);
  }
  // The file gives seconds, fractions allowed; the key is required.
  auto timeout = ini::ParseDurationText(file_.Get(name, "ExecuteTimeout").value_or("") + "s");
  if (!timeout) {
    return Errorf("не удалось конвертировать ExecuteTimeout при парсинге настроект интепретатора программ: %v",
                  timeout.error());
  }
  s.ExecuteTimeout = *timeout;
  return {};
}

// Collects the names of all wrong fields instead of stopping at the first, and an empty result
// means the settings passed. With logging "none" and a timeout of 0 the result is just
// "ExecuteTimeout", since the path is not examined when logging is off.
std::vector<std::string> CheckProgramExecuteSettings(const ct::ProgramExecuteSettings& s) {
  std::vector<std::string> wrong;
  const std::string logging = AsciiLower(s.IsLoggingProgram.value);
  if (logging != "python" && logging != "blockly" && logging != "none" && logging != "all") {
    wrong.emplace_back("IsLoggingProgram");
  }
  if (s.ExecuteTimeout.count() <= 0) wrong.emplace_back("ExecuteTimeout");
  if (s.IsLoggingProgram.value != "none") {
    struct stat st {};
    // Only a path that does not exist counts; other failures of the test do not.
    if (::stat(s.LoggingProgramPath.c_str(), &st) != 0 && errno == ENOENT) wrong.emplace_back("LoggingProgramPath");
  }
  return wrong;
}

// Reads from the document already in memory, without reloading or locking. The main section comes
// first, then its nine parts, and the first that fails ends the read, so a caller gets a complete
// record or an error.
std::expected<ct::VexoConfig, Error> ConfigReader::ReadVexoConfig() const {
  ct::GTDeviceConfig c;
  if (auto e = ParseSection("GTDeviceConfig", c)) {
    Log(LogLevel::Error, "Ошибка получения конфигурации [GTDeviceConfig]", e);
    return std::unexpected(Errorf("ошибка получения конфигурации [GTDeviceConfig]: %v", e));
  }
  // The returned texts of the last four parts carry a second closing bracket.
  auto part = [&](std::string_view sub, auto& record, bool doubleBracket) -> Error {
    std::string section = "GTDeviceConfig." + std::string(sub);
    if (auto e = ParseSection(section, record)) {
      Log(LogLevel::Error, "Ошибка получения конфигурации [" + section + "]", e);
      return Errorf(doubleBracket ? "ошибка получения конфигурации [%s]]: %v" : "ошибка получения конфигурации [%s]: %v",
                    section, e);
    }
    return {};
  };
  if (auto e = part("PWM", c.PWM, false)) return std::unexpected(e);
  if (auto e = part("ArrowA", c.ArrowA, false)) return std::unexpected(e);
  if (auto e = part("ArrowB", c.ArrowB, false)) return std::unexpected(e);
  if (auto e = part("BaseSD", c.BaseSD, false)) return std::unexpected(e);
  if (auto e = part("Claw", c.Claw, false)) return std::unexpected(e);
  if (auto e = part("ClawRotate", c.ClawRotate, true)) return std::unexpected(e);
  if (auto e = part("ClawUpDown", c.ClawUpDown, true)) return std::unexpected(e);
  if (auto e = part("Led", c.Led, true)) return std::unexpected(e);
  if (auto e = part("Sensor", c.Sensor, true)) return std::unexpected(e);
  ct::VexoConfig v;
  // The configuration read here always holds exactly one device, the one UpdateVexoConfig later
  // takes from the front of the list.
  v.Griptons.push_back(std::move(c));
  return v;
}

// The record is returned even with an error, filled as far as the method got. If the alias file
// cannot be opened, for example, the selection from the INI file and the list of known devices are
// still usable.
std::pair<ct::GamePadConfig, Error> ConfigReader::GetGamepadAliases() const {
  ct::GamePadConfig g;
  if (auto e = ParseSection("GamePadConfig", g)) {
    Log(LogLevel::Error, "Ошибка получения конфигурации геймпада", e);
    return {g, Errorf("ошибка получения конфигурации геймпада: %v", e)};
  }
  g.DeviceNamesList = ct::KnownGamepadDeviceNameList();
  auto [exeDir, dirErr] = ctx_->env().ExecutablePath("");
  if (dirErr) {
    const char* msg =
        "ошибка получения пути до директории с конфигом относительно директории, где запущен исполняемый файл";
    Log(LogLevel::Error,
        "Ошибка получения пути до директории с конфигом относительно директории, где запущен исполняемый файл",
        dirErr);
    return {g, Errorf(std::string(msg) + ": %s", dirErr)};
  }
  const std::filesystem::path path = std::filesystem::path(exeDir) / "conf" / "gamepad_aliases.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    auto e = OpenError(path, errno);
    Log(LogLevel::Error, "Ошибка открытия JSON файла при получении конфигурации геймпада", e);
    return {g, Errorf("ошибка открытия JSON файла при получении конфигурации геймпада: %v", e)};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    auto e = Error::New("read " + path.string() + ": input error");
    Log(LogLevel::Error, "Ошибка чтения JSON файла при получении конфигурации геймпада", e);
    return {g, Errorf("ошибка чтения JSON файла при получении конфигурации геймпада: %v", e)};
  }
  // Content that does not decode is not an error: what decoded is kept.
  g.Aliases = DecodeAliases(ss.str());
  // Copies the tables of the selected device so that users need no lookup of their own. A selected
  // device without an entry gets empty tables, which is not an error.
  auto it = g.Aliases.find(g.SelectedDeviceName);
  g.SelectedAlias = it != g.Aliases.end() ? it->second : ct::GamepadButtonAliases{};
  return {g, {}};
}

// All checks run before the lock is taken or the file touched, so refused settings change nothing.
// The settings are returned in every case, with GuiType already normalised once its check is
// reached.
std::pair<ct::UserSettings, Error> ConfigReader::UpdateUserSettings(ct::UserSettings s) {
  // Six hex digits in either case and nothing else: "A1B2C3" passes, while "#a1b2c3" and "a1b2c"
  // are refused. The pattern is compiled once and shared by all calls.
  static const RE2 kTheme("(?i)^[a-f0-9]{6}$");
  const std::string kSection = "UserSettings";
  if (!RE2::PartialMatch(s.GuiTheme, kTheme)) {
    // The pattern is fixed and valid: the matcher's error is always none.
    const Error matcherErr;
    Log(LogLevel::Error, "Ошибка валидации значения 'GuiTheme' при обновлении секции настроек пользователя", matcherErr,
        {{"section", kSection}});
    return {s, Errorf("ошибка валидации значения 'GuiTheme' при обновлении секции настроек пользователя: %v",
                      matcherErr)};
  }
  // " Gamepad " becomes "gamepad" here, and that form is what gets saved, handed to the context
  // and returned.
  s.GuiType = AsciiLower(TrimSpace(s.GuiType));
  if (s.GuiType != "gamepad" && s.GuiType != "default") {
    Log(LogLevel::Error, "Ошибка валидации значения 'GuiType' при обновлении секции настроек пользователя", {},
        {{"section", kSection}, {"gui_type", s.GuiType}});
    return {s, Errorf("ошибка валидации значения 'GuiType' при обновлении секции настроек пользователя: %s",
                      s.GuiType)};
  }
  if (s.ProgramExecuteTimeout <= 0) {
    Log(LogLevel::Error, "Ошибка валидации значения ProgramExecuteTimeout при обновлении секции настроек пользователя",
        {}, {{"section", kSection}, {"program_execute_timeout", std::to_string(s.ProgramExecuteTimeout)}});
    return {s, Errorf("оштбка валидации значения programExecuteTimeout при обновлении секции настроек пользователя: %v",
                      s.ProgramExecuteTimeout)};
  }

  // Held from the reload to the context update. Releasing it earlier would let another writer come
  // in between, and the file and the context could end with different last values.
  std::lock_guard lock(ConfigFileMutex());
  if (auto e = reload()) {
    Log(LogLevel::Error, "Ошибка сохранения файла конфигурации при обновлении секции настроек пользователя", e,
        {{"section", kSection}});
    return {s, Errorf("ошибка сохранения файла конфигурации при обновлении секции настроек пользователя: %v", e)};
  }
  // A missing section is an error here, whereas UpdateVexoConfig adds the sections it needs.
  if (file_.FindSection(kSection) == nullptr) {
    auto cause = Error::New("section \"" + kSection + "\" does not exist");
    Log(LogLevel::Error, "Ошибка обращения к секции [UserSettings] при обновлении секции настроек пользователя", cause,
        {{"section", kSection}});
    return {s, Errorf("ошибка обращения к секции [UserSettings] при обновлении секции настроек пользователя: %v",
                      cause)};
  }
  ini::ReflectSection<ct::UserSettings>(file_, kSection, s, FieldsOf(&s));
  if (auto e = file_.Save(confPath_)) {
    Log(LogLevel::Error, "Ошибка сохранения файла конфигурации при обновлении секции настроек пользователя", e,
        {{"section", kSection}});
    return {s, Errorf("ошибка сохранения файла конфигурации при обновлении секции настроек пользователя: %v", e)};
  }
  // Reached only after a successful save, so the context does not show settings that a restart
  // would lose.
  ctx_->setUserSettings(s);
  return {s, {}};
}

// Only the first device in the list is written and passed on; further entries are ignored. An
// empty list is refused before the lock, because front() on it would be undefined.
Error ConfigReader::UpdateVexoConfig(const ct::VexoConfig& config) {
  if (config.Griptons.empty()) return Error::New("ошибка обновления конфигурации гриптона: конфигурация пуста");
  const ct::GTDeviceConfig& c = config.Griptons.front();
  std::lock_guard lock(ConfigFileMutex());
  if (auto e = reload()) {
    Log(LogLevel::Error, "Ошибка сохранения файла конфигурации при обновлении конфигурации гриптона", e);
    return Errorf("ошибка сохранения файла конфигурации при обновлении конфигурации гриптона: %v", e);
  }
  static constexpr std::string_view kParts[] = {"PWM",   "ArrowA",     "ArrowB",     "BaseSD", "Claw",
                                                "ClawRotate", "ClawUpDown", "Led", "Sensor"};
  // Adds whatever sections are absent before any key is written, so a file without, say,
  // "GTDeviceConfig.Led" gains it instead of making the update fail.
  file_.GetOrAddSection("GTDeviceConfig");
  for (auto p : kParts) file_.GetOrAddSection("GTDeviceConfig." + std::string(p));

  file_.Set("GTDeviceConfig", "Name", c.Name);
  file_.Set("GTDeviceConfig", "ServodriveCount", std::to_string(c.ServodriveCount));
  // The generic lambda sees each record as a const reference, so the reference and const are
  // stripped to name the plain record type that ReflectSection is given.
  auto write = [&](std::string_view part, const auto& record) {
    using R = std::remove_cvref_t<decltype(record)>;
    ini::ReflectSection<R>(file_, "GTDeviceConfig." + std::string(part), record, FieldsOf(&record));
  };
  write("PWM", c.PWM);
  write("ArrowA", c.ArrowA);
  write("ArrowB", c.ArrowB);
  write("BaseSD", c.BaseSD);
  write("Claw", c.Claw);
  write("ClawRotate", c.ClawRotate);
  write("ClawUpDown", c.ClawUpDown);
  write("Led", c.Led);
  write("Sensor", c.Sensor);

  if (auto e = file_.Save(confPath_)) {
    Log(LogLevel::Error, "Ошибка сохранения файла конфигурации при обновлении конфигурации гриптона", e);
    return Errorf("ошибка сохранения файла конфигурации при обновлении конфигурации гриптона: %v", e);
  }
  ctx_->setDeviceConfig(c);
  return {};
}

// Takes just the count and the model from the argument. Its other fields, including Name, are
// ignored, so a caller may pass a record with the rest left at defaults; the name written to the
// file is fixed.
Error ConfigReader::UpdateGTDeviceConfig(const ct::GTDeviceConfig& config) {
  std::lock_guard lock(ConfigFileMutex());
  if (auto e = reload()) {
    Log(LogLevel::Error, "Ошибка сохранения файла конфигурации при обновлении количества степеней свободы", e);
    return Errorf("ошибка сохранения файла конфигурации при обновлении количества степеней свободы: %v", e);
  }
  file_.Set("GTDeviceConfig", "Name", "lmf_gripton");
  file_.Set("GTDeviceConfig", "ServodriveCount", std::to_string(config.ServodriveCount));
  file_.Set("GTDeviceConfig", "ServodriveModel", config.ServodriveModel);
  if (auto e = file_.Save(confPath_)) {
    Log(LogLevel::Error, "Ошибка сохранения файла конфигурации при обновлении количества степеней свободы", e);
    return Errorf("ошибка сохранения файла конфигурации при обновлении количества степеней свободы: %v", e);
  }
  // Only the count and the model: the servo, LED and sensor records stay.
  ctx_->setServodriveCountAndModel(config.ServodriveCount, config.ServodriveModel);
  return {};
}

// Saves which gamepad is selected, not the alias tables: three keys are written, and Aliases or
// DeviceNamesList supplied by the caller reach neither the file nor the context.
Error ConfigReader::SetGamepadAliases(ct::GamePadConfig g) {
  std::lock_guard lock(ConfigFileMutex());
  {
    auto current = ctx_->GetGamePadConfig();
    g.Aliases = std::move(current.Aliases);
    g.DeviceNamesList = std::move(current.DeviceNamesList);
  }
  if (!ct::IsKnownGamepadDeviceName(g.SelectedDeviceName)) g.SelectedDeviceName = g.Default;
  if (!ct::IsKnownGamepadDeviceName(g.Default)) g.Default = std::string(ct::DefaultGamepadDeviceName);

  // The reload comes before the section lookup so that the test below judges the file as it is
  // now, not as it was when this reader was created.
  if (auto e = reload()) {
    Log(LogLevel::Error, "Ошибка сохранения файла конфигурации при обновлении конфигурации геймпада", e);
    return Errorf("ошибка сохранения файла конфигурации при обновлении конфигурации геймпада: %v", e);
  }
  const std::string kSection = "GamePadConfig";
  if (file_.FindSection(kSection) == nullptr) {
    auto cause = Error::New("section \"" + kSection + "\" does not exist");
    Log(LogLevel::Error, "Ошибка парсинга секции GamePadConfig при обновлении конфигурации геймпада", cause);
    return Errorf("ошибка парсинга секции GamePadConfig при обновлении конфигурации геймпада: %v", cause);
  }
  file_.Set(kSection, "Autodetect", g.Autodetect ? "true" : "false");
  file_.Set(kSection, "SelectedDeviceName", g.SelectedDeviceName);
  file_.Set(kSection, "Default", g.Default);
  if (auto e = file_.Save(confPath_)) {
    Log(LogLevel::Error, "Ошибка сохранения файла конфигурации при обновлении конфигурации геймпада", e);
    return Errorf("ошибка сохранения файла конфигурации при обновлении конфигурации геймпада: %v", e);
  }
  // Passes on the three saved values, after any replacement of unknown device names, so the
  // context receives the same names that went into the file.
  ctx_->setGamePadSelection(g.Autodetect, g.SelectedDeviceName, g.Default);
  return {};
}

}  // namespace gripton_remote_control::app_context
