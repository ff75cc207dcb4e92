#include "gripton_remote_control/models/rcm/session/interpreter/servo_drive_interpreter.h"

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/session/contract/worker_tasks.h"
#include "platform/async_chan.h"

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

// One step at a time: a receive of the next event or control message, or
// the hand-over of one command. Each step's callback queues the next, so the
// events of the servo are handled in order and a servo that is slow to take
// its commands holds no thread while its interpreter waits for it.
class ServoDriveInterpreter::Task : public std::enable_shared_from_this<Task> {
 public:
  Task(platform::WorkPool& pool, ControlDeviceEventInterpreterConfig cfg, platform::Context ended)
      : group_(pool), cfg_(std::move(cfg)), ended_(std::move(ended)) {}

  // Withdraws the waiting step and waits for one that runs.
  void Stop() {
    group_.Stop();
    ended_.Cancel();
  }

  void Receive() {
    event_.reset();
    message_.reset();
    auto self = shared_from_this();
    if (group_.Select({platform::RecvCase(cfg_.DeviceEvents, &event_), platform::RecvCase(cfg_.ServiceMessage, &message_)},
                      [self](platform::SelectResult r) { self->onInput(r); })) {
      end();
    }
  }

 private:
  void onInput(platform::SelectResult r) {
    if (r.status == platform::ChanStatus::kClosed) {
      if (r.index == 0) {
        logger::Error().Msg(
            "слушатель события управления РТУ: не удалось получить событие в интерпретаторе. Канал закрыт. Чтение из "
            "канала невозможно");
        end();
        return;
      }
      // A closed control queue never brings "DESTROY": events go on.
      logger::Error().Msg("слушатель события управления РТУ: канал для получения сообщений закрыт");
      cfg_.ServiceMessage = {};
      Receive();
      return;
    }
    if (r.index == 1) {
      if (message_->Body.Signal != types::signal::DESTROY) {
        Receive();
        return;
      }
      destroy();
      return;
    }
    auto command = rules_.Next(*event_, cfg_.ServodriveToken, cfg_.SessionToken);
    if (!command) {
      Receive();
      return;
    }
    sendCommand(std::make_shared<ServodriveCommand>(std::move(*command)));
  }

  // The session ends: the servo must not go on rotating for it. The "STOP"
  // goes ahead of the commands other sessions have waiting for the servo, so
  // it reaches the servo at once however busy the servo is.
  void destroy() {
    send(
        cfg_.Commands, rules_.Stop(cfg_.ServodriveToken, cfg_.SessionToken),
        [](Task& t) {
          types::ServiceMessage done;
          done.Body.Signal = std::string(types::signal::SUCCESS);
          done.Body.SessionToken = t.cfg_.SessionToken;
          t.send(t.cfg_.SessionManager, std::move(done), [](Task& t) { t.end(); });
        },
        true);
  }

  // Hands a command to the servo's dispatcher, then reads on. The control
  // queue is read meanwhile: a "DESTROY" withdraws a command that the
  // dispatcher has not taken yet, so it never runs for an ended session.
  void sendCommand(std::shared_ptr<ServodriveCommand> slot) {
    message_.reset();
    auto self = shared_from_this();
    if (group_.Select({platform::SelectCase{cfg_.Commands.core(), true, slot.get()},
                       platform::RecvCase(cfg_.ServiceMessage, &message_)},
                      [self, slot, keep = cfg_.Commands](platform::SelectResult r) {
                        if (r.index == 0) {
                          if (r.status != platform::ChanStatus::kOk) {
                            self->end();
                            return;
                          }
                          self->Receive();
                          return;
                        }
                        if (r.status != platform::ChanStatus::kOk) {
                          logger::Error().Msg("слушатель события управления РТУ: канал для получения сообщений закрыт");
                          self->cfg_.ServiceMessage = {};
                        } else if (self->message_->Body.Signal == types::signal::DESTROY) {
                          self->destroy();
                          return;
                        }
                        self->sendCommand(slot);
                      })) {
      end();
    }
  }

  // Hands `v` over on `ch` (ahead of the waiting senders when urgent), then
  // `next`; the task ends when the queue is closed.
  template <class T>
  void send(const platform::Chan<T>& ch, T v, void (*next)(Task&), bool urgent = false) {
    auto slot = std::make_shared<T>(std::move(v));
    auto self = shared_from_this();
    if (group_.Select({platform::SelectCase{ch.core(), true, slot.get(), urgent}},
                      [self, slot, next, keep = ch](platform::SelectResult r) {
                        if (r.status != platform::ChanStatus::kOk) {
                          self->end();
                          return;
                        }
                        next(*self);
                      })) {
      end();
    }
  }

  void end() { ended_.Cancel(); }

  platform::AsyncGroup group_;
  ControlDeviceEventInterpreterConfig cfg_;
  const platform::Context ended_;
  ServoDriveRules rules_;
  std::optional<ControlDeviceEvent> event_;
  std::optional<types::ServiceMessage> message_;
};

ServoDriveInterpreter::~ServoDriveInterpreter() {
  if (task_) task_->Stop();
  ended_.Cancel();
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

bool ServoDriveInterpreter::RetireIfIdle(platform::Clock::time_point) {
  // The "STOP" of an ended session must reach the servo however long its
  // queue is, which only the task waits for without holding a thread: an idle
  // interpreter starts it now and takes "DESTROY" like a running one.
  if (!Wake()) return false;
  if (!start_.RetireIfIdle()) return false;
  // No task can be started: the "STOP" goes only if the dispatcher is free.
  if (cfg_.Commands.TrySend(rules_.Stop(cfg_.ServodriveToken, cfg_.SessionToken)) != platform::ChanStatus::kOk) {
    logger::Error().Msg("слушатель события управления РТУ: команда STOP не передана диспетчеру");
  }
  ended_.Cancel();
  return true;
}

platform::Error ServoDriveInterpreter::startTask() {
  auto pool = contract::SessionPool();
  if (!pool) {
    return Missing(("слушатель события управления РТУ: не удалось запустить поток: " + pool.error().Message()).c_str());
  }
  try {
    task_ = std::make_shared<Task>(**pool, cfg_, ended_);
  } catch (const std::bad_alloc&) {
    return Missing("слушатель события управления РТУ: не удалось запустить поток: нет памяти");
  }
  task_->Receive();
  return {};
}

std::shared_ptr<ServoDriveInterpreter> NewServoDriveInterpreter() { return std::make_shared<ServoDriveInterpreter>(); }

}  // namespace gripton_remote_control::models::rcm::session::interpreter
