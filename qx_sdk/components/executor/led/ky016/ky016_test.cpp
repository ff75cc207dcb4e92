/*
 * Checks both ways to get a KY-016, creation and extension, by driving three fake PWM ports and
 * comparing the duty counts they record. Creation sets the range before the ports are linked and
 * extension sets it after, so together the tests cover both paths by which a port receives its
 * range.
 */
#include "qx_sdk/components/executor/led/ky016/ky016.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qx_sdk/components/executor/testing/fake_pwm_port.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::executor::led::ky016 {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using namespace std::chrono_literals;
using testing::FakePWMPort;
using ::testing::ElementsAre;

TEST(KY016Test, ModelLevelCreationSetsTheRangeAndDrivesThePorts) {
  auto m = NewKY016(8);
  EXPECT_EQ(m->Descriptor(), 8);
  EXPECT_FALSE(m->IsExtended());
  EXPECT_EQ(m->Above()->PulseRange(), std::make_pair(0.0f, 400.0f));
  std::shared_ptr<base::IComponent> c = m;
  EXPECT_NE(std::dynamic_pointer_cast<core::link::linkable::PWModLinkableDevice>(c), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<ILed>(c), nullptr);
  EXPECT_TRUE(base::IsExactly<KY016>(c));

  std::shared_ptr<FakePWMPort> ports[3];
  // Linking order decides the channel: port 10 becomes red, 11 green and 12 blue.
  for (int i = 0; i < 3; ++i) {
    ports[i] = std::make_shared<FakePWMPort>(10 + i);
    m->SetController(ports[i]);
    EXPECT_EQ(ports[i]->MaxPulse(), 400);
  }
  EXPECT_EQ(m->Port(), std::make_tuple(int64_t{10}, int64_t{11}, int64_t{12}, platform::Error()));
  ASSERT_FALSE(m->SinglePulse(255, 0, 128, 20ms, false));
  // At 64 Hz a period is 15625 µs, so 400 µs is 104.86 of 4096 counts, cut to 104. The blue value
  // 128 gives 52.6, cut to 52. The second entry is the switch-off after the pulse.
  EXPECT_THAT(ports[0]->Duties(), ElementsAre(104, 0));
  EXPECT_THAT(ports[1]->Duties(), ElementsAre(0, 0));
  EXPECT_THAT(ports[2]->Duties(), ElementsAre(52, 0));
  EXPECT_EQ(m->State(), StateIdle);
  EXPECT_FALSE(m->Destructor());
}

TEST(KY016Test, ExtensionAfterLinkingGivesEveryPortTheRange) {
  auto led = std::make_shared<Led>(std::make_shared<Executor>(base::BasicComponent::New(2)));
  std::shared_ptr<FakePWMPort> ports[3];
  for (int i = 0; i < 3; ++i) {
    ports[i] = std::make_shared<FakePWMPort>(i);
    led->SetController(ports[i]);
  }
  // Without a range every colour write fails in the port.
  EXPECT_EQ(qe::MustParse(led->SinglePulse(1, 1, 1, 1ms, false)).first, 212014);

  auto [bad, err] = ExtendToModel(led, "KY016");
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(qe::MustParse(err), std::make_pair(int64_t{222101}, std::string("Model KY016 for LED does not exist")));
  // A refused name must leave the LED unextended, so the correct name can still be tried.
  EXPECT_FALSE(led->IsExtended());

  auto [m, eerr] = ExtendToModel(led, "ky016");
  ASSERT_FALSE(eerr);
  EXPECT_TRUE(led->IsExtended());
  EXPECT_EQ(m->Descriptor(), 2);
  for (const auto& p : ports) {
    EXPECT_EQ(p->MinPulse(), 0);
    EXPECT_EQ(p->MaxPulse(), 400);
  }
  ASSERT_FALSE(m->FlashingWithFrequency(128, 0, 0, 1, 100, false));
  // One pulse records three writes: the colour, the dark phase after 5 ms, and the final
  // switch-off when the program ends.
  EXPECT_THAT(ports[0]->Duties(), ElementsAre(52, 0, 0));
}

}  // namespace
}  // namespace qx_sdk::components::executor::led::ky016
