// A host process for the SDK client's end-to-end tests. Blocks the
// termination signals as the program's main does, makes the client at once
// (like the program's start-up) and then obeys one command per line on
// standard input, answering each with one line:
//   ping               -> pong
//   pid                -> the live plugin's process id
//   stop               -> sends Stop to the client's watcher; "stopped"
//   reset              -> ResetClient; "reset"
//   client             -> makes a client if there is none; the plugin's id
//   models             -> GetModelList as {"models":[...],"error":"..."}
//   pwm PORT OFF       -> a CH341 adapter and the PCA9685 at 0x40 linked, and
//                         the duty of PORT set to 0..OFF; "ok" or the error
//   exit               -> ends with status 3 (end of input: status 4)
// Options: --plugin-dir DIR takes qxsdk.bin from DIR instead of beside this
// executable. Nothing is printed before the client exists.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/drivers/sdk/models.h"
#include "platform/process_signals.h"

namespace drivers = gripton_remote_control::drivers;

namespace {

void Answer(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test waits for it
}

std::string Pwm(int port, int off) {
  auto api = drivers::Client()->VexoSdkApi;
  auto adapter = api->QX_SDK_CreateModelComponent("connector", "i2c_adapter", "ch341");
  if (auto err = drivers::SDKResultError(adapter)) return err.Message();
  auto pwm = api->QX_SDK_CreateModelComponent("connector", "pwm", "pca9685");
  if (auto err = drivers::SDKResultError(pwm)) return err.Message();
  if (auto err = drivers::SDKResultError(api->QX_SDK_LinkPWMToController(pwm.descriptor, adapter.descriptor, 0x40))) {
    return err.Message();
  }
  if (auto err = drivers::SDKResultError(api->QX_SDK_Sigmod_PWM_SetPortDutyCycle(pwm.descriptor, port, 0, off))) {
    return err.Message();
  }
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  if (auto err = platform::BlockTerminationSignals()) {
    std::cerr << err.Message() << std::endl;
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--plugin-dir") drivers::SetPath(argv[i + 1]);
  }
  Answer("ready " + std::to_string(drivers::Client()->Client->Pid()));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "ping") {
      Answer("pong");
    } else if (cmd == "pid" || cmd == "client") {
      Answer(std::to_string(drivers::Client()->Client->Pid()));
    } else if (cmd == "stop") {
      auto client = drivers::Client();
      const auto st = client->controlSignal.Send(qxsdk_client::launcher::Stop);
      Answer(st == platform::ChanStatus::kOk ? "stopped" : "not taken");
    } else if (cmd == "reset") {
      drivers::ResetClient();
      Answer("reset");
    } else if (cmd == "models") {
      auto [models, err] = drivers::GetModelList();
      Answer(nlohmann::json{{"models", models}, {"error", err ? err.Message() : ""}}.dump());
    } else if (cmd == "pwm") {
      int port = 0, off = 0;
      in >> port >> off;
      Answer(Pwm(port, off));
    } else if (cmd == "exit") {
      return 3;
    } else {
      Answer("unknown command");
    }
  }
  return 4;
}
