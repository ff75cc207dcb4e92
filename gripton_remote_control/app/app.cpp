/*
 * Runs the program from start to stop in one call. The settings are loaded first because the
 * logger is set up from them; then the HTTP port is prepared, the manager and its devices are
 * started, and the call stays in the server until that ends. One context, tied to the termination
 * signals, goes to the logger, the manager and the server, so a single signal reaches all three. A
 * start-up step that reports an error ends the call with a wrapped message, and the steps after it
 * do not run.
 */
#include "gripton_remote_control/app/app.h"

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/controllers/controllers.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/manager/rcm.h"
#include "lmf_lib/channel_client/service_connector/connector.h"
#include "lmf_lib/log/errors.h"
#include "platform/process_signals.h"

namespace gripton_remote_control::app {
namespace {

// The run context: cancelled by the first termination signal, from the moment
// it is made until RunApp returns.
class RunContext {
 public:
  RunContext() : ctx_(platform::WithCancel(platform::Context::Background())) {
    auto hub = platform::ProcessSignalHub();
    // Without a hub the context is still usable, but no signal cancels it; hub_ stays null and the
    // destructor has nothing to undo.
    if (!hub) return;
    hub_ = *hub;
    // The handler captures a copy of the context instead of this, so it does not refer back to the
    // object.
    auto id = hub_->Subscribe(platform::TerminationSignals(), [ctx = ctx_](int) { ctx.Cancel(); });
    if (id) subscription_ = *id;
  }
  ~RunContext() {
    if (hub_ && subscription_) hub_->Unsubscribe(subscription_);
  }
  // Not copyable: a copy's destructor would unsubscribe the same id a second time.
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const platform::Context& ctx() const { return ctx_; }

 private:
  platform::Context ctx_;
  platform::SignalHub* hub_ = nullptr;
  // 0 means no subscription was made, and the destructor then skips Unsubscribe.
  platform::SignalHub::SubscriptionId subscription_ = 0;
};

}  // namespace

platform::Error App::RunApp() {
  using lmf_lib::log::Errorf;
  RunContext run;
  const platform::Context& ctx = run.ctx();

  auto& appContext = app_context::GetContext();
  // The logger has no settings before this load, so a failure here is only returned; the steps
  // after InitLogger both log and return theirs.
  if (auto err = appContext.Init()) {
    return Errorf("не удалось инициализировать контекст приложения при старте приложения: %v", err);
  }

  auto logConfig = appContext.GetLogConfig();
  platform::Error logErr = logConfig ? logger::InitLogger(ctx, logConfig->BasicLevel, logConfig->PathLog,
                                                          logConfig->PrefixLog, logConfig->IsDevelopment)
                                     : logConfig.error();
  if (logErr) return Errorf("не удалось иницииализировать логгер при старте приложения: %v", logErr);

  // The port first: a second start on the port of a running program must end
  // before its SDK start switches the running arm's outputs off.
  auto prepared = controllers::PrepareGriptonController();
  if (!prepared) {
    logger::Error().Err(prepared.error()).Msg("Не удалось инициализировать контроллеры при старте приложения");
    return Errorf("не удалось инициализировать контроллеры при старте приложения: %v", prepared.error());
  }

  auto rcm = models::rcm::GetRCM(ctx);
  if (!rcm) {
    logger::Error().Err(rcm.error()).Msg("Не удалось инициализировать объекта менеджера управления РТУ при старте приложения");
    return Errorf("не удалось инициализировать объекта менеджера управления РТУ при старте приложения:%v", rcm.error());
  }

  if (auto err = (*rcm)->InitDevice()) {
    logger::Error().Err(err).Msg("Не удалось инициализировать объекты уровня устройства при старте приложения");
    return Errorf("е удалось инициализировать объекты уровня устройства при старте приложения: %v", err);
  }

  (*rcm)->InitServiceConnector();

  auto served = controllers::InitGriptonController(ctx, std::move(*prepared));
  // An open cloud link ends with the program: its tasks must not run on
  // while the process ends.
  if (auto connector = lmf_lib::channel_client::service_connector::Instance();
      connector && !connector->GetChannelIdentifier().empty()) {
    (void)connector->Disconnect();
  }
  // Looked at only after the cloud link is closed, so a server that failed also leaves no open
  // link behind.
  if (served) {
    logger::Error().Err(served).Msg("Не удалось инициализировать контроллеры при старте приложения");
    return Errorf("не удалось инициализировать контроллеры при старте приложения: %v", served);
  }
  return {};
}

}  // namespace gripton_remote_control::app
