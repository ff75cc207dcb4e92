// sim_joystick_host: owns a simulated gamepad (sim_joystick.h) for processes that are not C++
// tests, such as the main program run by an end-to-end test.
//
//   sim_joystick_host [--name TEXT] [--axes N] [--buttons N] [--rest AXIS=VALUE]... [--unplugged]
//
// --rest: an axis that rests at VALUE rather than 0 (a trigger: --rest 2=-32767).
//
// Prints one JSON line {"env":{"LD_PRELOAD":"...","UMOCKDEV_DIR":"..."},"device":"/dev/input/js0"}
// (start the program under test with that environment), then reads commands from standard
// input, one per line, and answers each with one JSON line ({"ok":true} or {"ok":false,...}):
//   plug | unplug           bring the pad in / take it away
//   axis N VALUE            move axis N to VALUE (-32767..32767)
//   button N 0|1            release / press button N
//   opens                   {"ok":true,"opens":N}: how often the device was opened
//   quit                    end (so does the end of input); stop the program under test first
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/sim_joystick/sim_joystick.h"

// Read by ThreadSanitizer while it starts up: it must not call instrumented code.
extern "C" __attribute__((no_sanitize_thread)) const char* __tsan_default_suppressions() {
  return tests::sim::kTsanSuppressions;
}

int main(int argc, char** argv) {
  tests::sim::JoystickOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "sim_joystick_host: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--name") {
      options.name = next();
    } else if (a == "--axes") {
      options.axes = std::stoi(next());
    } else if (a == "--buttons") {
      options.buttons = std::stoi(next());
    } else if (a == "--rest") {
      const std::string v = next();
      const auto eq = v.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "sim_joystick_host: --rest needs AXIS=VALUE\n");
        return 2;
      }
      options.resting_axes.emplace_back(std::stoi(v.substr(0, eq)), static_cast<int16_t>(std::stoi(v.substr(eq + 1))));
    } else if (a == "--unplugged") {
      options.plugged = false;
    } else {
      std::fprintf(stderr, "sim_joystick_host: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  auto testbed = tests::sim::Testbed::Create();
  if (!testbed) {
    std::fprintf(stderr, "sim_joystick_host: %s\n", testbed.error().c_str());
    return 1;
  }
  auto pad = tests::sim::SimJoystick::Create(**testbed, options);
  if (!pad) {
    std::fprintf(stderr, "sim_joystick_host: %s\n", pad.error().c_str());
    return 1;
  }
  nlohmann::ordered_json hello;
  for (const auto& kv : (*testbed)->ChildEnvironment()) {
    const auto eq = kv.find('=');
    hello["env"][kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  hello["device"] = (*pad)->DevicePath();
  std::cout << hello.dump() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    nlohmann::ordered_json answer{{"ok", true}};
    if (cmd == "quit") {
      std::cout << answer.dump() << std::endl;
      break;
    } else if (cmd == "plug") {
      (*pad)->Plug();
    } else if (cmd == "unplug") {
      (*pad)->Unplug();
    } else if (cmd == "axis" || cmd == "button") {
      int n = -1, v = 0;
      if (!(in >> n >> v) || n < 0 || n > 255) {
        answer = {{"ok", false}, {"error", "usage: " + cmd + " N VALUE"}};
      } else if (!(cmd == "axis" ? (*pad)->SetAxis(static_cast<uint8_t>(n), static_cast<int16_t>(v))
                                 : (*pad)->SetButton(static_cast<uint8_t>(n), v != 0))) {
        answer = {{"ok", false}, {"error", "unplugged"}};
      }
    } else if (cmd == "opens") {
      answer["opens"] = (*pad)->Opens();
    } else {
      answer = {{"ok", false}, {"error", "unknown command " + cmd}};
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
