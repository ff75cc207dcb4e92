/*
 * Each settings update first stores its data, returns at once if that fails, and only then builds
 * a feedback event and queues it. Device and user updates write through a reader opened for that
 * call, while the gamepad update goes through the app context. The event of the first two holds
 * both device and user values, so each takes the half it was not given from the context. The
 * Python functions use none of this state and only translate between the request body, the runner
 * and the returned error.
 */
#include "gripton_remote_control/remote_control/settings_updates.h"

#include "gripton_remote_control/app_context/config_reader.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/program_handler/python/types.h"
#include "lmf_lib/helpers/json/json.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::remote_control {
namespace {

using lmf_lib::log::Errorf;
using platform::Error;
namespace log = gripton_remote_control::logger;

std::expected<app_context::ConfigReader, Error> OpenSettingsFile(app_context::AppContext& config) {
  // As the settings file was found at start-up; the lookup's own failure
  // shows as the reader's.
  const auto [base, ignored] = config.env().ExecutablePath("conf/conf.ini");
  return app_context::ConfigReader::NewReader(base + "/conf", "conf.ini", config);
}

// Logs `text` with the cause and returns it as the failure.
Error Fail(std::string_view text, const Error& cause) {
  log::Error().Err(cause).Msg(text);
  // The %w keeps the cause attached, so a caller can still unwrap it.
  return Errorf("%s: %w", text, cause);
}

}  // namespace

Error SettingsUpdates::UpdateGTDeviceConfig(const ct::GTDeviceConfig& device) {
  auto reader = OpenSettingsFile(config_);
  if (!reader) return Fail("Не удалось сформировать ConfigReader при обновлении настроек гриптона", reader.error());
  if (auto err = reader->UpdateGTDeviceConfig(device)) return Fail("Не удалось обновить GTDeviceConfig", err);

  const ct::UserSettings user = config_.GetUserSettings();
  ct::FullSettings full;
  full.GuiTheme = user.GuiTheme;
  full.GuiType = user.GuiType;
  full.ServoDriveConstaint = user.ServoDriveConstaint;
  full.SoundEffect = user.SoundEffect;
  full.ServodriveCount = device.ServodriveCount;
  full.ServoModel = device.ServodriveModel;
  full.ProgramExecuteTimeout = 0;  // not part of this update
  rcm_types::Feedback event;
  event.Event = std::string(EventGTDeviceConfigUpdate);
  event.TypeMessage = std::string(rcm_types::type_message::Device);
  event.UserSettings = full;
  send(std::move(event));
  return nullptr;
}

Error SettingsUpdates::UpdateUserSettings(const ct::UserSettings& settings) {
  auto reader = OpenSettingsFile(config_);
  if (!reader) {
    return Fail("Не удалось сформировать ConfigReader при обновлении пользовательских настроек", reader.error());
  }
  // The writer may alter values, for example "  GamePad " becomes "gamepad", so the event is
  // filled from what it returns and not from the argument.
  auto [normalised, err] = reader->UpdateUserSettings(settings);
  if (err) return Fail("Не удалось обновить  UserSettings", err);

  const ct::GTDeviceConfig device = config_.GetDeviceConfig();
  ct::FullSettings full;
  full.GuiTheme = normalised.GuiTheme;
  full.GuiType = normalised.GuiType;
  full.ServoDriveConstaint = normalised.ServoDriveConstaint;
  full.SoundEffect = normalised.SoundEffect;
  full.ProgramExecuteTimeout = normalised.ProgramExecuteTimeout;
  full.ServodriveCount = device.ServodriveCount;
  full.ServoModel = device.ServodriveModel;
  rcm_types::Feedback event;
  event.Event = std::string(EventSettingUpdate);
  event.TypeMessage = std::string(rcm_types::type_message::Device);
  event.UserSettings = full;

  // The link may be left unset, and calling an empty std::function would throw. The call comes
  // before the send, so the programming mode has been given the new time-out by the time clients
  // hear of the change.
  if (links_.UpdateProgrammingTimeout) {
    // The value is read back from the context after the store and passed as decimal text, so 90
    // becomes "90".
    const std::string timeout = std::to_string(config_.GetUserSettings().ProgramExecuteTimeout);
    if (auto uerr = links_.UpdateProgrammingTimeout(timeout)) {
      // The settings are stored; the event still goes out.
      log::Error().Err(uerr).Msg(
          "Не удалось изменить контекст программирования при обновлении пользовательских настроек");
    }
  }
  send(std::move(event));
  return nullptr;
}

Error SettingsUpdates::UpdateGamepadSettings(const ct::GamePadConfig& gamepad) {
  // A failure returns before the reboot signal, so the gamepad watcher is not disturbed for
  // settings that were not stored.
  if (auto err = config_.SetGamePadConfig(gamepad)) {
    return Fail("Не удалось обновить контекст и конфигурацию GamePadConfig", err);
  }
  rcm_types::ServiceMessage reboot;
  reboot.Body.Signal = std::string(rcm_types::signal::REBOOT_GAMEPAD);
  links_.GamepadServiceMessage.Send(std::move(reboot), links_.Ctx);
  rcm_types::Feedback event;
  event.Event = std::string(EventGamepadChangeAlias);
  event.TypeMessage = std::string(rcm_types::type_message::Device);
  // Read back from the context rather than copied from the argument, so clients get the
  // configuration now held there.
  event.GamepadConfig = config_.GetGamePadConfig();
  send(std::move(event));
  return nullptr;
}

// Waits until the event is handed over or the context ends. The outcome is not passed on, so an
// update whose settings are stored reports success even when shutdown cuts the wait short.
void SettingsUpdates::send(rcm_types::Feedback event) { links_.SystemEvents.Send(std::move(event), links_.Ctx); }

std::expected<program_handler::ProgramResultMessageFromDevice, Error> HandleProgramPython(
    const platform::Context& ctx, program_handler::python::NativePython& runner, std::string_view body) {
  auto program = lmf_lib::helpers::json::Unmarshal<program_handler::python::Program>(body);
  if (!program) {
    return std::unexpected(
        Errorf("ошибка парсинга программы на python, полученной от удаленного сервиса: %w", program.error()));
  }
  program_handler::ProgramMessageToDevice message;
  message.ProgramId = program->Id;
  message.Python.Code = program->Code;
  message.Language = std::string(program_handler::LanguagePython);
  auto result = runner.HandleProgram(ctx, message);
  if (!result) return std::unexpected(result.error());
  // Set here whatever the runner left in the field.
  result->Language = std::string(program_handler::LanguagePython);
  return result;
}

Error StopPythonProgram(program_handler::python::NativePython& runner) {
  if (auto err = runner.StopPython()) return Errorf("при выполнении остановки Python-программы: %w", err);
  return nullptr;
}

}  // namespace gripton_remote_control::remote_control
