/*
 * Checks the MG996R level from creation to pulses on a fake port, whose recorded duty counts show
 * what a rotation asked for. Accepted rotations in the case table are started asynchronously and
 * run until they are reset, so each case first ends its predecessor and clears the record. The
 * last test follows a device that was linked before it was extended and shows why it must be
 * linked again.
 */
#include "qx_sdk/components/executor/servodrive_rotate/mg996r/mg996r.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <typeinfo>

#include "qx_sdk/components/executor/testing/fake_pwm_port.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::executor::servodrive_rotate::mg996r {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using testing::FakePWMPort;
using testing::FractionToCount;

qe::ErrorCode CodeOf(const platform::Error& err) { return err ? qe::MustParse(err).first : 0; }

// The count the port writes for `pulse` µs with the MG996R's limits.
int64_t Count(int64_t pulse) { return FractionToCount(415, 2530, 64, float(pulse - 415) / float(2115)); }

TEST(MG996RTest, ModelLevelCreation) {
  auto m = NewMG996R(6);
  EXPECT_EQ(m->Descriptor(), 6);
  EXPECT_FALSE(m->IsExtended());
  EXPECT_EQ(m->Above()->GetBands(), (Bands{415, 1410, 1540, 2530, 995, 990}));
  std::shared_ptr<base::IComponent> c = m;
  EXPECT_NE(std::dynamic_pointer_cast<core::link::linkable::PWModLinkableDevice>(c), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IServodriveRotate>(c), nullptr);
  EXPECT_TRUE(base::IsExactly<MG996R>(c));
}

TEST(MG996RTest, SpeedsDirectionsAndDeadBand) {
  auto m = NewMG996R(0);
  auto port = std::make_shared<FakePWMPort>();
  m->SetController(port);
  struct Case {
    const char* name;
    std::function<platform::Error()> call;
    qe::ErrorCode code;
    int64_t pulse;  // written when accepted
  };
  // Speeds map onto the bands with whole-number division. Clockwise, 1 % is 995 × 99 / 100 + 415 =
  // 1400 and 100 % is 415; counter-clockwise, 1 % is 990 / 100 + 1540 - 1 = 1548 and 100 % is
  // 2529.
  const Case cases[] = {
      {"full speed clockwise", [&] { return m->RotateWithRelativeSpeed(0, 100, true); }, 0, 415},
      {"full speed counter-clockwise", [&] { return m->RotateWithRelativeSpeed(1, 100, true); }, 0, 2529},
      {"slowest clockwise", [&] { return m->RotateWithRelativeSpeed(0, 1, true); }, 0, 1400},
      {"slowest counter-clockwise", [&] { return m->RotateWithRelativeSpeed(1, 1, true); }, 0, 1548},
      {"speed 0", [&] { return m->RotateWithRelativeSpeed(1, 0, true); }, 223005, 0},
      {"speed 101", [&] { return m->RotateWithRelativeSpeed(0, 101, true); }, 223004, 0},
      {"direction 3", [&] { return m->RotateWithRelativeSpeed(3, 50, true); }, 223002, 0},
      {"dead band", [&] { return m->RotateByPulse(1475, true); }, 223001, 0},
      {"below the clockwise band", [&] { return m->RotateByPulse(414, true); }, 223001, 0},
      {"above the counter-clockwise band", [&] { return m->RotateByPulse(2531, true); }, 223001, 0},
      {"slow end of the clockwise band", [&] { return m->RotateByPulse(1410, true); }, 0, 1410},
      {"slow end of the counter-clockwise band", [&] { return m->RotateByPulse(1540, true); }, 0, 1540},
  };
  for (const auto& c : cases) {
    // Reset ends the rotation left by the case before, and Clear must follow it, or that
    // rotation's switch-off could be taken for this case's first write.
    ASSERT_FALSE(m->Reset());
    port->Clear();
    EXPECT_EQ(CodeOf(c.call()), c.code) << c.name;
    if (c.code == 0) {
      // The write comes from the worker, so it may arrive after the call has returned.
      ASSERT_TRUE(port->WaitFor([](const auto& d) { return !d.empty(); })) << c.name;
      EXPECT_EQ(port->Duties().front(), Count(c.pulse)) << c.name;
      EXPECT_EQ(m->State(), StateMoving) << c.name;
    } else {
      EXPECT_TRUE(port->Duties().empty()) << c.name;
      EXPECT_EQ(m->State(), StateIdle) << c.name;
    }
  }
  EXPECT_FALSE(m->Destructor());
  EXPECT_EQ(port->LastDuty(), 0);
}

TEST(MG996RTest, ExtensionSetsTheBandsButNotTheLimitsOfAPortLinkedBefore) {
  auto device = std::make_shared<ServodriveRotate>(std::make_shared<Executor>(base::BasicComponent::New(3)));
  auto port = std::make_shared<FakePWMPort>();
  device->SetController(port);

  auto [bad, err] = ExtendToModel(device, "mg996");
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(qe::MustParse(err), std::make_pair(int64_t{223101}, std::string("Servo model mg996 does not exist")));
  EXPECT_FALSE(device->IsExtended());

  auto [m, eerr] = ExtendToModel(device, "mg996r");
  ASSERT_FALSE(eerr);
  EXPECT_TRUE(device->IsExtended());
  EXPECT_EQ(m->Descriptor(), 3);
  EXPECT_EQ(device->GetBands(), ModelBands());
  // The port kept the limits of -1 it got at link time.
  EXPECT_EQ(port->MaxPulse(), -1);
  // 2000 µs passes the device's own band check; the port then refuses it because it still holds
  // the limits from before the extension.
  EXPECT_EQ(CodeOf(m->RotateByPulse(2000, false)), 212004);
  EXPECT_THAT(port->Duties(), ::testing::ElementsAre(0));  // the worker's switch-off
  // Linked again, it takes the model's limits.
  device->SetController(port);
  port->Clear();
  ASSERT_FALSE(m->RotateByPulseOverTime(2000, 10, false));
  // The pulse is written once, and after 10 ms the worker writes 0.
  EXPECT_THAT(port->Duties(), ::testing::ElementsAre(Count(2000), 0));
}

}  // namespace
}  // namespace qx_sdk::components::executor::servodrive_rotate::mg996r
