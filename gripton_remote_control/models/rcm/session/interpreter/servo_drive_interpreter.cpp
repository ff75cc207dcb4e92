#include "gripton_remote_control/models/rcm/session/interpreter/servo_drive_interpreter.h"

#include "gripton_remote_control/logger/logger.h"

#include <system_error>

namespace gripton_remote_control::models::rcm::session::interpreter {
namespace {

namespace cmd = types::servodrive_command;

ServodriveCommand From(const ControlDeviceEvent& e, std::string_view type, const std::string& servoToken,
                       const std::string& sessionToken) {
  ServodriveCommand c;
  c.ServodriveToken = servoToken;
  c.SessionToken = sessionToken;
  c.CommandType = std::string(type);
  c.Direction = e.Direction;
  // The low 8 bits: 300 gives 44, -1 gives 255.
  c.SpeedPercent = static_cast<uint8_t>(static_cast<uint64_t>(e.SpeedPercent) & 0xFF);
  c.IsEmergencyShutdown = false;
  return c;
}

platform::Error Missing(const char* text) {
  auto err = platform::Error::New(text);
  logger::Error().Err(err).Send();
  return err;
}

}  // namespace

std::optional<ServodriveCommand> ServoDriveRules::Next(const ControlDeviceEvent& e, const std::string& servoToken,
                                                       const std::string& sessionToken) {
  const std::string& P = prevEvent_.EventType;
  const std::string& T = e.EventType;
  ControlDeviceEvent next = e;
  ServodriveCommand out = From(e, T, servoToken, sessionToken);
  if (P == cmd::ROTATE && (T == cmd::MIN_STEP || T == cmd::CALIBRATE)) {
    return std::nullopt;
  } else if (P == cmd::ROTATE && T == cmd::STOP) {
    if (command_.CommandType == cmd::BLOCK) {
      // Released one of two held directions: rotate toward the other.
      next.Direction = e.Direction.value == 0 ? 1 : 0;
      out = From(next, cmd::ROTATE, servoToken, sessionToken);
    }
  } else if (P == cmd::ROTATE && T == cmd::ROTATE) {
    if (e.Direction != prevEvent_.Direction) out = From(e, cmd::BLOCK, servoToken, sessionToken);
  } else if (P == cmd::STOP && T == cmd::ROTATE) {
    if (command_.CommandType == cmd::ROTATE && command_.Direction != e.Direction) {
      out = From(e, cmd::BLOCK, servoToken, sessionToken);
    }
  }
  prevEvent_ = std::move(next);
  command_ = out;
  return out;
}

ServodriveCommand ServoDriveRules::Stop(const std::string& servoToken, const std::string& sessionToken) {
  ControlDeviceEvent e = prevEvent_;
  e.EventType = std::string(cmd::STOP);
  command_ = From(e, cmd::STOP, servoToken, sessionToken);
  prevEvent_ = std::move(e);
  return command_;
}

ServoDriveInterpreter::~ServoDriveInterpreter() {
  stop_.Cancel();
  if (task_.joinable()) task_.join();
}

platform::Error ServoDriveInterpreter::ListenControlDeviceEvents(const ControlDeviceEventInterpreterConfig& cfg) {
  if (cfg.Commands.IsNil()) {
    return Missing("слушатель события управления РТУ: канал для отправки команды диспетчеру команд не инициализирован");
  }
  if (cfg.DeviceEvents.IsNil()) {
    return Missing(
        "слушатель события управления РТУ: канал для получения события от обработчика событий не инициализирован");
  }
  if (cfg.Feedback.IsNil()) return Missing("слушатель события управления РТУ: канал обратной связи не инициализирован");
  if (cfg.SessionManager.IsNil()) {
    return Missing("слушатель события управления РТУ: канал для отправления данных об ошибке websocket не иницилизирован");
  }
  if (cfg.ServiceMessage.IsNil()) {
    return Missing("слушатель события управления РТУ: канал для получения сообщений не иницилизирован");
  }
  if (configured_) return platform::Error::New("слушатель события управления РТУ: интерпретатор уже запущен");
  cfg_ = cfg;
  configured_ = true;
  if (cfg.Lazy) return {};
  return Wake();
}

platform::Error ServoDriveInterpreter::Wake() {
  if (!configured_) return platform::Error::New("слушатель события управления РТУ: интерпретатор не запущен");
  return start_.Start([this] { return startTask(); });
}

bool ServoDriveInterpreter::RetireIfIdle(platform::Clock::time_point deadline) {
  if (!start_.RetireIfIdle()) return false;
  // As the task does on "DESTROY": the servo must not go on rotating.
  (void)cfg_.Commands.SendUntil(rules_.Stop(cfg_.ServodriveToken, cfg_.SessionToken), deadline);
  ended_.Cancel();
  return true;
}

platform::Error ServoDriveInterpreter::startTask() {
  try {
    task_ = std::thread([this] {
      run();
      ended_.Cancel();
    });
  } catch (const std::system_error& e) {
    return Missing((std::string("слушатель события управления РТУ: не удалось запустить поток: ") + e.what()).c_str());
  }
  return {};
}

void ServoDriveInterpreter::run() {
  for (;;) {
    std::optional<ControlDeviceEvent> e;
    std::optional<types::ServiceMessage> m;
    const auto s = platform::Select(platform::RecvCase(cfg_.DeviceEvents, &e),
                                    platform::RecvCase(cfg_.ServiceMessage, &m), platform::RecvCase(stop_.Done()));
    if (s.index == 2) return;
    if (s.status == platform::ChanStatus::kClosed) {
      if (s.index == 0) {
        logger::Error().Msg(
            "слушатель события управления РТУ: не удалось получить событие в интерпретаторе. Канал закрыт. Чтение из "
            "канала невозможно");
        return;
      }
      // A closed control queue never brings "DESTROY": events go on.
      logger::Error().Msg("слушатель события управления РТУ: канал для получения сообщений закрыт");
      cfg_.ServiceMessage = {};
      continue;
    }
    if (s.index == 1) {
      if (m->Body.Signal != types::signal::DESTROY) continue;
      // The session ends: the servo must not go on rotating for it.
      if (cfg_.Commands.Send(rules_.Stop(cfg_.ServodriveToken, cfg_.SessionToken), stop_) != platform::ChanStatus::kOk) {
        return;
      }
      types::ServiceMessage done;
      done.Body.Signal = std::string(types::signal::SUCCESS);
      done.Body.SessionToken = cfg_.SessionToken;
      (void)cfg_.SessionManager.Send(std::move(done), stop_);
      return;
    }
    auto command = rules_.Next(*e, cfg_.ServodriveToken, cfg_.SessionToken);
    if (!command) continue;
    if (cfg_.Commands.Send(std::move(*command), stop_) != platform::ChanStatus::kOk) return;
  }
}

std::shared_ptr<ServoDriveInterpreter> NewServoDriveInterpreter() { return std::make_shared<ServoDriveInterpreter>(); }

}  // namespace gripton_remote_control::models::rcm::session::interpreter
