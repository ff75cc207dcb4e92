/*
 * Checks which SDK calls ResetPWMOutputs makes and in what order, and what the "vexosdk_grpc"
 * entry of the plugin set does on each side of the connection. A recording SDK object answers
 * every call from a scripted handler; the calls it kept are then turned into text or counted and
 * compared with what is expected. No plugin process is started.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "qxsdk_client/launcher/client_rpc.h"
#include "qxsdk_client/proto/plugin_def.h"
#include "qxsdk_client/proto/vexo_sdk_api_testing.h"

namespace qxsdk_client::launcher {
namespace {

using proto::testing::Call;
using proto::testing::RecordingVexoSdkApi;
using proto::testing::Reply;
using proto::testing::Value;

// A call as "Method(arg, arg, ...)".
std::string Show(const Call& c) {
  // The prefix is cut by its length of seven alone, so a shorter method name would make substr
  // throw. QX_SDK_LinkPWMToController with 11, 10 and 64 becomes "LinkPWMToController(11,10,64)".
  std::string s = c.method.substr(std::string("QX_SDK_").size()) + "(";
  for (size_t i = 0; i < c.args.size(); ++i) {
    if (i) s += ",";
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            s += v;
          } else {
            s += std::to_string(v);
          }
        },
        c.args[i]);
  }
  return s + ")";
}

TEST(ResetPWMOutputs, SwitchesThePCA9685OffThroughCH341ElseCP2112) {
  struct Case {
    const char* name;
    Reply link_via_ch341;
    std::vector<std::string> want;
  };
  const std::vector<std::string> via_ch341 = {
      "CreateModelComponent(connector,i2c,ch341)", "CreateModelComponent(connector,pwm,pca9685)",
      "LinkPWMToController(11,10,64)", "Sigmod_PWM_ResetAll(11)"};
  const std::vector<std::string> via_cp2112 = {
      "CreateModelComponent(connector,i2c,ch341)", "CreateModelComponent(connector,pwm,pca9685)",
      "LinkPWMToController(11,10,64)",           "CreateModelComponent(connector,i2c,cp2112)",
      "LinkPWMToController(11,12,64)",           "Sigmod_PWM_ResetAll(11)"};
  // Either an error text or a nonzero code makes a failed link, so each also appears without the
  // other.
  const std::vector<Case> cases = {
      {"linked", {}, via_ch341},
      {"sdk error", {{}, "I2C adapter not found", 211001, {}}, via_cp2112},
      {"text without a code", {{}, "odd", 0, {}}, via_cp2112},
      {"code without a text", {{}, "", 1, {}}, via_cp2112},
      // An unreachable plugin is no failed link.
      {"call error", {{}, "", 0, platform::Error::New("unavailable")}, via_ch341},
  };
  for (const auto& c : cases) {
    RecordingVexoSdkApi api([&](const Call& call) -> Reply {
      if (call.method == "QX_SDK_CreateModelComponent") {
        const auto& model = std::get<std::string>(call.args[2]);
        // Distinct ids let the link calls show which component they name: ch341 is 10, pca9685 is
        // 11, anything else, here cp2112, is 12.
        return {{int64_t{model == "ch341" ? 10 : model == "pca9685" ? 11 : 12}}, "", 0, {}};
      }
      // Only the link to controller 10 follows the case; a second link, to 12, gets the empty
      // reply of the "linked" case.
      if (call.method == "QX_SDK_LinkPWMToController" && std::get<int64_t>(call.args[1]) == 10) {
        return c.link_via_ch341;
      }
      return {};
    });
    ResetPWMOutputs(api);
    std::vector<std::string> got;
    for (const auto& call : api.Calls()) got.push_back(Show(call));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ResetPWMOutputs, GoesOnWhenEveryCallFails) {
  RecordingVexoSdkApi api([](const Call&) { return Reply{{}, "", 0, platform::Error::New("unavailable")}; });
  ResetPWMOutputs(api);
  // Four calls are the CH341 sequence: create, create, link, reset. The failed creates return no
  // ids, yet the reset is still sent.
  ASSERT_EQ(api.Calls().size(), 4u);
  EXPECT_EQ(api.Calls().back().method, "QX_SDK_Sigmod_PWM_ResetAll");
}

TEST(VexoSdkGRPCPlugin, HostSetAndHooks) {
  ASSERT_EQ(proto::PluginMap.size(), 1u);
  ASSERT_TRUE(proto::PluginMap.contains("vexosdk_grpc"));
  auto& host_side = *proto::PluginMap.at("vexosdk_grpc");
  plugin::ServiceRegistrar registrar;
  // A true Error is a failure: the host's side must refuse to serve and leave the registrar empty,
  // so that the one service counted below comes from the plugin's side.
  EXPECT_TRUE(host_side.GRPCServer(registrar)) << "the host's plugin has nothing to serve";
  EXPECT_TRUE(registrar.services().empty());

  // Creating a channel does not connect yet, so a socket that does not exist is enough to make the
  // client object.
  auto channel = grpc::CreateChannel("unix:/nonexistent/plugin.sock", grpc::InsecureChannelCredentials());
  auto dispensed = host_side.GRPCClient(channel);
  ASSERT_TRUE(dispensed);
  auto* api = std::any_cast<std::shared_ptr<proto::VexoSdkApi>>(&*dispensed);
  ASSERT_NE(api, nullptr);
  ASSERT_TRUE(*api);

  proto::VexoSdkGRPCPlugin plugin_side(std::make_shared<RecordingVexoSdkApi>());
  EXPECT_FALSE(plugin_side.GRPCServer(registrar));
  EXPECT_EQ(registrar.services().size(), 1u);
  EXPECT_EQ(proto::Handshake.cookie_key, "BASIC_PLUGIN");
  EXPECT_EQ(proto::Handshake.protocol_version, 1);
  EXPECT_EQ(proto::Handshake.cookie_value.size(), 5u);
}

}  // namespace
}  // namespace qxsdk_client::launcher
