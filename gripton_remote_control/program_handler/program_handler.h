// The program handler: runs the programs the cloud service sends ("PROGRAM"
// of "PROGRAMING_GROUP") with the runner their language calls for, under the
// configured time limit, and then side by side sends the result back to the
// sender, writes the result log when so configured and returns the arm to
// its start position.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/program_handler/types/program_types.h"
#include "lmf_lib/channel_client/message/message.h"
#include "lmf_lib/channel_client/service_connector/connector.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::program_handler {

inline constexpr std::string_view kErrStrategyInit = "ошибка инициализации стратегии обработки программы";

// Programs of the service running or waiting at once on links still open;
// more are refused (and answered so).
inline constexpr std::size_t kMaxPrograms = 8;
// How long the end of a link waits for its programs to end (a Blockly stop
// and the switch-off of the outputs are bounded below this).
inline constexpr auto kLinkProgramsEndWait = std::chrono::seconds(120);
inline constexpr std::string_view kLinkProgramsNotEnded = "программы соединения не завершились";

// Where the handler's runs and replies go; the defaults are the program's
// own (tests replace some of them).
struct ProgramHandlerLinks {
  // A new native runner (it probes for an interpreter when made).
  std::function<std::unique_ptr<programHandlerStrategy>()> NativePython;
  // A new container runner.
  std::function<std::unique_ptr<programHandlerStrategy>()> DockerPython;
  // The one process-wide Blockly interpreter.
  std::function<programHandlerStrategy*()> Blockly;
  // The start-position script with the servo model, limited to the time-out.
  std::function<platform::Error(const platform::Context&, std::string_view servoModel,
                                std::chrono::nanoseconds executeTimeout)>
      StartPosition;
  // The connector the results go through.
  std::function<std::shared_ptr<lmf_lib::channel_client::service_connector::IConnector>()> Connector;
  // The time limit of a program, read when it arrives: the one the mode
  // messages tell the service. Unset: the settings' ExecuteTimeout.
  std::function<std::chrono::nanoseconds()> ExecuteTimeout;
};
ProgramHandlerLinks DefaultProgramHandlerLinks();

class ProgramHandler final : public lmf_lib::channel_client::service_connector::IMessageReceiver {
 public:
  ProgramHandler(app_context::context_types::ProgramExecuteSettings settings, std::string servodriveModel,
                 std::unique_ptr<programLogger> logger, ProgramHandlerLinks links = DefaultProgramHandlerLinks());

  // Stops the waits of programs not started yet and joins every program.
  ~ProgramHandler() override;
  ProgramHandler(const ProgramHandler&) = delete;
  ProgramHandler& operator=(const ProgramHandler&) = delete;

  // Checks and decodes the program, then starts it on a task of the
  // handler's own and returns; failures go to the error text logger. `ctx`
  // is the context of the link the program came on: the program ends with
  // it (its outputs off, nothing sent, no start position), and one that has
  // not started by then never does. A program refused (kMaxPrograms running
  // or waiting) is answered at once with a result that says why.
  void ReceiveMessage(const platform::Context& ctx, const lmf_lib::channel_client::message::Message& msg) override;
  // Waits (at most kLinkProgramsEndWait) until the programs of every ended
  // link, `link` among them, have ended.
  platform::Error EndLinkWork(const platform::Context& link) override;
  // Waits until every program started so far has ended, with its result sent
  // and the arm back.
  void WaitPrograms();

  // The runner for `language` (in any letter case), or null.
  std::shared_ptr<programHandlerStrategy> initStrategy(std::string_view language, bool runInContainer) const;
  // Whether programs (and results) of `language` are logged.
  bool isLog(std::string_view language) const;
  platform::Error sendResultToService(const ProgramResultMessageFromDevice& result,
                                      const lmf_lib::channel_client::message::ChannelIdentifier& destination) const;
  platform::Error setRobotToStartPosition(const platform::Context& ctx) const;

  // A message without a business part, or not "PROGRAMING_GROUP" "PROGRAM";
  // the texts start with this operation's name.
  static platform::Error validateMessage(const lmf_lib::channel_client::message::Message& msg);
  // The program in the message's data.
  static std::expected<ProgramMessageToDevice, platform::Error> parseProgram(
      const lmf_lib::channel_client::message::Message& msg);

 private:
  // One program from its arrival to its end: what a program task does.
  void handle(const platform::Context& ctx, const platform::Context& link, const ProgramMessageToDevice& program,
              const std::string& sender);
  platform::Error run(const platform::Context& groupCtx, const platform::Context& runCtx, const platform::Context& link,
                      const ProgramMessageToDevice& program, const std::string& sender);
  // Answers a program the device does not run with `why` in "error_qx_sdk".
  void answerRefusal(const ProgramMessageToDevice& program, const std::string& sender, const std::string& why) const;

  struct Task {
    std::thread thread;
    platform::Context link;  // of the link the program came on
  };

  const app_context::context_types::ProgramExecuteSettings settings_;
  const std::string servodriveModel_;
  const std::unique_ptr<programLogger> logger_;
  const ProgramHandlerLinks links_;

  // Cloud Blockly programs take this one token before they start, so those
  // waiting for the interpreter can be told that their link has ended.
  platform::Chan<std::monostate> blocklySlot_{1};
  const platform::Context stop_ = platform::WithCancel(platform::Context());

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  std::uint64_t nextTask_ = 0;                 // guarded by tasksMu_
  std::map<std::uint64_t, Task> tasks_;          // running or waiting; guarded by tasksMu_
  std::vector<std::thread> ended_;              // to be joined; guarded by tasksMu_
};

// The language in English title case ("python" -> "Python").
std::string TitleCase(std::string_view language);

// A handler on the configuration's program settings and servo model; with no
// logger, the file logger on the configured directory. Null when the
// configuration holds no program settings (the reason is printed).
std::shared_ptr<ProgramHandler> NewProgramHandler(app_context::AppContext& config,
                                                  std::unique_ptr<programLogger> logger = nullptr);

}  // namespace gripton_remote_control::program_handler
