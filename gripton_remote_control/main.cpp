// gripton_remote_control: the arm's service. Exit status: 0 after a
// termination signal or a help option, 1 when start-up fails, 2 for an
// option that is not defined. Every PWM output is switched off before it
// ends.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/service/command_line.h"
#include "gripton_remote_control/service/service.h"
#include "gripton_remote_control/video_translator/gstreamer/main_loop.h"
#include "platform/gofmt.h"
#include "platform/process_signals.h"

namespace {

// A start-up failure also goes to the terminal, whatever the log does.
void SayOnStderr(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

int Main(const std::vector<std::string>& args) {
  namespace grc = gripton_remote_control;
  std::fputs("App starting...\n", stdout);
  std::fflush(stdout);

  const auto cmd = grc::service::ParseCommandLine(args);
  if (cmd != grc::service::CommandLine::Run) return grc::service::ExitStatus(cmd);

  auto& appContext = grc::app_context::GetContext();
  if (auto err = appContext.Init()) {
    const std::string text =
        platform::GoSprintf("Запуск приложения: не удалось проинициализировать контекст приложения: %v", err);
    std::fputs(text.c_str(), stdout);
    SayOnStderr(text);
    return 1;
  }
  auto logConfig = appContext.GetLogConfig();
  platform::Error logErr = logConfig ? grc::logger::InitLogger(platform::Context::Background(), logConfig->BasicLevel,
                                                               logConfig->PathLog, logConfig->PrefixLog,
                                                               logConfig->IsDevelopment)
                                     : logConfig.error();
  if (logErr) {
    const std::string text = platform::GoSprintf("Запуск приложения: не удалось инициализировать логгер: %v", logErr);
    std::fputs(text.c_str(), stdout);
    SayOnStderr(text);
    return 1;
  }

  if (auto err = grc::service::Service(args)) {
    grc::logger::Error().Err(err).Msg("Запуск приложения: не удалось запустить службу");
    SayOnStderr(platform::GoSprintf("Запуск приложения: не удалось запустить службу: %v", err));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so every thread inherits the mask and the
  // termination signals reach only the process's signal hub.
  if (auto err = platform::BlockTerminationSignals()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  // Camera hot-plug events and the camera pipelines' bus messages are served
  // on this loop's thread for the whole run.
  const auto videoLoop = gripton_remote_control::video_translator::gstreamer::MainLoop::Start();
  const int status = Main(std::vector<std::string>(argv, argv + argc));
  // Every output off before the process ends, however it was told to end:
  // this waits for a signal watcher's switch-off under way (which ends the
  // process itself) or does the switch-off here.
  gripton_remote_control::drivers::ShutdownClient();
  std::fflush(stdout);
  // Threads that live for the whole run (device workers, clocks, the reaper)
  // are never joined: end here without running static destructors under them.
  std::_Exit(status);
}
