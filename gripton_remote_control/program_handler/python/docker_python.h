// The container Python runner: runs a cloud program in a fresh container of
// the image "libqxsdk_python" with the CH341 adapter's I2C device passed
// through, collects its output and removes the container afterwards.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "gripton_remote_control/program_handler/outputs/outputs_off.h"
#include "gripton_remote_control/program_handler/python/docker_client.h"
#include "gripton_remote_control/program_handler/types/program_types.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::program_handler::python {

inline constexpr std::string_view kContainerImage = "libqxsdk_python";

struct DockerPythonOptions {
  // Where the I2C adapters are listed.
  std::string i2cDevDir = "/sys/class/i2c-dev/";
  // The engine's client configuration; unset: from the environment.
  std::optional<DockerClientConfig> client;
  // Switches the PCA9685's outputs off after a container that ran and did
  // not end well (failed, stopped, out of time); none: nothing is switched.
  std::function<platform::Error()> outputsOff = outputs::SwitchOffProgramOutputs;
};

class DockerPython : public programHandlerStrategy {
 public:
  explicit DockerPython(DockerPythonOptions options = {}) : options_(std::move(options)) {}

  std::expected<ProgramResultMessageFromDevice, platform::Error> HandleProgram(
      const platform::Context& ctx, const ProgramMessageToDevice& program) override;

  // The device name (i2c-N) of the first adapter whose name holds "i2c-ch341-usb".
  std::pair<std::string, platform::Error> getFilenameCH341() const;

 private:
  std::pair<std::string, platform::Error> createContainer(const std::string& code);
  platform::Error runContainer(const platform::Context& ctx);
  platform::Error writeResultFromContainerOutput(const platform::Context& ctx, ProgramResultMessageFromDevice& result);
  platform::Error shutdownContainer(const platform::Context& ctx);

  DockerPythonOptions options_;
  std::string containerId_;
  int64_t exitCode_ = 0;  // the container's, once it has ended
  std::unique_ptr<DockerClient> docker_;
};

}  // namespace gripton_remote_control::program_handler::python
