/*
 * Wires up the session in which a gamepad drives the arm. BuildSession makes fresh change queues,
 * starts a listener and an interpreter for each servo in use, then the listener of the speed
 * buttons, and last the watcher. A change goes from the watcher through the routing pool to a
 * listener's queue, becomes a control event, and leaves the interpreter for the servo's
 * DispatcherChan. Two tables hold the wiring: one by component name, one by control alias. The
 * build helpers read the session queue, token and change queues from members, so BuildSession must
 * set those before calling them.
 */
#include "gripton_remote_control/models/rcm/session/gamepad/gamepad_session_factory.h"

#include <array>

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/session/interpreter/servo_drive_interpreter.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::models::rcm::session::gamepad {
namespace {

using lmf_lib::log::Errorf;
using manager::GriptonRCSession;
using manager::SessionComponentWorkers;
using types::ServiceMessage;
namespace log = gripton_remote_control::logger;

// The listener of each component: its queue of changes and its two buttons.
struct ListenerChoice {
  // Matched exactly against the Name in the servo's configuration. The views in this table point
  // at string literals, so they stay valid for the whole run.
  std::string_view name;
  // A pointer to member names the field, not a queue, so one constant table serves every
  // GamepadChannelsConfig.
  ChangeChan GamepadChannelsConfig::*queue;
  std::string_view increase;
  std::string_view decrease;
};
// The two stick entries repeat one alias because a single axis covers both directions by its sign.
// Each alias here must also be routed to the same queue in kRoutes, or the listener never hears
// its own button: "claw" has "B" and "X", and both lead to Claw there. Keep the array size equal
// to the number of entries: a spare one would hold a null member pointer, which
// NewGamepadChannelsConfig would apply.
constexpr std::array<ListenerChoice, 7> kListeners{{
    {"body", &GamepadChannelsConfig::BaseSD, "stick_1_horizontal", "stick_1_horizontal"},
    {"arrow", &GamepadChannelsConfig::ArrowA, "stick_1_vertical", "stick_1_vertical"},
    {"handle", &GamepadChannelsConfig::ArrowB, "A", "Y"},
    {"claw", &GamepadChannelsConfig::Claw, "B", "X"},
    {"claw_rotate", &GamepadChannelsConfig::ClawRotate, "rt", "lt"},
    {"claw_up_down", &GamepadChannelsConfig::ClawUpDown, "setting", "start"},
    {"system_component", &GamepadChannelsConfig::SystemComponent, "rb", "lb"},
}};

// Which aliases feed which queue, and from which servo count on.
struct Route {
  std::string_view alias;
  ChangeChan GamepadChannelsConfig::*queue;
  // Inclusive lower bound; the upper bound of 6 is common to all routes and sits in
  // NewGamepadChannelsConfig.
  int64_t minServos;
};
// Several aliases may share a queue, so a listener also receives axes other than its two buttons:
// Claw gets "stick_2_horizontal" next to "X" and "B". An alias appears once, as it becomes a key
// of the pool.
constexpr std::array<Route, 16> kRoutes{{
    {"analog_arrow_horizontal", &GamepadChannelsConfig::BaseSD, 0},
    {"stick_1_horizontal", &GamepadChannelsConfig::BaseSD, 0},
    {"analog_arrow_vertical", &GamepadChannelsConfig::ArrowA, 0},
    {"stick_1_vertical", &GamepadChannelsConfig::ArrowA, 0},
    {"stick_2_vertical", &GamepadChannelsConfig::ArrowB, 0},
    {"Y", &GamepadChannelsConfig::ArrowB, 0},
    {"A", &GamepadChannelsConfig::ArrowB, 0},
    {"stick_2_horizontal", &GamepadChannelsConfig::Claw, 0},
    {"X", &GamepadChannelsConfig::Claw, 0},
    {"B", &GamepadChannelsConfig::Claw, 0},
    {"lb", &GamepadChannelsConfig::SystemComponent, 0},
    {"rb", &GamepadChannelsConfig::SystemComponent, 0},
    {"lt", &GamepadChannelsConfig::ClawRotate, 5},
    {"rt", &GamepadChannelsConfig::ClawRotate, 5},
    {"start", &GamepadChannelsConfig::ClawUpDown, 6},
    {"setting", &GamepadChannelsConfig::ClawUpDown, 6},
}};

const platform::Error& ErrUnknownName() {
  // Built on first use and shared by the lookups, which keeps it clear of initialisation order
  // between source files.
  static const platform::Error err = platform::Error::New("неизвестное имя сервопривода");
  return err;
}

// Exact and case-sensitive, so an empty name fails like any unknown one. The pointer refers to the
// constant table and never dangles.
std::expected<const ListenerChoice*, platform::Error> ChoiceOf(std::string_view name) {
  for (const auto& c : kListeners) {
    if (c.name == name) return &c;
  }
  return std::unexpected(ErrUnknownName());
}

// What a log line shows of a servo's wiring: never its token.
lmf_lib::helpers::json::Json Loggable(config::ServoDriveConfig servo) {
  // The parameter is a copy, so clearing the token leaves the caller's configuration intact.
  servo.Token.clear();
  return config::Json(servo);
}

lmf_lib::helpers::json::Json Loggable(const config::GriptonConfig& config) {
  auto j = lmf_lib::helpers::json::Json::object();
  for (const auto* s : {&config.BaseSD, &config.ArrowA, &config.ArrowB, &config.Claw, &config.ClawRotate,
                        &config.ClawUpDown, &config.SystemComponent}) {
    // Unnamed entries share the key "-", and the later one replaces the earlier. If ClawRotate and
    // ClawUpDown both lack a name, one "-" remains, showing ClawUpDown.
    j[s->Name.empty() ? "-" : s->Name] = Loggable(*s);
  }
  return j;
}

// A listener's three choices by name, each failure logged and wrapped with
// `prefix` ("Обработчик событий устройства ввода" or "Инициализация
// системного обработчика событий").
struct Choices {
  ChangeChan queue;
  GamepadButtonAlias increase;
  GamepadButtonAlias decrease;
};
std::expected<Choices, platform::Error> Choose(const GamepadChannelsConfig& channels, std::string_view name,
                                               std::string_view logPrefix, std::string_view errPrefix) {
  // Logs the bare cause, then returns it wrapped. `blank` goes between the text and the colon of
  // the returned error alone: the decrease message has a space there, the other two have none.
  auto fail = [&](std::string_view what, std::string_view blank, const platform::Error& cause) {
    log::Error().Err(cause).Msg(std::string(logPrefix) + ": " + std::string(what));
    return std::unexpected(
        Errorf(std::string(errPrefix) + ": " + std::string(what) + std::string(blank) + ": %v", cause));
  };
  // The three lookups search the same table for the same name, so an unknown name is already
  // reported by this first one.
  auto queue = ChannelByName(channels, name);
  if (!queue) return fail("не удалось получить канал слушателя событий геймпада", "", queue.error());
  auto increase = IncreaseButtonByName(name);
  if (!increase) return fail("не удалось получить константу кнопки увеличения угла", "", increase.error());
  auto decrease = DecreaseButtonByName(name);
  if (!decrease) return fail("не удалось получить константу кнопки уменьшения угла", " ", decrease.error());
  return Choices{*queue, *increase, *decrease};
}

}  // namespace

GamepadChannelsConfig NewGamepadChannelsConfig(int64_t servoCount) {
  GamepadChannelsConfig c;
  // All seven queues are made whatever the servo count, so a lookup by name yields a live queue
  // even for a servo the arm lacks. This loop must precede the routing loop, which copies the
  // handles: run the other way round, the pool would be filled with nil queues.
  for (const auto& l : kListeners) c.*(l.queue) = ChangeChan();
  for (const auto& r : kRoutes) {
    // With 4 servos 12 aliases are routed, with 5 also "lt" and "rt" for 14, with 6 all 16. Above
    // 6 nothing is routed and the pool stays empty.
    if (servoCount < r.minServos || servoCount > 6) continue;
    c.ListerPool[std::string(r.alias)] = c.*(r.queue);
  }
  return c;
}

std::expected<ChangeChan, platform::Error> ChannelByName(const GamepadChannelsConfig& channels,
                                                         std::string_view name) {
  auto c = ChoiceOf(name);
  if (!c) return std::unexpected(c.error());
  // Returns a handle to the same queue that the pool routes to, which is how listener and watcher
  // meet. On a configuration not yet filled it is nil.
  return channels.*((*c)->queue);
}

std::expected<GamepadButtonAlias, platform::Error> IncreaseButtonByName(std::string_view name) {
  auto c = ChoiceOf(name);
  if (!c) return std::unexpected(c.error());
  return std::string((*c)->increase);
}

std::expected<GamepadButtonAlias, platform::Error> DecreaseButtonByName(std::string_view name) {
  auto c = ChoiceOf(name);
  if (!c) return std::unexpected(c.error());
  return std::string((*c)->decrease);
}

gamepadSessionFactory::gamepadSessionFactory(int64_t servoCount, GamepadSessionEnv env)
    : servoCount_(servoCount), env_(std::move(env)) {}

// Fills the record step by step and starts the listener before the interpreter. On failure the
// fields set so far stay in the record, and a listener already started is not stopped here.
platform::Error gamepadSessionFactory::buildServo(const config::ServoDriveConfig& servo,
                                                  SessionComponentWorkers& record) {
  // The listener's control queue is held by no one else: the gamepad session
  // is never torn down.
  manager::Chan<ServiceMessage> listenerControl;
  // The one link between the two workers: the listener gets it as its output and the interpreter
  // as its input, so both must be given this same queue.
  platform::Chan<types::ControlDeviceEvent> events;
  // Unlike the listener's control queue, this one is kept in the record, so the holder of the
  // session can reach the interpreter.
  record.InterpreterChan = manager::Chan<ServiceMessage>();
  record.ServodriveToken = servo.Token;
  // Mind the names: ChanDispatcher takes the servo's ServiceMessage queue, while the servo's
  // DispatcherChan goes to the interpreter below as the way out for commands.
  record.ChanDispatcher = servo.ServiceMessage;

  // Called on the spot, so that a failed lookup and a failed start both pass through the single
  // outer log and wrap below.
  auto listenerErr = [&]() -> platform::Error {
    auto choices = Choose(gamepadChannelsConfig, servo.Name, "Обработчик событий устройства ввода",
                          "обработчик событий устройства ввода");
    if (!choices) return choices.error();
    auto listener =
        std::make_shared<GamepadEventListener>(choices->queue, choices->increase, choices->decrease, env_.Context);
    // Stored before Run, so the record holds the listener even if it does not start.
    record.EventListener = listener;
    // The fields are positional: control, events, feedback, session queue, token. Several are
    // queues of one type, so swapping them would still compile.
    if (auto err = listener->Run({listenerControl, events, servo.Feedback, chanSession, sessionToken})) {
      log::Error().Err(err).Msg("Обработчик событий устройства ввода: не удалось получить обработчик событий ввода геймпада");
      return Errorf("обработчик событий устройства ввода: не удалось получить обработчик событий ввода геймпада: %v", err);
    }
    return {};
  }();
  // Leaving here means no interpreter is created and record.Interpreter stays as it was.
  if (listenerErr) {
    log::Error().Err(listenerErr).Msg("Не удалось запустить слушателя событий компонента сессии");
    return Errorf("не удалось запустить слушателя событий: %v", listenerErr);
  }

  auto interpreter = interpreter::NewServoDriveInterpreter();
  record.Interpreter = interpreter;
  // servo.Token is passed because the listener's events arrive with an empty servo token and the
  // commands must name the servo. Nothing flows yet: the watcher that supplies changes starts at
  // the end of BuildSession.
  if (auto err = interpreter->ListenControlDeviceEvents(
          {events, servo.DispatcherChan, servo.Feedback, chanSession, record.InterpreterChan, sessionToken, servo.Token})) {
    log::Error().Err(err).Msg("Инициализация интерпретатора событий: не удалось запустить воркер интерпретатора событий");
    // Two layers of wrapping, each logged at its own level: the worker's error goes into
    // `started`, which goes into the returned error.
    auto started = Errorf("инициализация интерпретатора событий: не удалось запустить воркер интерпретатора событий сессии: %v", err);
    log::Error().Err(started).Msg("Не удалось запустить интерпретатор сессии компонента сессии");
    return Errorf("не удалось запустить интерпретатор сессии компонента сессии: %v", started);
  }
  return {};
}

// The same pattern as buildServo but without an interpreter: speed buttons turn into feedback, not
// servo commands, so the record receives an EventListener and nothing else.
platform::Error gamepadSessionFactory::buildSystemListener(const config::GriptonConfig& config,
                                                           SessionComponentWorkers& record) {
  manager::Chan<ServiceMessage> listenerControl;
  // Fills the event slot of the listener's configuration; the system listener sends nothing to it
  // and nobody reads it.
  platform::Chan<types::ControlDeviceEvent> events;
  auto err = [&]() -> platform::Error {
    auto choices = Choose(gamepadChannelsConfig, config.SystemComponent.Name,
                          "Инициализация системного обработчика событий", "инициализация системного обработчика событий");
    if (!choices) return choices.error();
    auto listener = std::make_shared<GamepadSystemEventListener>(choices->queue, choices->increase, choices->decrease);
    record.EventListener = listener;
    // The watcher is given this same feedback queue, so speed changes and connection notices reach
    // one reader.
    if (auto e = listener->Run({listenerControl, events, config.SystemFeedback.Feedback, chanSession, sessionToken})) {
      log::Error().Err(e).Msg(
          "Инициализация системного обработчика событий: не удалось запустить обработчика событий ввода геймпада");
      return Errorf("инициализация системного обработчика событий: не удалось запустить обработчика событий ввода геймпада: %v",
                    e);
    }
    return {};
  }();
  if (err) {
    log::Error().Err(err).Msg("Не удалось запустить слушателя событий компонента сессии");
    return Errorf("не удалось запустить слушателя событий компонента сессии: %v", err);
  }
  return {};
}

std::expected<std::shared_ptr<GriptonRCSession>, platform::Error> gamepadSessionFactory::BuildSession(
    config::GriptonConfig& config, manager::Chan<ServiceMessage> sessionManager, const std::string& token) {
  auto session = std::make_shared<GriptonRCSession>();
  // All six servo slots get a record whatever the count, so code that walks the session can
  // dereference each. Slots of servos not built keep a null listener and interpreter.
  for (auto slot : {&GriptonRCSession::BaseSD, &GriptonRCSession::ArrowA, &GriptonRCSession::ArrowB,
                    &GriptonRCSession::Claw, &GriptonRCSession::ClawRotate, &GriptonRCSession::ClawUpDown}) {
    (*session).*slot = std::make_shared<SessionComponentWorkers>();
  }
  session->GamepadWatcher = std::make_shared<manager::SessionGamepadWatcher>();
  session->GamepadSystemEventListener = std::make_shared<SessionComponentWorkers>();

  // These three assignments come before any worker is built because the helpers read them. The
  // queues are made anew on each call, so two sessions from one factory share no changes.
  chanSession = sessionManager;
  sessionToken = token;
  gamepadChannelsConfig = NewGamepadChannelsConfig(servoCount_);

  struct ServoStep {
    // Ties a servo's configuration field to its slot in the session; a mismatched pair would put
    // one servo's workers under another's name.
    config::ServoDriveConfig config::GriptonConfig::*servo;
    std::shared_ptr<SessionComponentWorkers> GriptonRCSession::*slot;
    // The key under which the wiring is logged. `logged` is plain text, while `returned` is a
    // format whose %v takes the cause.
    const char* field;
    const char* logged;
    const char* returned;
  };
  const ServoStep kBaseSD{&config::GriptonConfig::BaseSD, &GriptonRCSession::BaseSD, "base_sd",
                          "Создание сессии: не удалось проинициализировать воркеры нижнего сервопривода с конфигурацией",
                          "создание сессии: не удалось проинициализировать воркеры нижнего сервопривода: %v"};
  const ServoStep kArrowA{
      &config::GriptonConfig::ArrowA, &GriptonRCSession::ArrowA, "arrow_a",
      "Создание сессии: не удалось проинициализировать воркеры левой стрелы гриптона сервопривода с конфигурацией",
      "создание сессии: не удалось проинициализировать воркеры левой стрелы гриптона: %v"};
  const ServoStep kArrowB{
      &config::GriptonConfig::ArrowB, &GriptonRCSession::ArrowB, "arrow_b",
      "Создание сессии: не удалось проинициализировать воркеры правой стрелы гриптона сервопривода с конфигурацией",
      "создание сессии: не удалось проинициализировать воркеры правой стрела гриптона: %v"};
  const ServoStep kClaw{&config::GriptonConfig::Claw, &GriptonRCSession::Claw, "claw",
                        "Создание сессии: не удалось проинициализировать воркеры клешни гриптона сервопривода с конфигурацией",
                        "создание сессии: не удалось проинициализировать воркеры клешни гриптона: %v"};
  const ServoStep kClawRotate{
      &config::GriptonConfig::ClawRotate, &GriptonRCSession::ClawRotate, "claw_rotate",
      "Создание сессии: не удалось проинициализировать воркеры поворота клешни гриптона сервопривода с конфигурацией",
      "создание сессии: не удалось проинициализировать воркеры поворота клешни гриптона: %v"};
  const ServoStep kClawUpDown{
      &config::GriptonConfig::ClawUpDown, &GriptonRCSession::ClawUpDown, "claw_up_down",
      "Создание сессии: не удалось проинициализировать воркеры подъема клешни гриптона сервопривода с конфигурацией",
      "создание сессии: не удалось проинициализировать воркеры подъема клешни гриптона: %v"};

  auto servo = [&](const ServoStep& step) -> platform::Error {
    const auto& wiring = config.*(step.servo);
    if (auto err = buildServo(wiring, *((*session).*(step.slot)))) {
      log::Error().Any(step.field, Loggable(wiring)).Err(err).Msg(step.logged);
      return Errorf(step.returned, err);
    }
    return {};
  };
  // Takes the error by value so that it can be moved into the result.
  auto fail = [&](platform::Error err) { return std::unexpected(std::move(err)); };

  // Stops at the first failure, so the error names the earliest servo in this order even if later
  // ones are misconfigured too.
  for (const auto* step : {&kBaseSD, &kArrowA, &kArrowB, &kClaw}) {
    if (auto err = servo(*step)) return fail(err);
  }
  // Runs before the optional servos. A bad name for ClawUpDown on a six-servo arm is therefore
  // found with five servos and the system listener already running, but with no watcher to feed
  // them.
  if (auto err = buildSystemListener(config, *session->GamepadSystemEventListener)) {
    log::Error().Any("gripton_config", Loggable(config)).Err(err).Msg(
        "Создание сессии: не удалось проинициализировать воркеры GamepadSystemEventListener с конфигурацией");
    return fail(Errorf("создание сессии: не удалось проинициализировать воркеры GamepadSystemEventListener: %v", err));
  }
  // These conditions mirror the minServos values of 5 and 6 in kRoutes. Change both together, or
  // an alias may be routed to a queue that no listener reads.
  if (servoCount_ == 5 || servoCount_ == 6) {
    if (auto err = servo(kClawRotate)) return fail(err);
  }
  if (servoCount_ == 6) {
    if (auto err = servo(kClawUpDown)) return fail(err);
  }

  // The watcher: starting it does not fail.
  auto watcher = std::make_shared<gamepadWatcher>(gamepadChannelsConfig.ListerPool, config.SystemFeedback.Feedback,
                                                  env_.Watcher);
  manager::Chan<ServiceMessage> control;
  // Started last, when each routed queue already has its listener. No change can be read from the
  // pad before there is someone to take it.
  watcher->Pooling(control, config.SystemFeedback.Feedback);
  session->GamepadWatcher->GamepadWatcher = watcher;
  // The record keeps the sending side of the watcher's control queue; without it nobody could
  // address the watcher after this function returns.
  session->GamepadWatcher->ServiceMessage = control;
  return session;
}

}  // namespace gripton_remote_control::models::rcm::session::gamepad
