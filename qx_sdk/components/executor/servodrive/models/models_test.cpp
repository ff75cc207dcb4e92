/*
 * Checks the model table, the types built from it and the motions they allow, driving a fake PWM
 * port instead of hardware. The same expectation table feeds the creation and the range tests,
 * while the extension test starts from a plain servo that is already linked.
 */
#include "qx_sdk/components/executor/servodrive/models/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <typeinfo>

#include "qx_sdk/components/executor/testing/fake_pwm_port.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::executor::servodrive::models {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using testing::FakePWMPort;

struct Want {
  std::string_view name;
  // type_info cannot be copied, so the entry refers to the object typeid yields, which lives as
  // long as the program.
  const std::type_info& type;
  Properties props;
  // The reachable end follows from the pulses, (maxImpulse - minImpulse) / minPulse, not from
  // rangeAngle: for corona_ds238mg it is (2100 - 900) / 8 = 150 although its range says 139.
  int64_t maxAngle;
};

const Want kWant[] = {
    {"q7350", typeid(Q7350), {500, 2490, 666, 180, 11, 1}, 180},
    {"mg90s", typeid(MG90S), {390, 2590, 400, 200, 11, 1}, 200},
    {"mg996", typeid(MG996), {350, 2550, 352, 220, 10, 1}, 220},
    {"corona_sb9039", typeid(CoronaSB9039), {800, 2100, 428, 130, 10, 1}, 130},
    {"corona_ds238mg", typeid(CoronaDS238MG), {900, 2100, 400, 139, 8, 1}, 150},
    {"corona_ds843mg", typeid(CoronaDS843MG), {800, 2200, 500, 157, 8, 1}, 175},
    {"corona_ds929mg", typeid(CoronaDS929MG), {500, 2450, 545, 195, 10, 1}, 195},
};

TEST(ServoModelsTest, ModelLevelCreationGivesTheModelsNumbers) {
  for (const auto& w : kWant) {
    auto m = NewModel(7, w.name);
    ASSERT_NE(m, nullptr) << w.name;
    // Dereferencing makes typeid report the dynamic type, not the shared base.
    EXPECT_EQ(typeid(*m), w.type) << w.name;
    EXPECT_EQ(m->Descriptor(), 7);
    EXPECT_FALSE(m->IsExtended());
    EXPECT_EQ(m->Above()->GetProperties(), w.props) << w.name;
    EXPECT_EQ(m->State(), StateIdle);
    // The roles the link dispatcher and the API ask for.
    std::shared_ptr<base::IComponent> c = m;
    EXPECT_NE(std::dynamic_pointer_cast<core::link::linkable::PWModLinkableDevice>(c), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<IServo>(c), nullptr);
    // A model wraps the servo and is not one itself, so the exact type test has to fail.
    EXPECT_FALSE(base::IsExactly<Servodrive>(c));
  }
  // Another case, a leading space and a longer name each miss the exact comparison.
  EXPECT_EQ(NewModel(0, "Q7350"), nullptr);
  EXPECT_EQ(NewModel(0, " q7350"), nullptr);
  EXPECT_EQ(NewModel(0, "mg996r"), nullptr);
  // The list order.
  std::vector<std::string_view> names;
  for (const auto& m : kModels) names.push_back(m.name);
  EXPECT_THAT(names, ::testing::ElementsAre("mg90s", "q7350", "mg996", "corona_ds929mg", "corona_sb9039",
                                            "corona_ds843mg", "corona_ds238mg"));
}

TEST(ServoModelsTest, EachModelMovesToTheEndsOfItsWorkingRange) {
  for (const auto& w : kWant) {
    auto m = NewModel(0, w.name);
    auto port = std::make_shared<FakePWMPort>();
    m->SetController(port);
    EXPECT_EQ(port->MinPulse(), w.props.minImpulse);
    EXPECT_EQ(port->MaxPulse(), w.props.maxImpulse);
    // Starting two degrees short of the end keeps the rotation to two steps.
    auto [pulse, err] = m->ConvertAngleToPulse(static_cast<Angle>(w.maxAngle - 2));
    ASSERT_FALSE(err);
    ASSERT_FALSE(m->TurnByPulse(pulse)) << w.name;
    ASSERT_FALSE(m->Rotate(0, static_cast<AngularSpeed>(w.props.maxSpeed), false)) << w.name;
    EXPECT_EQ(m->GetCurrentAngle(), w.maxAngle) << w.name;
    // From the last angle even one degree more is refused, and the duty checked next is still that
    // of the top step.
    EXPECT_EQ(qe::MustParse(m->Turn(1, 10, false)).first, 221011) << w.name;
    // The servo's conversion of the top pulse: resolution × max / period.
    int64_t top = w.props.minPulse * w.maxAngle + w.props.minImpulse;
    // For q7350 the top is 11 * 180 + 500 = 2480 µs, the full range 4096 * 2490 / 15625 = 652
    // counts, and the duty 2480 * 652 / 2490 = 649.
    EXPECT_EQ(port->LastDuty(), top * (4096 * w.props.maxImpulse / 15625) / w.props.maxImpulse) << w.name;
    ASSERT_FALSE(m->TurnByPulse(w.props.minImpulse + 2 * w.props.minPulse));
    ASSERT_FALSE(m->Rotate(1, static_cast<AngularSpeed>(w.props.maxSpeed), false)) << w.name;
    EXPECT_EQ(m->GetCurrentAngle(), 0) << w.name;
    EXPECT_FALSE(m->Destructor());
    EXPECT_EQ(port->LastDuty(), 0);
  }
}

TEST(ServoModelsTest, ExtensionKeepsTheLinkAndPosition) {
  auto servo = std::make_shared<Servodrive>(std::make_shared<Executor>(base::BasicComponent::New(4)));
  auto port = std::make_shared<FakePWMPort>();
  servo->SetController(port);

  auto [bad, err] = ExtendToModel(servo, "MG90S");
  EXPECT_EQ(bad, nullptr);
  // The name differs only in case; the checks below show that a refused extension leaves the
  // numbers and the extended mark alone.
  EXPECT_EQ(qe::MustParse(err), std::make_pair(int64_t{221001}, std::string("Servo model MG90S does not exist")));
  EXPECT_EQ(servo->GetProperties(), Properties{});
  EXPECT_FALSE(servo->IsExtended());

  auto [m, eerr] = ExtendToModel(servo, "mg90s");
  ASSERT_FALSE(eerr);
  EXPECT_EQ(typeid(*m), typeid(MG90S));
  EXPECT_EQ(m->Descriptor(), 4);
  EXPECT_TRUE(servo->IsExtended());
  EXPECT_EQ(servo->GetProperties(), (Properties{390, 2590, 400, 200, 11, 1}));
  // The port linked before the extension drives the model.
  ASSERT_FALSE(m->TurnByPulse(390 + 11 * 100));
  // (1490 - 390) / 11 = 100.
  EXPECT_EQ(m->GetCurrentAngle(), 100);
  ASSERT_FALSE(m->Turn(2, 400, false));
  // Turn is relative, so 100 + 2 = 102, and the plain servo reports it because the model delegates
  // to this same object.
  EXPECT_EQ(servo->GetCurrentAngle(), 102);
  // One write from TurnByPulse and two from the one-degree steps; linking and extending write no
  // duty.
  EXPECT_EQ(port->Duties().size(), 3u);
}

}  // namespace
}  // namespace qx_sdk::components::executor::servodrive::models
