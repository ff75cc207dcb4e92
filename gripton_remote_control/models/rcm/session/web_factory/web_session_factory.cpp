/*
 * Assembles the workers of one session and joins them to the device layer's queues.
 * BuildSessionReporting makes one report, puts an empty component in each slot, then replaces the
 * slots step by step: four servos, system feedback, sensor, LED, and last the servos that depend
 * on servoCount_. Queues made here belong to one session, while those taken from the config are
 * shared by every session built from it. Workers are started lazily, so building only wires them
 * up. The first step that fails ends the build, and each layer logs the error and adds its own
 * prefix before handing it up.
 */
#include "gripton_remote_control/models/rcm/session/web_factory/web_session_factory.h"

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/session/feedback_client/feedback_web_client.h"
#include "gripton_remote_control/models/rcm/session/interpreter/servo_drive_interpreter.h"
#include "gripton_remote_control/models/rcm/session/listener/web_event_listener.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::models::rcm::session::web_factory {
namespace {

using lmf_lib::log::Errorf;
using manager::Chan;
using manager::GriptonRCSession;
using manager::SessionComponentWorkers;
using types::ServiceMessage;

// What a log line shows of a servo's wiring: never its token.
lmf_lib::helpers::json::Json Loggable(config::ServoDriveConfig servo) {
  // The parameter is taken by value, so clearing the token touches this copy and not the live
  // config.
  servo.Token.clear();
  return config::Json(servo);
}

// Gathers all six servos, configured or not, for a log line. Each goes through the overload above,
// which drops its token.
lmf_lib::helpers::json::Json Loggable(const config::GriptonConfig& config) {
  auto j = lmf_lib::helpers::json::Json::object();
  for (const auto* s : {&config.BaseSD, &config.ArrowA, &config.ArrowB, &config.Claw, &config.ClawRotate,
                        &config.ClawUpDown}) {
    // Servos without a name share the key "-", and a later one replaces an earlier one: with only
    // four servos named, ClawRotate is overwritten by ClawUpDown and the object has five entries.
    j[s->Name.empty() ? "-" : s->Name] = Loggable(*s);
  }
  return j;
}

// The one place where feedback writers are started. It logs a failure and returns it wrapped, and
// the callers then add which component it was. The system flag changes the message texts and
// nothing else.
platform::Error StartWriter(const std::shared_ptr<feedback_client::FeedbackWebClient>& writer,
                            std::chrono::nanoseconds deadline, Chan<types::SharedFeedback> feedback,
                            Chan<ServiceMessage> control, Chan<ServiceMessage> sessionManager,
                            Chan<ServiceMessage> fanout, const std::string& token, bool system,
                            std::shared_ptr<contract::SessionReport> report) {
  // Lazy: the writer's task starts with its first socket.
  if (auto err = writer->ListenFeedback({deadline, feedback, control, sessionManager, fanout, token, report, true})) {
    const char* logged = system ? "не удалось запустить воркер обработчика системной обратной связи"
                                : "не удалось запустить воркер обработчика обратной связи";
    // Only the returned text has a %v, which Errorf fills with the cause; the logged text gets the
    // cause through Err instead.
    const char* returned = system ? "не удалось запустить воркер обработчика системной обратной связи: %v"
                                  : "не удалось запустить воркер обработчика обратной связи: %v";
    logger::Error().Err(err).Msg(logged);
    return Errorf(returned, err);
  }
  // An empty Error means success and tests as false, which is why callers write if (auto err =
  // ...).
  return {};
}

// A writer-only component (sensor, LED) from its token, fan-out control
// queue and write deadline.
std::expected<std::shared_ptr<SessionComponentWorkers>, platform::Error> BuildWriterComponent(
    const std::string& componentToken, Chan<ServiceMessage> fanout, std::chrono::nanoseconds deadline,
    Chan<ServiceMessage> sessionManager, const std::string& sessionToken,
    const std::shared_ptr<contract::SessionReport>& report) {
  auto c = std::make_shared<SessionComponentWorkers>();
  c->ServodriveToken = componentToken;
  // A default-constructed Chan is a live queue, whereas the component's own queue fields start out
  // nil. The listener queue is left alone here, so it stays nil and shows that a sensor or LED has
  // no listener.
  c->WSFeedbackChan = Chan<ServiceMessage>();
  c->ChanDispatcher = fanout;
  auto writer = feedback_client::NewFeedbackWebClient(deadline, sessionToken);
  c->FeedbackClient = writer;
  // The feedback queue is a fresh one to which this function keeps no handle, so it can be reached
  // only through the writer.
  if (auto err = StartWriter(writer, deadline, Chan<types::SharedFeedback>(), c->WSFeedbackChan, sessionManager, fanout,
                             sessionToken, false, report)) {
    return std::unexpected(err);
  }
  return c;
}

struct ServoStep {
  config::ServoDriveConfig config::GriptonConfig::*servo;
  std::shared_ptr<SessionComponentWorkers> GriptonRCSession::*slot;
  const char* field;
  const char* logged;
  const char* returned;
};

// A unit test compares the complete error text of this step, so a change to the returned string
// has to be made there too.
constexpr ServoStep kBaseSD{&config::GriptonConfig::BaseSD, &GriptonRCSession::BaseSD, "base_sd",
                            "Инициализация сессии гриптона: не удалось проинициализировать воркеры нижнего сервопривода с конфигурацией",
                            "инициализация сессии гриптона: не удалось проинициализировать воркеры нижнего сервопривода: %v"};
constexpr ServoStep kArrowA{&config::GriptonConfig::ArrowA, &GriptonRCSession::ArrowA, "arrow_a",
                            "Инициализация сессии гриптона: не удалось проинициализировать левую стрелу гриптона сервопривода с конфигурацией",
                            "инициализация сессии гриптона: не удалось проинициализировать левую стрелу гриптона: %v"};
constexpr ServoStep kArrowB{&config::GriptonConfig::ArrowB, &GriptonRCSession::ArrowB, "arrow_b",
                            "Инициализация сессии гриптона: не удалось проинициализировать воркеры правой стрела гриптона",
                            "инициализация сессии гриптона: не удалось проинициализировать воркеры правой стрела гриптона: %v"};
constexpr ServoStep kClaw{&config::GriptonConfig::Claw, &GriptonRCSession::Claw, "claw",
                          "Инициализация сессии гриптона: не удалось проинициализировать воркеры клешни гриптона сервопривода с конфигурацией",
                          "инициализация сессии гриптона: не удалось проинициализировать клешни гриптона: %v"};
constexpr ServoStep kClawRotate{&config::GriptonConfig::ClawRotate, &GriptonRCSession::ClawRotate, "claw_rotate",
                                "Инициализация сессии гриптона: не удалось проинициализировать воркеры для повотра клешни гриптона сервопривода с конфигурацией",
                                "инициализация сессии гриптона: не удалось проинициализировать воркеры для поворота клешни гриптона: %v"};
constexpr ServoStep kClawUpDown{&config::GriptonConfig::ClawUpDown, &GriptonRCSession::ClawUpDown, "claw_up_down",
                                "Инициализация сессии гриптона: не удалось проинициализировать воркеры для подъема клешни гриптона сервопривода с конфигурацией",
                                "инициализация сессии гриптона: не удалось проинициализироватьворкеры для подъема клешни гриптона: %v"};

}  // namespace

// Wires a servo's three workers in the order listener, interpreter, writer. Control events pass
// from the listener to the interpreter, which sends commands to the servo's dispatcher queue; the
// writer has a feedback queue of its own. The three queues stored in the component carry service
// messages to one worker each. If a later worker fails to start, the caller gets only the error,
// and the component is dropped.
std::expected<std::shared_ptr<SessionComponentWorkers>, platform::Error> BuildServoComponent(
    const config::ServoDriveConfig& servo, Chan<ServiceMessage> sessionManager, const std::string& sessionToken,
    std::shared_ptr<contract::SessionReport> report) {
  auto c = std::make_shared<SessionComponentWorkers>();
  c->ServodriveToken = servo.Token;
  c->WSListenersChan = Chan<ServiceMessage>();
  c->WSFeedbackChan = Chan<ServiceMessage>();
  c->InterpreterChan = Chan<ServiceMessage>();
  // This is the device layer's queue and not a new one, so all sessions on this servo hold the
  // same one.
  c->ChanDispatcher = servo.ServiceMessage;
  // Neither of these two queues is stored in the component: events links listener and interpreter,
  // and feedback goes to the writer alone. They are made anew on each call, so two sessions on one
  // servo do not mix their events.
  Chan<types::ControlDeviceEvent> events;
  Chan<types::SharedFeedback> feedback;

  auto listener = listener::NewWebEventListener(sessionToken);
  c->EventListener = listener;
  // Lazy, as the interpreter: both start with the servo's control socket.
  if (auto err =
          listener->Run({c->WSListenersChan, events, servo.Feedback, sessionManager, sessionToken, report, true})) {
    logger::Error().Err(err).Msg("Не удалось запустить обработчик событий устройств ввода");
    err = Errorf("не удалось запустить обработчик событий устройств ввода: %v", err);
    logger::Error().Err(err).Msg("Инициализация компонента сессии: не удалось запустить слушателя событий компонента сессии");
    return std::unexpected(Errorf("инициализация компонента сессии: не удалось запустить слушателя событий: %v", err));
  }

  auto interpreter = interpreter::NewServoDriveInterpreter();
  c->Interpreter = interpreter;
  // The interpreter gets the servo's token besides the session's, and it is the only one of the
  // three workers that is given no report. It refuses a nil DispatcherChan, so a servo without
  // device workers fails here, after its listener has been set up.
  if (auto err = interpreter->ListenControlDeviceEvents(
          {events, servo.DispatcherChan, servo.Feedback, sessionManager, c->InterpreterChan, sessionToken, servo.Token,
           true})) {
    logger::Error().Err(err).Msg("Не удалось запустить воркер интерпретатора событий");
    // The error is wrapped twice, once for the worker and once for the component, and the caller
    // adds a third prefix for the servo. The final text therefore reads from the session inwards
    // to the cause.
    err = Errorf("не удалось запустить воркер интерпретатора событий сессии: %v", err);
    logger::Error().Err(err).Msg(
        "Инициализация компонента сессии: не удалось запустить интерпретатора сессии компонента сессии");
    return std::unexpected(Errorf("инициализация компонента сессии: не удалось запустить интерпретатора: %v", err));
  }

  auto writer = feedback_client::NewFeedbackWebClient(servo.WSDeadline, sessionToken);
  c->FeedbackClient = writer;
  // The writer gets the same fan-out queue that ChanDispatcher holds. StartWriter has already
  // logged and wrapped the error, so this branch adds only the component's prefix.
  if (auto err = StartWriter(writer, servo.WSDeadline, feedback, c->WSFeedbackChan, sessionManager,
                             servo.ServiceMessage, sessionToken, false, report)) {
    logger::Error().Err(err).Msg("Инициализация компонента сессии: не удалось запустить фидбека компонента сессии");
    return std::unexpected(Errorf("инициализация компонента сессии: не удалось запустить обратной связи с клиентом: %v", err));
  }
  return c;
}

// Without an inbox a report is still created, holding the session manager's queue and the session
// token.
std::expected<std::shared_ptr<GriptonRCSession>, platform::Error> webSessionFactory::BuildSession(
    config::GriptonConfig& config, Chan<ServiceMessage> sessionManager, const std::string& sessionToken) {
  return BuildSessionReporting(config, sessionManager, sessionToken, nullptr);
}

std::expected<std::shared_ptr<GriptonRCSession>, platform::Error> webSessionFactory::BuildSessionReporting(
    config::GriptonConfig& config, Chan<ServiceMessage> sessionManager, const std::string& sessionToken,
    std::shared_ptr<contract::DeadSocketInbox> inbox) {
  // One report for the whole session: its first dead socket tears it down.
  const auto report = std::make_shared<contract::SessionReport>(std::move(inbox), sessionManager, sessionToken);
  auto s = std::make_shared<GriptonRCSession>();
  // Fills all eight component slots so that none is null, whatever the servo count. With four
  // servos, ClawRotate and ClawUpDown keep these empty components, with an empty token, a nil
  // listener queue and no listener, and readers can dereference them without a check.
  for (auto* slot : {&s->BaseSD, &s->ArrowA, &s->ArrowB, &s->Claw, &s->ClawRotate, &s->ClawUpDown, &s->Sensor,
                     &s->Led}) {
    *slot = std::make_shared<SessionComponentWorkers>();
  }
  s->SystemFeedback = std::make_shared<manager::SessionSystemFeedbackWorker>();

  // Builds the servo named by the step and replaces its slot only on success. It captures locals
  // by reference, so it must not outlive this call.
  auto servo = [&](const ServoStep& step) -> platform::Error {
    auto c = BuildServoComponent(config.*step.servo, sessionManager, sessionToken, report);
    if (!c) {
      logger::Error().Err(c.error()).Any(step.field, Loggable(config.*step.servo)).Msg(step.logged);
      return Errorf(step.returned, c.error());
    }
    (*s).*step.slot = *c;
    return {};
  };

  // These four are built for any servoCount_. The order decides which error the caller sees when
  // several servos are badly configured: BaseSD is reported before Claw.
  for (const auto* step : {&kBaseSD, &kArrowA, &kArrowB, &kClaw}) {
    if (auto err = servo(*step)) return std::unexpected(err);
  }

  {
    // System feedback has a record type of its own, without a servo token, so it is wired here by
    // hand and not through BuildWriterComponent.
    auto& sys = *s->SystemFeedback;
    sys.WSFeedbackChan = Chan<ServiceMessage>();
    sys.ChanDispatcher = config.SystemFeedback.ServiceMessage;
    auto writer = feedback_client::NewFeedbackWebClient(config.SystemFeedback.WSDeadline, sessionToken);
    sys.FeedbackWebClient = writer;
    if (auto err = StartWriter(writer, config.SystemFeedback.WSDeadline, Chan<types::SharedFeedback>(), sys.WSFeedbackChan,
                               sessionManager, sys.ChanDispatcher, sessionToken, true, report)) {
      logger::Error().Err(err).Msg(
          "Инициализация компонентов системного фидбэка: не удалось запустить системный фидбек компонента сессии");
      err = Errorf(
          "инициализация компонентов системного фидбэка: не удалось запустить системную обратную связь с клиентом: %v",
          err);
      logger::Error()
          .Err(err)
          .Any("gripton_config", Loggable(config))
          .Msg("Инициализация сессии гриптона: не удалось проинициализировать воркер системной обратной связи с "
               "конфигурацией ");
      return std::unexpected(Errorf(
          "инициализация сессии гриптона: не удалось проинициализировать воркер системной обратной связи с "
          "конфигурацией: %v",
          err));
    }
  }

  {
    // A writer is all the sensor needs. Its fan-out queue must not be nil, or the writer refuses
    // to start and the whole session fails.
    auto c = BuildWriterComponent(config.CurrentSensor.Token, config.CurrentSensor.ServiceMessage,
                                  config.CurrentSensor.WSDeadline, sessionManager, sessionToken, report);
    if (!c) {
      logger::Error().Err(c.error()).Msg("Инициализация компонента сенсора: не удалось запустить фидбек компонента сессии");
      auto err = Errorf("инициализация компонента сенсора: не удалось запустить обратную связь с клиентом: %v", c.error());
      logger::Error()
          .Err(err)
          .Str("sensor", config.CurrentSensor.Name)
          .Msg("Инициализация сессии гриптона: не удалось проинициализировать воркеры сенсора с конфигурацией");
      return std::unexpected(Errorf("инициализация сессии гриптона: не удалось проинициализировать воркеры сенсора: %v", err));
    }
    // Replaces the empty component put there at the start.
    s->Sensor = *c;
  }

  {
    auto c = BuildWriterComponent(config.LED.Token, config.LED.ServiceMessage, config.LED.WSDeadline, sessionManager,
                                  sessionToken, report);
    if (!c) {
      // This line carries no cause; the next log line does, through the wrapped error, and
      // StartWriter has logged it as well.
      logger::Error().Msg("инициализация компонента светодиода: не удалось запустить фидбек компонента сессии");
      auto err =
          Errorf("инициализация компонента светодиода: не удалось запустить обратную связь с клиентом: %v", c.error());
      logger::Error()
          .Err(err)
          .Str("led", config.LED.Name)
          .Msg("Инициализация сессии гриптона: не удалось проинициализировать воркеры LED-светодиодов с конфигурацией");
      return std::unexpected(
          Errorf("инициализация сессии гриптона: не удалось проинициализировать воркеры LED-светодиодов: %v", err));
    }
    s->Led = *c;
  }

  // A count of 5 adds the rotation only; 6 adds the lift and then the rotation. Any other value, 4
  // included, adds neither, and both slots keep their empty components.
  if (servoCount_ == 5) {
    if (auto err = servo(kClawRotate)) return std::unexpected(err);
  } else if (servoCount_ == 6) {
    if (auto err = servo(kClawUpDown)) return std::unexpected(err);
    if (auto err = servo(kClawRotate)) return std::unexpected(err);
  }
  return s;
}

}  // namespace gripton_remote_control::models::rcm::session::web_factory
