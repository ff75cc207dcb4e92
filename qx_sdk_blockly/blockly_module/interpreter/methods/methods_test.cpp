/*
 * Runs calls of the bound functions as JavaScript in a VM, with a recording fake in place of the
 * SDK, and checks the result objects and the SDK calls they lead to. The fixture puts one client
 * both in the shared slot and in the run, because a binding halts the run when the two differ. A
 * test usually scripts the fake's replies with a responder, evaluates a call through Eval or
 * ErrorOf, and then reads the returned text or the recorded calls. Recorded calls pile up within a
 * test, so they are cleared before a new count.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "qx_sdk_blockly/app/wrapper/client.h"
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.h"
#include "qxsdk_client/proto/vexo_sdk_api_testing.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {
namespace {

namespace pt = qxsdk_client::proto::testing;
using qxsdk_client::launcher::ClientRPC;

// The fifty bindings in a VM over a recording fake of the SDK.
class Bound : public ::testing::Test {
 protected:
  // The order matters: the client must exist before the run refers to it, and the VM before the
  // functions are bound into it. ASSERT stops a test early here, since no later check means
  // anything without a VM or with a binding missing.
  void SetUp() override {
    fake_ = std::make_shared<pt::RecordingVexoSdkApi>();
    client_ = std::make_shared<ClientRPC>(nullptr, fake_);
    app::wrapper::SetClient(client_);
    auto made = vm::Vm::New();
    ASSERT_TRUE(made.has_value());
    vm_ = std::move(*made);
    // The run keeps only a weak pointer to the client, so client_ must stay alive in the fixture.
    // If it expired, it would match nothing and each SDK call would halt the run.
    run_ = methods::Run{vm_.get(), stop_, client_};
    for (auto& m : MakeBindings(run_)) ASSERT_FALSE(m->SetFunction());
  }
  // The shared client outlives the fixture object, so it is emptied here; otherwise the next test
  // could start with this one's client still set.
  void TearDown() override { app::wrapper::SetClient(nullptr); }

  // Runs `expr` and gives JSON of its value (Data and Error of a result).
  std::string Eval(const std::string& expr) {
    // JSON.stringify leaves out properties that are undefined. A binding that sets no Data
    // therefore shows as {"Error":""}, while one that sets it shows both properties, Data first.
    auto out = vm_->Run("JSON.stringify(" + expr + ")");
    EXPECT_FALSE(out.err) << out.err.Message();
    EXPECT_FALSE(out.halted) << out.haltReason;
    return out.completion;
  }
  // Gives the raw Error text without JSON quoting, so expected strings can be compared as they
  // are. A halt is not checked here; tests about halting look at the VM's output themselves.
  std::string ErrorOf(const std::string& call) {
    auto out = vm_->Run("(" + call + ").Error");
    EXPECT_FALSE(out.err) << out.err.Message();
    return out.completion;
  }

  // Members are destroyed in reverse order, so the VM goes before the client and the fake that its
  // functions reach.
  std::shared_ptr<pt::RecordingVexoSdkApi> fake_;
  std::shared_ptr<ClientRPC> client_;
  std::unique_ptr<vm::Vm> vm_;
  platform::Chan<std::monostate> stop_;
  methods::Run run_;
};

// Needs no VM, as it reads only the static table. Position 17 is pinned by both record type and
// function name, because the two are spelt differently: RgbLedSinglePulse against
// RGB_LED_SinglePulse.
TEST(BindingTable, FiftyNamesInBindingOrder) {
  auto all = Bindings();
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().name, "InitSDK");
  EXPECT_EQ(all[17].type, "RgbLedSinglePulse");
  EXPECT_EQ(all[17].name, "RGB_LED_SinglePulse");
  EXPECT_EQ(all.back().name, "RServoDrive_RotateWithRelativeSpeedOverTime");
  // The set drops duplicates, so a size of 50 proves that no name repeats. With a repeated name,
  // the later binding would replace the earlier one in the VM.
  std::set<std::string_view> names;
  for (const auto& b : all) names.insert(b.name);
  EXPECT_EQ(names.size(), 50u);
}

// Every SDK step of every device block: the label of its SDK error, and
// whether a failed call (code 0) is the block's error or passed over.
TEST_F(Bound, LabelsAndCallErrorsOfEveryStep) {
  // Each row names the script call, the one SDK step to fail, the label expected in the error, and
  // whether a call error at that step is reported. A block with several steps has a row for each.
  // Labels are literal text and need not match the block's name: RServoDrive_Init reports under
  // the SDK function names. The policy can differ too: the link step reports call errors in
  // ServoDrive_CustomInit but ignores them in RServoDrive_CustomInit.
  struct Row {
    const char* call;
    const char* method;
    const char* label;
    bool reported;
  } rows[] = {
      {"I2C_Init('ch341')", "QX_SDK_CreateModelComponent", "I2C_Init", true},
      {"I2C_ReadBytes(1, 64, 2)", "QX_SDK_Connector_I2C_Open", "I2C_Init", false},
      {"I2C_ReadBytes(1, 64, 2)", "QX_SDK_Connector_I2C_ReadBytes", "I2C_ReadBytes", false},
      {"I2C_WriteBytes(1, 64, '[1,2]', 2)", "QX_SDK_Connector_I2C_Open", "I2C_Init", false},
      {"I2C_WriteBytes(1, 64, '[1,2]', 2)", "QX_SDK_Connector_I2C_WriteBytes", "I2C_WriteBytes", false},
      {"GPIO_Init(1, 'pcf8574t', 32)", "QX_SDK_CreateModelComponent", "GPIO_Init", false},
      {"GPIO_Init(1, 'pcf8574t', 32)", "QX_SDK_Connector_GPIO_I2C_SetAddr", "GPIO_Init", false},
      {"GPIO_Init(1, 'pcf8574t', 32)", "QX_SDK_LinkGPIOI2CAdapterToController", "GPIO_Init", true},
      {"PWM_Init(1, 'pca9685', 64)", "QX_SDK_CreateModelComponent", "PWM_Init", false},
      {"PWM_Init(1, 'pca9685', 64)", "QX_SDK_LinkPWMToController", "PWM_Init", true},
      {"PWM_SetFreq(1, 50)", "QX_SDK_Sigmod_PWM_SetFreq", "PWM_SetFreq", false},
      {"PWM_WriteRegBytes(1, 0, '[1]')", "QX_SDK_Sigmod_PWM_WriteRegBytes", "PWM_WriteRegBytes", false},
      {"PWM_ReadRegBytes(1, 0, 1)", "QX_SDK_Sigmod_PWM_ReadRegBytes", "PWM_ReadRegBytes", false},
      {"PWM_ResetPort(1, 0)", "QX_SDK_Sigmod_PWM_ResetPort", "PWM_ResetPort", false},
      {"PWM_ResetAll(1)", "QX_SDK_Sigmod_PWM_ResetAll", "PWM_ResetAll", false},
      {"PWM_SetPortDutyCycle(1, 0, 0, 100)", "QX_SDK_Sigmod_PWM_SetPortDutyCycle", "PWM_SetPortDutyCycle", false},
      {"DistanceSensor_Init(1, 'hc_sr04', 1, 2)", "QX_SDK_CreateModelComponent", "DistanceSensor_Init", false},
      {"DistanceSensor_Init(1, 'hc_sr04', 1, 2)", "QX_SDK_Sensor_DistanceSensor_SetPins", "DistanceSensor_Init", false},
      {"DistanceSensor_Init(1, 'hc_sr04', 1, 2)", "QX_SDK_LinkGPIODeviceToController", "DistanceSensor_Init", true},
      {"DistanceSensor_Distance(1)", "QX_SDK_Sensor_DistanceSensor_Distance", "DistanceSensor_Distance", true},
      {"VoltageSensor_Init(1, 'ina219', 64)", "QX_SDK_CreateModelComponent", "VoltageSensor_Init", false},
      {"VoltageSensor_Init(1, 'ina219', 64)", "QX_SDK_LinkVoltageSensorToController", "VoltageSensor_Init", true},
      {"VoltageSensor_Voltage(1)", "QX_SDK_Sensor_VoltageSensor_Voltage", "VoltageSensor_Voltage", true},
      {"VoltageSensor_VoltageShunt(1)", "QX_SDK_Sensor_VoltageSensor_VoltageShunt", "VoltageSensor_VoltageShunt", true},
      {"VoltageSensor_Current(1)", "QX_SDK_Sensor_VoltageSensor_Current", "VoltageSensor_Current", true},
      {"VoltageSensor_Power(1)", "QX_SDK_Sensor_VoltageSensor_Power", "VoltageSensor_Power", true},
      {"VoltageSensor_ReadRegBytes(1, 2, 2)", "QX_SDK_Sensor_VoltageSensor_ReadRegBytes", "VoltageSensor_ReadRegBytes", false},
      {"VoltageSensor_WriteRegBytes(1, 2, '[1]')", "QX_SDK_Sensor_VoltageSensor_WriteRegBytes", "VoltageSensor_WriteRegBytes", false},
      {"ServoDrive_Init(1, 'mg90s', 0)", "QX_SDK_CreateModelComponent", "ServoDrive_Init", false},
      {"ServoDrive_Init(1, 'mg90s', 0)", "QX_SDK_LinkServodriveToController", "ServoDrive_Init", true},
      {"ServoDrive_CustomInit(1, 0, 2500, 500, 60, 180)", "QX_SDK_CreateDeviceComponent", "ServoDrive_CustomInit", false},
      {"ServoDrive_CustomInit(1, 0, 2500, 500, 60, 180)", "QX_SDK_Exec_ServoDrive_CustomDeviceInit", "ServoDrive_CustomInit", false},
      {"ServoDrive_CustomInit(1, 0, 2500, 500, 60, 180)", "QX_SDK_LinkServodriveToController", "ServoDrive_CustomInit", true},
      {"ServoDrive_Turn(1, 30, true, 60)", "QX_SDK_Exec_ServoDrive_Turn", "ServoDrive_Turn", false},
      {"ServoDrive_TurnWithRelativeSpeed(1, 30, 60, true)", "QX_SDK_Exec_ServoDrive_TurnWithRelativeSpeed", "ServoDrive_TurnWithRelativeSpeed", false},
      {"ServoDrive_Rotate(1, 0, true, 60)", "QX_SDK_Exec_ServoDrive_Rotate", "ServoDrive_Rotate", false},
      {"ServoDrive_RotateWithRelativeSpeed(1, 0, true, 60)", "QX_SDK_Exec_ServoDrive_RotateWithRelativeSpeed", "ServoDrive_RotateWithRelativeSpeed", false},
      {"ServoDrive_MinStepRotate(1, 0, 60, true)", "QX_SDK_Exec_ServoDrive_MinStepRotate", "ServoDrive_MinStepRotate", false},
      {"ServoDrive_TurnByDutyCycle(1, 300)", "QX_SDK_Exec_ServoDrive_TurnByDutyCycle", "ServoDrive_TurnByDutyCycle", false},
      {"ServoDrive_TurnByPulse(1, 1500)", "QX_SDK_Exec_ServoDrive_TurnByPulse", "ServoDrive_TurnByPulse", false},
      {"ServoDrive_MidPosition(1)", "QX_SDK_Exec_ServoDrive_SetPositionToMidWorkingRange", "ServoDrive_MidPosition", false},
      {"ServoDrive_Stop(1)", "QX_SDK_Exec_ServoDrive_Stop", "ServoDrive_Stop", false},
      {"RServoDrive_Init(1, 'mg996r', 0)", "QX_SDK_CreateModelComponent", "QX_SDK_CreateModelComponent", false},
      {"RServoDrive_Init(1, 'mg996r', 0)", "QX_SDK_LinkRServodriveToController", "QX_SDK_LinkRServodriveToController", true},
      {"RServoDrive_CustomInit(1, 0, 1, 2, 3, 4)", "QX_SDK_CreateDeviceComponent", "QX_SDK_CreateDeviceComponent", false},
      {"RServoDrive_CustomInit(1, 0, 1, 2, 3, 4)", "QX_SDK_Exec_RServoDrive_CustomDeviceInit", "QX_SDK_exec_RServoDrive_CustomDeviceInit", false},
      {"RServoDrive_CustomInit(1, 0, 1, 2, 3, 4)", "QX_SDK_LinkRServodriveToController", "QX_SDK_LinkRServodriveToController", false},
      {"RServoDrive_GetState(1)", "QX_SDK_Exec_RServoDrive_GetState", "RServoDrive_GetState", true},
      {"RServoDrive_RotateByPulse(1, 1500, true)", "QX_SDK_Exec_RServoDrive_RotateByPulse", "QX_SDK_Exec_RServoDrive_RotateByPulse", false},
      {"RServoDrive_RotateByPulseOverTime(1, 1500, 10, true)", "QX_SDK_Exec_RServoDrive_RotateByPulseOverTime", "RServoDrive_RotateByPulseOverTime", false},
      {"RServoDrive_RotateWithRelativeSpeed(1, 0, 50, true)", "QX_SDK_Exec_RServoDrive_RotateWithRelativeSpeed", "RServoDrive_RotateWithRelativeSpeed", false},
      {"RServoDrive_RotateWithRelativeSpeedOverTime(1, 0, 50, 10, true)", "QX_SDK_Exec_RServoDrive_RotateWithRelativeSpeedOverTime", "RServoDrive_RotateWithRelativeSpeedOverTime", false},
      {"RServoDrive_Stop(1)", "QX_SDK_Exec_RServoDrive_Stop", "RServoDrive_Stop", false},
      {"RGB_LED_Init(1, 'ky016', 0, 1, 2)", "QX_SDK_CreateModelComponent", "RGB_LED_Init", false},
      {"RGB_LED_Init(1, 'ky016', 0, 1, 2)", "QX_SDK_LinkLedToController", "RGB_LED_Init", true},
      {"RGB_LED_SinglePulse(1, '#00FF00', 500, true)", "QX_SDK_Exec_RGB_LED_SinglePulse", "RGB_LED_SinglePulse", false},
      {"RGB_LED_Flick(1, '#00FF00', 500, 2, true)", "QX_SDK_Exec_RGB_LED_Flicker", "RGB_LED_Flick", false},
      {"RGB_LED_FlashingWithFrequency(1, '#00FF00', 2, 2, true)", "QX_SDK_Exec_RGB_LED_FlashingWithFrequency", "RGB_LED_FlashingWithFrequency", false},
      {"RGB_LED_FlashingWithPause(1, '#00FF00', 2, 200, 100, true)", "QX_SDK_Exec_RGB_LED_FlashingWithPause", "RGB_LED_FlashingWithPause", false},
      {"RGB_LED_Stop(1)", "QX_SDK_Exec_RGB_LED_Stop", "RGB_LED_Stop", false},
  };
  const auto callFailed = platform::Error::New("rpc error: plugin gone");
  for (const Row& row : rows) {
    // First pass: only the row's step answers with code 7. The other steps get an empty reply,
    // which counts as success, so the sequence reaches the step under test.
    fake_->SetResponder([&](const pt::Call& call) {
      pt::Reply r;
      if (call.method == row.method) {
        r.errorCode = 7;
        r.errorText = "boom";
      }
      return r;
    });
    // A nonzero code is an error under either policy, so reported is not consulted here. For
    // PWM_SetFreq the text is "PWM_SetFreq errorCode:7 - errorText:boom".
    EXPECT_EQ(ErrorOf(row.call), std::string(row.label) + " errorCode:7 - errorText:boom") << row.call << " " << row.method;
    // Second pass: the same step now fails as a call while its code stays 0, which is the one case
    // where the policy decides.
    fake_->SetResponder([&](const pt::Call& call) {
      pt::Reply r;
      if (call.method == row.method) r.callError = callFailed;
      return r;
    });
    // A reported call error appears as its bare message, without the label. An ignored one leaves
    // Error empty and the remaining steps still run.
    EXPECT_EQ(ErrorOf(row.call), row.reported ? callFailed.Message() : "") << row.call << " " << row.method;
  }
}

// Expected values are typed variants, so a row checks the integer width as well as the number: a
// register or I2C address cut to eight bits is a uint8_t, while a GPIO address of 320 stays a
// uint64_t. Arguments left out arrive as 0, false or the text "undefined". Where a block first
// creates a component, the leading 0 is the descriptor from the fake's empty reply. The quoted
// "AAH/" is base64 for the bytes 0, 1 and 255.
TEST_F(Bound, ArgumentsReachTheSdkInItsOrder) {
  struct Row {
    const char* call;
    const char* method;
    std::vector<pt::Value> args;
  } rows[] = {
      {"ServoDrive_Turn(3, 30, true, 60)", "QX_SDK_Exec_ServoDrive_Turn", {int64_t{3}, int64_t{30}, int64_t{60}, true}},
      {"ServoDrive_Turn(3, 30)", "QX_SDK_Exec_ServoDrive_Turn", {int64_t{3}, int64_t{30}, int64_t{0}, false}},
      {"ServoDrive_TurnWithRelativeSpeed(3, 30, 60, true)", "QX_SDK_Exec_ServoDrive_TurnWithRelativeSpeed", {int64_t{3}, int64_t{30}, int64_t{60}, true}},
      {"ServoDrive_CustomInit(1, 4, 2500, 500, 60, 180)", "QX_SDK_Exec_ServoDrive_CustomDeviceInit", {int64_t{0}, int64_t{2500}, int64_t{500}, int64_t{60}, int64_t{180}}},
      {"RGB_LED_FlashingWithPause(2, '#0000FF', 3, 200, 100, true)", "QX_SDK_Exec_RGB_LED_FlashingWithPause", {int64_t{2}, int64_t{0}, int64_t{0}, int64_t{255}, int64_t{200}, int64_t{100}, int64_t{3}, true}},
      // The conversion table: undefined, NaN, "12", 1e30; 320 cut to 8 bits; -1.
      {"PWM_SetPortDutyCycle(undefined, NaN, '12', 1e30)", "QX_SDK_Sigmod_PWM_SetPortDutyCycle", {int64_t{0}, int64_t{0}, int64_t{12}, std::numeric_limits<int64_t>::max()}},
      {"I2C_ReadBytes(1, 320, -1)", "QX_SDK_Connector_I2C_ReadBytes", {int64_t{1}, uint8_t{64}, int64_t{-1}}},
      {"GPIO_Init(1, 'pcf8574t', 320)", "QX_SDK_LinkGPIOI2CAdapterToController", {int64_t{0}, int64_t{1}, uint64_t{320}}},
      {"PWM_Init(1, 'pca9685', 320)", "QX_SDK_LinkPWMToController", {int64_t{0}, int64_t{1}, uint64_t{64}}},
      {"I2C_Init()", "QX_SDK_CreateModelComponent", {std::string("connector"), std::string("i2c_adapter"), std::string("undefined")}},
      {"PWM_WriteRegBytes(1, 2, '\"AAH/\"')", "QX_SDK_Sigmod_PWM_WriteRegBytes", {int64_t{1}, uint8_t{2}, std::string("\x00\x01\xff", 3)}},
  };
  for (const Row& row : rows) {
    // The calls are cleared for each row, because several rows use the same SDK method and an
    // older call would be compared with the wrong arguments.
    fake_->ClearCalls();
    vm_->Run(row.call);
    // Blocks with several steps record other methods as well, so the loop picks out the row's own.
    // Without the flag, a call that never reached the SDK would pass with nothing compared.
    bool found = false;
    for (const auto& call : fake_->Calls()) {
      if (call.method != row.method) continue;
      found = true;
      EXPECT_EQ(call.args, row.args) << row.call;
    }
    EXPECT_TRUE(found) << row.call;
  }
}

// The first character is skipped whatever it is, so "FF0000" reads as F0, 00 and 0, giving 240, 0,
// 0. Blue takes the whole rest: "001" gives 1, and in "#FF800" the single "0" gives 0. A pair that
// is no number, such as XX, gives 0, and signs count, so "-1" is -1.
TEST_F(Bound, ColourTable) {
  struct Row {
    const char* colour;
    int64_t r, g, b;
  } rows[] = {
      {"#FF8000", 255, 128, 0}, {"#ff80001", 255, 128, 1}, {"#FF800", 255, 128, 0},
      {"#FFXX00", 255, 0, 0},   {"FF0000", 240, 0, 0},    {"#-1+2ff", -1, 2, 255},
  };
  for (const Row& row : rows) {
    fake_->ClearCalls();
    EXPECT_EQ(ErrorOf(std::string("RGB_LED_SinglePulse(1, '") + row.colour + "', 500, false)"), "");
    auto calls = fake_->Calls();
    // A fatal check, since the lines below index the first call. Argument 0 is the LED's
    // descriptor, so the colours stand at 1 to 3.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[1], pt::Value(row.r)) << row.colour;
    EXPECT_EQ(calls[0].args[2], pt::Value(row.g)) << row.colour;
    EXPECT_EQ(calls[0].args[3], pt::Value(row.b)) << row.colour;
  }
  // A text under five characters ends the whole run, uncatchably.
  for (const char* shortText : {"red", "#12", ""}) {
    fake_->ClearCalls();
    // The script wraps the call in try and catch and then goes on, so an ordinary JavaScript
    // exception would let the run finish. Only a halt passes through the catch.
    auto out = vm_->Run(std::string("try { RGB_LED_Flick(1, '") + shortText + "', 1, 1, true); } catch (e) {} 'went on'");
    EXPECT_TRUE(out.halted) << shortText;
    // The colour is read before the client is asked for, so the SDK sees no call.
    EXPECT_TRUE(fake_->Calls().empty());
  }
}

TEST_F(Bound, DataOnSuccessAndFailure) {
  // One responder serves all the blocks below, telling them apart by method name. Methods not
  // named here get an empty reply with code 0.
  fake_->SetResponder([](const pt::Call& call) {
    pt::Reply r;
    if (call.method == "QX_SDK_CreateModelComponent") r.results = {int64_t{9}};
    if (call.method == "QX_SDK_LinkPWMToController") r.errorCode = 5;
    if (call.method == "QX_SDK_Sensor_VoltageSensor_Current") r.results = {0.1f};
    if (call.method == "QX_SDK_Sensor_DistanceSensor_Distance") r.errorCode = 232006;
    if (call.method == "QX_SDK_Sensor_VoltageSensor_ReadRegBytes") r.results = {std::string("\x01\x02", 2)};
    if (call.method == "QX_SDK_Sigmod_PWM_WriteRegBytes") r.results = {int64_t{3}};
    return r;
  });
  // Creation gave descriptor 9 and linking then failed. The descriptor stays in Data beside the
  // error, so the script still has it.
  EXPECT_EQ(Eval("PWM_Init(1, 'pca9685', 64)"), R"({"Data":9,"Error":"PWM_Init errorCode:5 - errorText:"})");
  // The float 0.1f is widened to a double, which is why the digits of its rounding show up in the
  // JSON.
  EXPECT_EQ(Eval("VoltageSensor_Current(1)"), R"({"Data":0.10000000149011612,"Error":""})");
  // Code 232006 is special to this block: it gives the reading -1 with an empty Error instead of
  // the usual labelled text.
  EXPECT_EQ(Eval("DistanceSensor_Distance(1)"), R"({"Data":-1,"Error":""})");
  EXPECT_EQ(Eval("VoltageSensor_ReadRegBytes(1, 2, 2)"), R"({"Data":[1,2],"Error":""})");
  EXPECT_EQ(Eval("PWM_WriteRegBytes(1, 0, '[1,2,3]')"), R"({"Data":3,"Error":""})");
  // A byte list the reader refuses: its error, Data 0, no SDK call.
  fake_->ClearCalls();
  // 300 does not fit into a byte, so the whole list is refused rather than cut to 44.
  EXPECT_EQ(Eval("PWM_WriteRegBytes(1, 0, '[300]')"),
            R"({"Data":0,"Error":"json: cannot unmarshal number 300 into Go value of type uint8"})");
  // Only the place of Data is checked, right after the opening brace, and the reader's message is
  // left open. The list is read before the address is opened, so even the open step is not called.
  EXPECT_EQ(Eval("I2C_WriteBytes(1, 64, 'nonsense', 1)").find("\"Data\":0"), 1u);
  EXPECT_TRUE(fake_->Calls().empty());
  // Nothing in Data: undefined.
  EXPECT_EQ(vm_->Run("var r = InitSDK(1); [r.Data === undefined, r.Error === ''].join()").completion, "true,true");
}

// InitSDK has its own error text, which adds the call error after the code and text. With no call
// error that part reads "%!s(<nil>)", the way Go formats a nil value with %s. A call error with
// code 0 also gives the full text, not the bare message the device blocks use.
TEST_F(Bound, InitSDKMessages) {
  fake_->SetResponder([](const pt::Call& call) {
    pt::Reply r;
    if (std::get<int64_t>(call.args[0]) < 0) {
      r.errorCode = 100001;
      r.errorText = "UndefinedInitMode";
    }
    return r;
  });
  EXPECT_EQ(ErrorOf("InitSDK(-1)"), "InitSDK errorCode:100001 - errorText:UndefinedInitMode, err:%!s(<nil>)");
  EXPECT_EQ(ErrorOf("InitSDK(1)"), "");
  fake_->SetResponder([](const pt::Call&) {
    pt::Reply r;
    r.callError = platform::Error::New("gone");
    return r;
  });
  EXPECT_EQ(ErrorOf("InitSDK(1)"), "InitSDK errorCode:0 - errorText:, err:gone");
}

// Components are destroyed from the last to the first, and the SDK is given the id, not the
// descriptor: the element with id 1 and descriptor 11 is sent as 1.
TEST_F(Bound, DestroyBlocks) {
  // An empty list and a JSON null both count as nothing to destroy, so neither is an error nor
  // calls the SDK.
  EXPECT_EQ(ErrorOf("DestroyComponents('[]')"), "");
  EXPECT_EQ(ErrorOf("DestroyComponents('null')"), "");
  EXPECT_TRUE(fake_->Calls().empty());
  EXPECT_EQ(ErrorOf(R"(DestroyComponents('[{"id":1,"descriptor":11},{"id":2},{"id":3,"type":"x"}]'))"), "");
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args[0], pt::Value(int64_t{3}));
  EXPECT_EQ(calls[2].args[0], pt::Value(int64_t{1}));
  // The first failed call ends the walk; earlier elements stay.
  fake_->ClearCalls();
  // Only id 2 fails. The walk goes 3, then 2, and stops there, which makes two calls and leaves id
  // 1 untouched. The message prints the failed element as id, type and descriptor.
  fake_->SetResponder([](const pt::Call& call) {
    pt::Reply r;
    if (std::get<int64_t>(call.args[0]) == 2) r.callError = platform::Error::New("gone");
    return r;
  });
  EXPECT_EQ(ErrorOf(R"(DestroyComponents('[{"id":1},{"id":2,"type":"ServoDrive_Init","descriptor":7},{"id":3}]'))"),
            "destroyComponents print err:gone Components: {2 ServoDrive_Init 7}");
  EXPECT_EQ(fake_->Calls().size(), 2u);
  // DestroySDK: the list must read; the SDK's code is ignored; forced.
  fake_->ClearCalls();
  // Without an argument there is no readable list, and that error comes before any SDK call.
  EXPECT_NE(ErrorOf("DestroySDK()"), "");
  EXPECT_TRUE(fake_->Calls().empty());
  fake_->SetResponder([](const pt::Call&) {
    pt::Reply r;
    r.errorCode = 110005;
    return r;
  });
  // An empty list adds no component calls, so the one call recorded is the SDK's own destruction,
  // with its flag set to true.
  EXPECT_EQ(ErrorOf("DestroySDK('[]')"), "");
  ASSERT_EQ(fake_->Calls().size(), 1u);
  EXPECT_EQ(fake_->Calls()[0].args[0], pt::Value(true));
}

TEST_F(Bound, WaitAndWaitActions) {
  // Zero and negative times return at once without looking at the stop queue. Data stays
  // undefined, so only Error appears in the JSON.
  EXPECT_EQ(Eval("Wait(0)"), R"({"Error":""})");
  EXPECT_EQ(Eval("Wait(-5)"), R"({"Error":""})");
  EXPECT_EQ(Eval("Wait(20)"), R"({"Error":""})");
  EXPECT_EQ(Eval("WaitActions('[]')"), R"({"Error":""})");
  // Only LEDs and the two kinds of servo drive are polled. A list of other types is idle on the
  // first pass and returns without an SDK call.
  EXPECT_EQ(Eval(R"(WaitActions('[{"type":"PWM_Init","descriptor":1}]'))"), R"({"Error":""})");
  EXPECT_TRUE(fake_->Calls().empty());
  // Busy twice, then idle.
  int polls = 0;
  fake_->SetResponder([&](const pt::Call&) {
    pt::Reply r;
    // The counter goes up before the comparison, so polls 1 and 2 answer busy and poll 3 answers
    // idle. Between polls the binding waits 100 ms, so this takes about 200 ms.
    r.results = {int64_t{++polls < 3 ? 1 : 0}};
    return r;
  });
  EXPECT_EQ(Eval(R"(WaitActions('[{"type":"ServoDrive_Init","descriptor":4}]'))"), R"({"Error":""})");
  EXPECT_EQ(polls, 3);
  fake_->SetResponder([](const pt::Call&) {
    pt::Reply r;
    r.errorCode = 3;
    r.errorText = "t";
    return r;
  });
  // An SDK code ends the wait on the first poll, whatever the state says.
  EXPECT_EQ(ErrorOf(R"(WaitActions('[{"type":"RGB_LED_Init","descriptor":4}]'))"), "WaitActions errorCode:3 - errorText:t");
  // A stop ends both at once, even a wait of centuries.
  fake_->SetResponder([](const pt::Call&) {
    // State 1 on every poll keeps the drive busy for good, so only the stop can end the
    // WaitActions call below.
    pt::Reply r;
    r.results = {int64_t{1}};
    return r;
  });
  // A closed queue stays closed, so every later wait in this test ends at once; checks that need a
  // running program must come before this line.
  stop_.Close();
  // 1e30 saturates to the largest 64-bit integer, which is above the limit for timed waits, so
  // this takes the branch that waits for the stop alone.
  EXPECT_EQ(Eval("Wait(1e30)"), R"({"Error":"программа остановлена"})");
  // The stop is looked at only after a full pass over the list, so the SDK is still polled once
  // here.
  EXPECT_EQ(ErrorOf(R"(WaitActions('[{"type":"RServoDrive_Init","descriptor":4}]'))"), "программа остановлена");
}

// A binding finding no client, or another client than its run's, halts the
// run without calling anything.
TEST_F(Bound, ResetOrReplacedClientHaltsTheRun) {
  // client_ is still alive in the fixture, so the run's weak pointer is valid; it is the empty
  // shared slot that halts the call.
  app::wrapper::SetClient(nullptr);
  auto out = vm_->Run("try { ServoDrive_Stop(1); } catch (e) {} 'went on'");
  EXPECT_TRUE(out.halted);
  // The new client wraps the same fake, so the two differ only as objects. It also means that a
  // call wrongly let through would be recorded and fail the check below.
  auto other = std::make_shared<ClientRPC>(nullptr, fake_);
  app::wrapper::SetClient(other);
  out = vm_->Run("ServoDrive_Stop(1)");
  EXPECT_TRUE(out.halted);
  EXPECT_TRUE(fake_->Calls().empty());
  // A halted VM refuses every binding until the halt is cleared.
  app::wrapper::SetClient(client_);
  // With the run's own client back in place, the halt now comes from the interrupt and not from
  // the client check.
  vm_->Interrupt("stop");
  EXPECT_TRUE(vm_->Run("ServoDrive_Stop(1)").halted);
  vm_->ClearInterrupt();
  // Clearing the interrupt is enough to go on: the functions stay bound and the run still matches
  // its client, so nothing has to be set up again.
  EXPECT_EQ(ErrorOf("ServoDrive_Stop(1)"), "");
}

}  // namespace
}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
