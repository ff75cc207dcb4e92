#include "gripton_remote_control/program_handler/start_position/start_position.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "gripton_remote_control/program_handler/python/native_python.h"
#include "tests/support/sim_i2c/sim_i2c.h"

namespace gripton_remote_control::program_handler::start_position {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tests::sim::Pca9685;

TEST(StartPosition, ServoModelCheck) {
  for (std::string_view ok : {"mg996", "MG90S", "ds3218_v2.1", "a-b"}) EXPECT_TRUE(IsSafeServoModel(ok)) << ok;
  for (std::string_view bad : {"", "mg996\")\nimport os", "a b", "mg'996", "mg\\996", "ж"}) {
    EXPECT_FALSE(IsSafeServoModel(bad)) << bad;
  }
  const std::string script = startPositionPythonProgram("mg996");
  std::size_t n = 0;
  for (auto at = script.find("b\"mg996\""); at != std::string::npos; at = script.find("b\"mg996\"", at + 1)) ++n;
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(script.find("{model}"), std::string::npos);
}

// The arm's bus: the CH341 adapter with the PCA9685 at 0x40, and the SDK
// library in the working directory as beside the main program.
class StartPositionSim : public testing::Test {
 protected:
  void SetUp() override {
    auto tb = tests::sim::Testbed::Create();
    ASSERT_TRUE(tb) << tb.error();
    tb_ = std::move(*tb);
    old_ = fs::current_path();
    fs::current_path(QXSDK_LIB_DIR);
  }
  void TearDown() override { fs::current_path(old_); }

  ProgramMessageToDevice Script(std::string_view model) {
    ProgramMessageToDevice p;
    p.Language = "Python";
    p.Python.Code = startPositionPythonProgram(model);
    return p;
  }

  std::unique_ptr<tests::sim::Testbed> tb_;
  fs::path old_;
};

TEST_F(StartPositionSim, MovesFiveServosToMidRangeThenSwitchesEverythingOff) {
  auto& bus = tb_->AddBus({.number = 3});
  Pca9685& pwm = bus.AddPca9685(0x40);
  // Outputs the arm had on before: the LED and a sixth servo on port 5.
  tb_->ClearFrames();

  python::NativePython py(std::vector<std::string>{"/usr/bin/python3"});
  auto r = py.HandleProgram(platform::Context(), Script("mg996"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ErrorQxSDK, "") << testing::PrintToString(r->Messages);

  // Each channel's successive (on, off) settings, replayed from the frames.
  std::map<int, std::vector<uint16_t>> offs;
  std::vector<int> order;  // channels in the order they were first driven
  for (const auto& f : tb_->Frames()) {
    if (f.address != 0x40 || f.direction != tests::sim::Direction::kWrite || f.bytes.size() != 5) continue;
    const int reg = f.bytes[0];
    if (reg < Pca9685::kLed0OnL || reg >= Pca9685::kLed0OnL + 4 * Pca9685::kChannels) continue;
    if ((reg - Pca9685::kLed0OnL) % 4 != 0) continue;
    const int ch = (reg - Pca9685::kLed0OnL) / 4;
    if (offs[ch].empty()) order.push_back(ch);
    offs[ch].push_back(static_cast<uint16_t>(f.bytes[3] | (f.bytes[4] << 8)));
  }
  // Ports 0 to 4 in order, each at a pulse within the servo range, then the
  // LED's three ports switched off.
  ASSERT_GE(order.size(), 8u) << testing::PrintToString(order);
  EXPECT_THAT(std::vector<int>(order.begin(), order.begin() + 5), testing::ElementsAre(0, 1, 2, 3, 4));
  EXPECT_THAT(std::vector<int>(order.begin() + 5, order.begin() + 8), testing::UnorderedElementsAre(13, 14, 15));
  for (int ch = 0; ch < 5; ++ch) {
    const uint16_t mid = offs[ch].front();
    EXPECT_GT(mid & 0x0FFF, 0) << ch;
    EXPECT_EQ(mid, offs[0].front()) << "every servo reaches the same middle position";
  }
  // After the pause every output is at duty 0.
  for (int ch = 0; ch < Pca9685::kChannels; ++ch) {
    const auto c = pwm.ChannelAt(ch);
    EXPECT_TRUE(c.off == 0 || (c.off & Pca9685::kFullBit)) << "channel " << ch << " off=" << c.off;
    EXPECT_FALSE(c.on & Pca9685::kFullBit) << "channel " << ch;
  }
}

TEST_F(StartPositionSim, FailingCallPrintsCodeAndTextAndExitsWithTwo) {
  // The adapter is there but nothing answers at 0x40: linking the PWM driver fails.
  tb_->AddBus({.number = 3});
  python::NativePython py(std::vector<std::string>{"/usr/bin/python3"});
  auto r = py.HandleProgram(platform::Context(), Script("mg996"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ErrorQxSDK, "exit status 2");
  ASSERT_TRUE(r->Messages.has_value());
  ASSERT_EQ(r->Messages->size(), 2u) << testing::PrintToString(*r->Messages);
  EXPECT_TRUE(std::regex_match((*r->Messages)[0], std::regex(R"(\d+ \S.*)"))) << (*r->Messages)[0];
  EXPECT_EQ((*r->Messages)[1], "");
}

TEST_F(StartPositionSim, RunnerFailuresOnlyAndUnsafeModelsSkipTheScript) {
  auto& bus = tb_->AddBus({.number = 3});
  bus.AddPca9685(0x40);
  tb_->ClearFrames();
  EXPECT_FALSE(setRobotToStartPosition(platform::Context(), "mg996\")\nopen('/tmp/x','w')\n#", 60s));
  EXPECT_TRUE(tb_->Frames().empty()) << "nothing ran";

  // A script that fails inside (here: unknown model) is not a failure of the call.
  EXPECT_FALSE(setRobotToStartPosition(platform::Context(), "no_such_model", 60s));

  // Without the library file the runner itself fails.
  fs::current_path(old_);
  const std::string here = fs::current_path();
  if (!fs::exists(fs::path(here) / "libqxsdk.so")) {
    const auto err = setRobotToStartPosition(platform::Context(), "mg996", 60s);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(" приведение робота в стартовую позицию: обработка программы python: не найдена "
                                 "библиотека libqxsdk"),
              std::string::npos)
        << err.Message();
  }
}

}  // namespace
}  // namespace gripton_remote_control::program_handler::start_position
