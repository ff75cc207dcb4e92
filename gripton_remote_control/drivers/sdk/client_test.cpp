// The program's SDK client against the real qxsdk.bin, which the build puts
// beside this executable (where Client looks for it).
#include "gripton_remote_control/drivers/sdk/client.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "gripton_remote_control/drivers/sdk/models.h"
#include "lmf_lib/helpers/json/json.h"
#include "platform/process_signals.h"
#include "qx_sdk_blockly/app/wrapper/client.h"
#include "qxsdk_client/launcher/descriptor_generation.h"
#include "tests/support/sim_i2c/sim_i2c.h"

namespace gripton_remote_control::drivers {
namespace {

using namespace std::chrono_literals;

// As the program's main does before any thread starts: every client's watcher
// takes the termination signals through the process's hub.
const bool signals_blocked = !platform::BlockTerminationSignals();

// Fixture for the tests that use the process-wide client. TearDown resets it even after a failed
// assertion, so the next test starts without a plugin and its first Client call makes one with the
// environment of that moment.
class SdkClientTest : public ::testing::Test {
 protected:
  // The blocking itself runs when the namespace-scope constant is initialised, before main. Here
  // its result only stops a test from starting a client when blocking had failed.
  void SetUp() override { ASSERT_TRUE(signals_blocked); }
  void TearDown() override { ResetClient(); }
};

// Children of this process running qxsdk.bin.
int PluginChildren() {
  // Counts through /proc, where a child that has ended but has not been waited for still has its
  // entry. A count of 0 therefore means reaped, not merely killed. The -1 for an unreadable /proc
  // matches neither 0 nor 1, so the comparisons in the tests fail on it.
  int n = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* e = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state;
    long ppid = 0;
    // The first four fields of stat are pid, command name in parentheses, state and parent pid.
    // Reading by blanks is enough because the name looked for contains none. Entries that are not
    // processes fail to open or do not match.
    if (stat >> pid >> comm >> state >> ppid && ppid == ::getpid() && comm == "(qxsdk.bin)") ++n;
  }
  closedir(proc);
  return n;
}

TEST_F(SdkClientTest, ModelListHasTheSixDeviceTypes) {
  auto [models, err] = GetModelList();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(models, testing::ElementsAre(
                          "i2c_adapter ch341,cp2112", "pwm pca9685",
                          "servodrive mg90s,q7350,mg996,corona_ds929mg,corona_sb9039,corona_ds843mg,corona_ds238mg",
                          "servodrive_rotate mg996r", "voltage_sensor ina219", "led ky016"));
  auto text = lmf_lib::helpers::json::Marshal(ModelList{models});
  ASSERT_TRUE(text);
  // The prefix is exactly 30 characters: 15 for the opening brace, key, colon and bracket, then
  // the quote, "i2c_adapter", a blank and "ch". It pins the key and the order, and the round trip
  // below covers the rest.
  EXPECT_EQ(text->substr(0, 30), R"({"model_list":["i2c_adapter ch)");
  auto back = lmf_lib::helpers::json::Unmarshal<ModelList>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Models, models);
}

TEST_F(SdkClientTest, ModelsOfOneDeviceType) {
  auto servos = GetModels("servodrive");
  ASSERT_TRUE(servos) << servos.error().Message();
  EXPECT_THAT(*servos, testing::ElementsAre("mg90s", "q7350", "mg996", "corona_ds929mg", "corona_sb9039",
                                            "corona_ds843mg", "corona_ds238mg"));
  // 140001 is not the one code GetModels lets pass, so it comes back wrapped, with the device type
  // named in the message.
  auto unknown = GetModels("foo");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "не удалось получить список моделей устройства foo: errorCode:140001 - errorText:Invalid device type");
}

TEST_F(SdkClientTest, FailuresOfThePluginGone) {
  auto client = Client();
  // A plugin killed through its client does not count as ended by itself, so the Client calls
  // inside GetModelList and GetModels return this same dead client instead of starting another
  // plugin.
  client->KillPlugin();
  auto [models, err] = GetModelList();
  EXPECT_TRUE(models.empty());
  ASSERT_TRUE(err);
  // The first device type already fails, hence no entries. The code is 0 because the plugin sent
  // no reply; the failure is carried by the call error alone, which is why the text must not end
  // in "<nil>".
  EXPECT_THAT(err.Message(), testing::StartsWith("getModelList i2c_adapter errorCode:0 - errorText:, err:"));
  EXPECT_THAT(err.Message(), testing::Not(testing::EndsWith("err:<nil>")));
  auto servos = GetModels("servodrive");
  ASSERT_FALSE(servos);
  EXPECT_THAT(servos.error().Message(), testing::StartsWith("не удалось получить список моделей устройства servodrive: "));
}

// A plugin that ended by itself (killed from outside, crashed) is started
// again by the next use, for the whole program; calls through the old one
// fail as calls. One the program killed is not.
TEST_F(SdkClientTest, APluginThatEndedByItselfIsStartedAgain) {
  auto old = Client();
  // The signal goes straight to the process and bypasses KillPlugin, so the client sees an end it
  // did not ask for.
  ASSERT_EQ(::kill(old->Client->Pid(), SIGKILL), 0);
  // The exit is noticed asynchronously. The deadline turns an exit that is never noticed into a
  // failed assertion instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!old->Client->Exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(old->PluginEndedByItself());
  const auto gone = old->VexoSdkApi->QX_SDK_Device_ModelList("servodrive");
  EXPECT_EQ(gone.errorCode, 0);
  EXPECT_TRUE(gone.callError) << "the old plugin answers nothing";
  auto again = Client();
  EXPECT_NE(again, old);
  // Client has to replace the bindings' client too, otherwise Blockly calls would keep going to
  // the dead plugin.
  EXPECT_EQ(qx_sdk_blockly::app::wrapper::Client(), again);
  EXPECT_FALSE(again->PluginEndedByItself());
  auto servos = GetModels("servodrive");
  ASSERT_TRUE(servos) << servos.error().Message();
  EXPECT_EQ(servos->front(), "mg90s");
  // The opposite case: after a deliberate kill Client keeps returning the same client. Only a
  // reset, here the one in TearDown, makes room for a new one.
  again->KillPlugin();
  EXPECT_FALSE(again->PluginEndedByItself());
  EXPECT_EQ(Client(), again);
}

TEST(SdkResultRule, CodeFirstThenCallError) {
  const auto gone = platform::Error::New("rpc error: code = Unavailable");
  // Both errors are given and the code wins; the call error does not appear in the text at all.
  EXPECT_EQ(SDKResultError(140001, "Invalid device type", gone).Message(),
            "errorCode:140001 - errorText:Invalid device type");
  EXPECT_EQ(SDKResultError(0, "", gone), gone);
  EXPECT_FALSE(SDKResultError(0, "", nullptr));
  EXPECT_EQ(SDKResultError(1, "", nullptr).Message(), "errorCode:1 - errorText:");
}

// After a reset the new plugin counts its descriptors from 0 again; a
// descriptor of the old one must not reach it and name the new component.
TEST_F(SdkClientTest, OldDescriptorsNeverReachANewPlugin) {
  auto old = Client();
  ASSERT_EQ(qx_sdk_blockly::app::wrapper::Client(), old);
  ASSERT_EQ(SDKResultError(old->VexoSdkApi->QX_SDK_InitSDK(1)), nullptr);
  const auto old_pwm = old->VexoSdkApi->QX_SDK_CreateModelComponent("connector", "pwm", "pca9685");
  ASSERT_EQ(SDKResultError(old_pwm), nullptr);

  ResetClient();
  EXPECT_EQ(qx_sdk_blockly::app::wrapper::Client(), nullptr);
  // The exit is already visible when ResetClient returns, so no waiting is needed here.
  EXPECT_TRUE(old->Client->Exited());
  // Still usable by a thread that held it: its calls fail as calls.
  const auto late = old->VexoSdkApi->QX_SDK_Device_ModelList("pwm");
  EXPECT_TRUE(late.callError);
  EXPECT_EQ(late.errorCode, 0);
  EXPECT_EQ(late.errorText, "");

  auto fresh = Client();
  ASSERT_NE(fresh, old);
  EXPECT_EQ(qx_sdk_blockly::app::wrapper::Client(), fresh);
  auto& api = *fresh->VexoSdkApi;
  ASSERT_EQ(SDKResultError(api.QX_SDK_InitSDK(1)), nullptr);
  const auto new_pwm = api.QX_SDK_CreateModelComponent("connector", "pwm", "pca9685");
  ASSERT_EQ(SDKResultError(new_pwm), nullptr);
  using qxsdk_client::launcher::kPluginDescriptorMask;
  // Checks that the test really sets up the collision: the part of the descriptor under the mask
  // is equal for both plugins, so only the bits outside it can tell the old component from the new
  // one.
  ASSERT_EQ(new_pwm.descriptor & kPluginDescriptorMask, old_pwm.descriptor & kPluginDescriptorMask)
      << "both plugins issued the same descriptor";
  ASSERT_NE(new_pwm.descriptor, old_pwm.descriptor);

  const auto before = api.QX_SDK_Sigmod_PWM_GetResolution(new_pwm.descriptor);
  // If the new component itself answered 110001, the same code for the stale descriptor below
  // would prove nothing.
  ASSERT_NE(before.errorCode, 110001);
  const auto stale = api.QX_SDK_Sigmod_PWM_GetResolution(old_pwm.descriptor);
  // The refusal arrives as an SDK code with no call error, so a caller sees it as an unknown
  // component and not as a lost plugin.
  EXPECT_EQ(stale.errorCode, 110001);
  EXPECT_EQ(stale.errorText, "ComponentRegisterNotDefined");
  EXPECT_FALSE(stale.callError);
  // A destroy of the old descriptor is no destroy of the new component.
  EXPECT_EQ(SDKResultError(api.QX_SDK_DestroyComponent(old_pwm.descriptor)), nullptr);
  // Compared with the earlier reply rather than with success, because this PWM is not linked to an
  // adapter and its reading may itself be an error. What matters is that the destroy changed
  // nothing.
  const auto after = api.QX_SDK_Sigmod_PWM_GetResolution(new_pwm.descriptor);
  EXPECT_EQ(after.errorCode, before.errorCode);
  EXPECT_EQ(after.errorText, before.errorText);
  EXPECT_EQ(after.resolution, before.resolution);
}

TEST_F(SdkClientTest, ConcurrentFirstCallsStartOnePlugin) {
  ASSERT_EQ(PluginChildren(), 0);
  constexpr int kThreads = 4;
  // Holds the threads until all four have arrived, so that their first calls to Client overlap as
  // closely as possible.
  std::latch start(kThreads);
  // Sized before the threads start: each writes only its own element, and the vector never
  // reallocates under them. The elements are read after the joins.
  std::vector<std::shared_ptr<ClientRPC>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = Client();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(PluginChildren(), 1);
  ResetClient();
  EXPECT_EQ(PluginChildren(), 0) << "the reset reaps the plugin";
}

// A call in progress when the plugin is killed returns as a failed call.
TEST_F(SdkClientTest, PluginKilledMidCall) {
  auto testbed = tests::sim::Testbed::Create();
  ASSERT_TRUE(testbed) << testbed.error();
  auto& bus = (*testbed)->AddBus({.number = 1});
  bus.AddPca9685(0x40);
  // The plugin started now sees the simulated adapter.
  std::vector<std::string> restore;
  // A child gets its environment when it is started, so the variables must be set before the
  // Client call below. Earlier values are kept as "key=value", and a key that was not set is kept
  // bare.
  for (const auto& kv : (*testbed)->ChildEnvironment()) {
    const auto eq = kv.find('=');
    const std::string key = kv.substr(0, eq);
    if (const char* prev = ::getenv(key.c_str())) restore.push_back(key + "=" + prev);
    else restore.push_back(key);
    ::setenv(key.c_str(), kv.substr(eq + 1).c_str(), 1);
  }

  auto client = Client();
  auto& api = *client->VexoSdkApi;
  ASSERT_EQ(SDKResultError(api.QX_SDK_InitSDK(1)), nullptr);
  const auto adapter = api.QX_SDK_CreateModelComponent("connector", "i2c_adapter", "ch341");
  const auto pwm = api.QX_SDK_CreateModelComponent("connector", "pwm", "pca9685");
  const auto led = api.QX_SDK_CreateModelComponent("executor", "led", "ky016");
  ASSERT_EQ(SDKResultError(adapter), nullptr);
  ASSERT_EQ(SDKResultError(pwm), nullptr);
  ASSERT_EQ(SDKResultError(led), nullptr);
  ASSERT_EQ(SDKResultError(api.QX_SDK_LinkPWMToController(pwm.descriptor, adapter.descriptor, 0x40)), nullptr);
  ASSERT_EQ(SDKResultError(api.QX_SDK_LinkLedToController(led.descriptor, pwm.descriptor, 0, 1, 2)), nullptr);
  (*testbed)->ClearFrames();

  // Written by the caller thread and read only after its join, so it needs no lock.
  qxsdk_client::proto::QX_SDK_Exec_RGB_LED_FlashingWithPauseResult flashing;
  std::thread caller([&] {
    // Minutes of flashing, waited for.
    flashing = api.QX_SDK_Exec_RGB_LED_FlashingWithPause(led.descriptor, 200, 0, 0, 1000, 1000, 100, false);
  });
  // Under way once the LED's red channel has been written.
  const bool flashing_started = (*testbed)->WaitForFrames(
      [](const std::vector<tests::sim::Frame>& frames) {
        // The frames were cleared after the links were made, so a match comes from the flashing
        // and not from the setup. In a write to the chip the first byte selects the register.
        for (const auto& f : frames) {
          if (f.address == 0x40 && f.direction == tests::sim::Direction::kWrite && !f.bytes.empty() &&
              f.bytes[0] == 0x06) {
            return true;
          }
        }
        return false;
      },
      60s);
  // Runs even when the wait timed out, because killing the plugin is what lets the blocked call
  // return. The wait's result is checked only after the join: leaving the test early with a
  // joinable thread would terminate the process.
  ResetClient();  // kills the plugin
  caller.join();
  EXPECT_TRUE(flashing_started);
  EXPECT_TRUE(flashing.callError);
  EXPECT_EQ(flashing.errorCode, 0);
  EXPECT_EQ(flashing.errorText, "");

  // An entry without "=" marks a variable that did not exist before and is removed again. One with
  // "=" gets its old value back, which may be empty.
  for (const auto& kv : restore) {
    const auto eq = kv.find('=');
    if (eq == std::string::npos) ::unsetenv(kv.c_str());
    else ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }
}

}  // namespace
}  // namespace gripton_remote_control::drivers
