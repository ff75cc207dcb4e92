#include "gripton_remote_control/controllers/controllers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/controllers/http/origin.h"
#include "gripton_remote_control/controllers/http/server.h"
#include "gripton_remote_control/controllers/routes.h"
#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/helpers/executable_path.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::controllers {

namespace {

http::ServerLimits Limits(const app_context::context_types::Settings& settings) {
  http::ServerLimits limits;
  if (settings.MaxConnections > 0) limits.MaxConnections = static_cast<std::size_t>(settings.MaxConnections);
  if (settings.MaxWebSockets > 0) limits.MaxWebSockets = static_cast<std::size_t>(settings.MaxWebSockets);
  if (settings.MaxEventStreams > 0) limits.MaxEventStreams = static_cast<std::size_t>(settings.MaxEventStreams);
  // Never more than half the process's descriptors: the rest stay for the
  // HTTP connections, files and child processes, so sockets held open cannot
  // lock everybody else out whatever the service manager allows.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    limits.MaxWebSockets = std::min<std::size_t>(limits.MaxWebSockets, std::max<rlim_t>(rl.rlim_cur / 2, 16));
  }
  // Beyond a day a bound means nothing; the cap keeps the sum in range.
  constexpr int64_t kDay = 86400;
  if (settings.ReadHeaderTimeout > 0) {
    limits.ReadHeaderTimeout = std::chrono::seconds(std::min(settings.ReadHeaderTimeout, kDay));
  }
  if (settings.IdleTimeout > 0) limits.IdleTimeout = std::chrono::seconds(std::min(settings.IdleTimeout, kDay));
  return limits;
}

}  // namespace

PreparedController::PreparedController(std::unique_ptr<http::Server> server, std::string port)
    : server_(std::move(server)), port_(std::move(port)) {}
PreparedController::~PreparedController() = default;
PreparedController::PreparedController(PreparedController&&) noexcept = default;
PreparedController& PreparedController::operator=(PreparedController&&) noexcept = default;

std::expected<PreparedController, platform::Error> PrepareGriptonController() {
  const auto settings = app_context::GetContext().GetSettings();
  const std::string port = settings.Port;

  auto [baseDir, pathErr] = lmf_lib::helpers::ExecutablePath("public/dist/index.html");
  if (pathErr) return std::unexpected(lmf_lib::log::Errorf("ошибка получения пути к index.html: %v", pathErr));

  auto mux = std::make_shared<http::ServeMux>(BuildMux(baseDir));
  char hostname[256] = {};
  if (gethostname(hostname, sizeof hostname - 1) != 0) hostname[0] = 0;
  auto hosts = std::make_shared<const http::HostNames>(settings.AllowedHosts, hostname);
  auto origins = std::make_shared<const http::OriginList>(settings.AllowedOrigins);
  // A page of another site may neither open the sockets nor change anything,
  // whatever name or address the device is reached by, and a name of another
  // site that resolves here reaches nothing.
  auto handler = [mux, port, hosts, origins](http::ResponseWriter& w, http::Request& r) {
    if (!hosts->Allowed(r.Host)) {
      http::Error(w, "403 Forbidden: unknown host name (see AllowedHosts in conf.ini)", 403);
      return;
    }
    if ((http::NeedsOriginCheck(r) || ChangesState(r.Path)) && !http::SameOriginRequest(r, port, *origins)) {
      http::Error(w,
                  "403 Forbidden: a browser acts here only from the device's own page (see AllowedOrigins in "
                  "conf.ini)",
                  403);
      return;
    }
    // The device's pages never show inside a frame of another site, where a
    // disguised page could steer the user's clicks onto the arm.
    w.set("X-Frame-Options", "DENY");
    w.set("Content-Security-Policy", "frame-ancestors 'none'");
    mux->Serve(w, r);
  };
  auto server = std::make_unique<http::Server>(handler, Limits(settings));

  std::string listenHost = settings.ListenHost;
  if (listenHost.find(':') != std::string::npos && !listenHost.starts_with("[")) listenHost = "[" + listenHost + "]";
  if (auto err = server->Listen(listenHost + ":" + port)) {
    logger::Error().Err(err).Msg("Не удалось запустить сервер");
    return std::unexpected(err);
  }
  return PreparedController(std::move(server), port);
}

platform::Error InitGriptonController(const platform::Context& ctx, PreparedController prepared) {
  // Owned here; leaked only when a stop times out, as its connection threads
  // may then still run while the process ends.
  std::unique_ptr<http::Server> server = std::move(prepared.server_);
  std::thread serving([&server] {
    auto err = server->Serve();
    if (err && !err.Is(http::ErrServerClosed())) logger::Error().Err(err).Msg("Не удалось запустить сервер");
  });
  logger::Info().Str("port", prepared.port_).Msg("Сервер запущен");

  ctx.Done().Recv();

  auto err = server->Shutdown(kShutdownTimeout);
  serving.join();
  if (err) {
    logger::Error().Err(err).Msg("Не удалось корректно завершить работу программы");
    (void)server.release();
    return err;
  }
  return {};
}

platform::Error InitGriptonController(const platform::Context& ctx) {
  auto prepared = PrepareGriptonController();
  if (!prepared) return prepared.error();
  return InitGriptonController(ctx, std::move(*prepared));
}

}  // namespace gripton_remote_control::controllers
