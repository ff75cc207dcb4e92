/*
 * Looks up a servo model by its exact name and yields a servo carrying that model's numbers inside
 * the model's own type. One path builds the whole chain from a descriptor, the other fits an
 * existing servo. Both check the name before they create or change anything.
 */
#include "qx_sdk/components/executor/servodrive/models/models.h"

#include "platform/gofmt.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::executor::servodrive::models {

namespace {

// The model's type around `servo`.
std::shared_ptr<ServodriveModel> Wrap(std::string_view name, std::shared_ptr<Servodrive> servo) {
  // This chain must name every entry of kModels: a name that Find accepts but this misses ends as
  // a null model, and ExtendToModel would then return null without an error.
  if (name == "mg90s") return std::make_shared<MG90S>(std::move(servo));
  if (name == "q7350") return std::make_shared<Q7350>(std::move(servo));
  if (name == "mg996") return std::make_shared<MG996>(std::move(servo));
  if (name == "corona_ds929mg") return std::make_shared<CoronaDS929MG>(std::move(servo));
  if (name == "corona_sb9039") return std::make_shared<CoronaSB9039>(std::move(servo));
  if (name == "corona_ds843mg") return std::make_shared<CoronaDS843MG>(std::move(servo));
  if (name == "corona_ds238mg") return std::make_shared<CoronaDS238MG>(std::move(servo));
  return nullptr;
}

void Apply(const Model& m, Servodrive& servo) {
  // All five are int64_t, so swapped arguments would still compile.
  servo.SetModel(m.minImpulse, m.maxImpulse, m.maxSpeed, m.rangeAngle, m.minPulse);
}

}  // namespace

const Model* Find(std::string_view name) {
  for (const auto& m : kModels) {
    // The pointer leads into the constant table, so it stays valid for the whole program.
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::shared_ptr<ServodriveModel> NewModel(base::Descriptor d, std::string_view name) {
  const Model* m = Find(name);
  if (!m) return nullptr;
  auto servo = std::make_shared<Servodrive>(std::make_shared<Executor>(base::BasicComponent::New(d)));
  Apply(*m, *servo);
  return Wrap(name, std::move(servo));
}

std::pair<std::shared_ptr<IServo>, platform::Error> ExtendToModel(const std::shared_ptr<Servodrive>& servo,
                                                                  std::string_view name) {
  const Model* m = Find(name);
  // A null servo gets the same error as an unknown name.
  if (!m || !servo) {
    return {nullptr, qxsdk_error::New(ErrCodeGoingBeyondWorkingRange,
                                      platform::GoSprintf("Servo model %s does not exist", name))};
  }
  Apply(*m, *servo);
  servo->AcceptExtend();
  return {Wrap(name, servo), {}};
}

}  // namespace qx_sdk::components::executor::servodrive::models
