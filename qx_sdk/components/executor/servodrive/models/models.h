// The seven models of the positional servo drive. A model is the servo with
// the model's pulse range, maximum speed and angle range; it answers every
// operation of the servo by delegation and adds nothing of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"
#include "qx_sdk/components/executor/servodrive/servodrive.h"

namespace qx_sdk::components::executor::servodrive::models {

// One model's numbers (µs, °/s, degrees, µs per degree).
struct Model {
  std::string_view name;
  int64_t minImpulse;
  int64_t maxImpulse;
  int64_t maxSpeed;
  int64_t rangeAngle;
  int64_t minPulse;
};

// In the order of the model list.
inline constexpr std::array<Model, 7> kModels{{
    {"mg90s", 390, 2590, 400, 200, 11},
    {"q7350", 500, 2490, 666, 180, 11},
    {"mg996", 350, 2550, 352, 220, 10},
    {"corona_ds929mg", 500, 2450, 545, 195, 10},
    {"corona_sb9039", 800, 2100, 428, 130, 10},
    {"corona_ds843mg", 800, 2200, 500, 157, 8},
    {"corona_ds238mg", 900, 2100, 400, 139, 8},
}};

// The model of that exact name, or nullptr.
const Model* Find(std::string_view name);

class ServodriveModel : public base::Level<Servodrive>,
                        public IServo,
                        public core::link::linkable::PWModLinkableDevice {
 public:
  using Level::Level;

  ::qx_sdk::components::executor::State State() override { return upper_->State(); }
  platform::Error Stop() override { return upper_->Stop(); }
  std::pair<int64_t, platform::Error> ConvertAngleToPulse(Angle angle) override {
    return upper_->ConvertAngleToPulse(angle);
  }
  Angle GetCurrentAngle() override { return upper_->GetCurrentAngle(); }
  platform::Error Reset() override { return upper_->Reset(); }
  platform::Error Rotate(AngleDirection direction, AngularSpeed speed, bool async) override {
    return upper_->Rotate(direction, speed, async);
  }
  platform::Error RotateOnMinStep(AngleDirection direction, AngularSpeed speed, bool async) override {
    return upper_->RotateOnMinStep(direction, speed, async);
  }
  platform::Error RotateWithRelativeSpeed(AngleDirection direction, int64_t percentageOfMaxSpeed,
                                          bool async) override {
    return upper_->RotateWithRelativeSpeed(direction, percentageOfMaxSpeed, async);
  }
  platform::Error SetPositionToMidWorkingRange() override { return upper_->SetPositionToMidWorkingRange(); }
  void SetProperties(int64_t minImpulse, int64_t maxImpulse, int64_t maxSpeed, int64_t rangeAngle) override {
    upper_->SetProperties(minImpulse, maxImpulse, maxSpeed, rangeAngle);
  }
  platform::Error Turn(Angle angle, AngularSpeed speed, bool async) override {
    return upper_->Turn(angle, speed, async);
  }
  platform::Error TurnByDutyCycle(int64_t steps) override { return upper_->TurnByDutyCycle(steps); }
  platform::Error TurnByPulse(int64_t pulse) override { return upper_->TurnByPulse(pulse); }
  platform::Error TurnWithRelativeSpeed(Angle angle, int64_t percentageOfMaxSpeed, bool async) override {
    return upper_->TurnWithRelativeSpeed(angle, percentageOfMaxSpeed, async);
  }
  void SetController(std::shared_ptr<PWModController> c) override { upper_->SetController(std::move(c)); }
};

class MG90S final : public ServodriveModel {
 public:
  using ServodriveModel::ServodriveModel;
};
class Q7350 final : public ServodriveModel {
 public:
  using ServodriveModel::ServodriveModel;
};
class MG996 final : public ServodriveModel {
 public:
  using ServodriveModel::ServodriveModel;
};
class CoronaDS929MG final : public ServodriveModel {
 public:
  using ServodriveModel::ServodriveModel;
};
class CoronaSB9039 final : public ServodriveModel {
 public:
  using ServodriveModel::ServodriveModel;
};
class CoronaDS843MG final : public ServodriveModel {
 public:
  using ServodriveModel::ServodriveModel;
};
class CoronaDS238MG final : public ServodriveModel {
 public:
  using ServodriveModel::ServodriveModel;
};

// Model-level creation: a new executor group and servo over a new basic
// component with descriptor `d`, given the model's numbers, inside the model's
// type; nullptr for a name that is no servo model (compared exactly).
std::shared_ptr<ServodriveModel> NewModel(base::Descriptor d, std::string_view name);

// Extension of an existing servo (its link and position kept) to the model
// `name`, compared exactly: the model's five numbers, the component marked
// extended, the servo wrapped in the model's type. Another name: 221001
// "Servo model %s does not exist" and the servo unchanged.
std::pair<std::shared_ptr<IServo>, platform::Error> ExtendToModel(const std::shared_ptr<Servodrive>& servo,
                                                                  std::string_view name);

}  // namespace qx_sdk::components::executor::servodrive::models
