/*
 * Runs the application in a local object and returns its error; the outcome of parsing does not
 * steer this.
 */
#include "gripton_remote_control/service/service.h"

#include "gripton_remote_control/app/app.h"
#include "gripton_remote_control/service/command_line.h"

namespace gripton_remote_control::service {

platform::Error Service(const std::vector<std::string>& args) {
  ParseCommandLine(args);
  app::App a;
  return a.RunApp();
}

}  // namespace gripton_remote_control::service
