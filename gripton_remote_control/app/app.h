// The application: its start-up in order, serving, and its stop on a
// termination signal.
#pragma once

#include "platform/error.h"

namespace gripton_remote_control::app {

struct App {
  // Loads the settings and the log afresh, creates the remote-control manager
  // and the device workers, prepares the cloud link and serves HTTP until
  // SIGHUP, SIGINT, SIGTERM or SIGQUIT. Returns once the server has stopped
  // or a start-up step failed.
  platform::Error RunApp();
};

}  // namespace gripton_remote_control::app
