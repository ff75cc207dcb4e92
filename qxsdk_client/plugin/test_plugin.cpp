// A small plugin for the framework's tests: serves a few VexoSdk rpcs with
// canned answers, or misbehaves on request.
//
//   test_plugin                    serve (stops at the end of standard input,
//                                  or when QX_SDK_DestroySDK asks it to)
//   test_plugin spawn-child        serve, with a child of its own in its group
//   test_plugin announce <line>    write <line> instead of an announcement,
//                                  then wait for the end of standard input
//   test_plugin silent             never announce; wait for the end of input
//   test_plugin exit <n>           write a line to standard error, exit n
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <grpcpp/server_context.h>

#include "platform/context.h"
#include "qxsdk_client/plugin/handshake.h"
#include "qxsdk_client/plugin/server.h"
#include "qxsdk_client/proto/VexoSdk.grpc.pb.h"

namespace {

using qxsdk_client::plugin::GRPCPlugin;
using qxsdk_client::plugin::ServiceRegistrar;

class TestService final : public proto::VexoSdk::Service {
 public:
  explicit TestService(platform::Context stop) : stop_(std::move(stop)) {}

  grpc::Status QX_SDK_Device_ModelList(grpc::ServerContext*, const proto::QX_SDK_Device_ModelListParams* req,
                                       proto::QX_SDK_Device_ModelListReturn* rep) override {
    if (req->devicetype() == "servodrive") {
      rep->set_modellist("mg996r,sg90");
    } else {
      rep->set_errortext("unknown device type " + req->devicetype());
      rep->set_errorcode(140001);
    }
    return grpc::Status::OK;
  }

  // Prints the way the SDK does: plain buffered standard output, no flush.
  grpc::Status QX_SDK_Sensor_VoltageSensor_Voltage(grpc::ServerContext*,
                                                   const proto::QX_SDK_Sensor_VoltageSensor_VoltageParams*,
                                                   proto::QX_SDK_Sensor_VoltageSensor_VoltageReturn* rep) override {
    rep->set_result(5.25f);
    std::cout << "SKD: result\n";
    return grpc::Status::OK;
  }

  grpc::Status QX_SDK_InitSDK(grpc::ServerContext*, const proto::QX_SDK_InitSDKParams* req,
                              proto::QX_SDK_InitSDKReturn*) override {
    std::cerr << "init log level " << req->loglevel() << std::endl;
    return grpc::Status::OK;
  }

  // A synchronous turn that takes `angle` milliseconds.
  grpc::Status QX_SDK_Exec_ServoDrive_Turn(grpc::ServerContext*, const proto::QX_SDK_Exec_ServoDrive_TurnParams* req,
                                           proto::QX_SDK_Exec_ServoDrive_TurnReturn* rep) override {
    std::cout << "turning " << req->angle() << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(req->angle()));
    rep->set_errortext("turned");
    return grpc::Status::OK;
  }

  grpc::Status QX_SDK_DestroySDK(grpc::ServerContext*, const proto::QX_SDK_DestroySDKParams*,
                                 proto::QX_SDK_DestroySDKReturn*) override {
    stop_.Cancel();
    return grpc::Status::OK;
  }

 private:
  platform::Context stop_;
};

class TestPlugin final : public GRPCPlugin {
 public:
  explicit TestPlugin(platform::Context stop) : stop_(std::move(stop)) {}
  platform::Error GRPCServer(ServiceRegistrar& server) override {
    server.RegisterService(std::make_unique<TestService>(stop_));
    return nullptr;
  }
  std::expected<std::any, platform::Error> GRPCClient(std::shared_ptr<grpc::Channel>) override {
    return std::unexpected(platform::Error::New("host side only"));
  }

 private:
  platform::Context stop_;
};

void WaitForEndOfInput() {
  char buf[256];
  for (;;) {
    iovec iov{buf, sizeof buf};
    const ssize_t n = readv(STDIN_FILENO, &iov, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

int ServeTestPlugin() {
  const platform::Context stop = platform::WithCancel(platform::Context::Background());
  qxsdk_client::plugin::ServeConfig cfg;
  cfg.handshake = qxsdk_client::plugin::Handshake;
  cfg.plugins.emplace("vexosdk", std::make_shared<TestPlugin>(stop));
  cfg.ctx = stop;
  return qxsdk_client::plugin::Serve(cfg);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "serve";
  if (mode == "serve") return ServeTestPlugin();
  if (mode == "spawn-child") {
    // Before any thread starts. The child stays in the plugin's group and,
    // like the plugin, ends with the host's end of standard input.
    const pid_t child = fork();
    if (child < 0) return 3;
    if (child == 0) {
      WaitForEndOfInput();
      _exit(0);
    }
    return ServeTestPlugin();
  }
  if (mode == "announce" && argc > 2) {
    std::cout << argv[2] << std::endl;
    WaitForEndOfInput();
    return 0;
  }
  if (mode == "silent") {
    WaitForEndOfInput();
    return 0;
  }
  if (mode == "exit" && argc > 2) {
    std::cerr << "failing on purpose" << std::endl;
    return atoi(argv[2]);
  }
  std::cerr << "usage: test_plugin [serve|spawn-child|announce <line>|silent|exit <n>]" << std::endl;
  return 2;
}
