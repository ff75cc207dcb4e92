/*
 * Supplies the MG996R pulse bands and puts an MG996R level over a ServodriveRotate, either one
 * built here from a descriptor or one the caller already holds. Both paths take their values from
 * ModelBands and set them on the device before the level is made.
 */
#include "qx_sdk/components/executor/servodrive_rotate/mg996r/mg996r.h"

#include "platform/gofmt.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::executor::servodrive_rotate::mg996r {

Bands ModelBands() {
  return Bands{
      .minPulseClockwise = minPulseClockwise,
      .maxPulseClockwise = maxPulseClockwise,
      .minPulseCounterClockwise = minPulseCounterClockwise,
      .maxPulseCounterClockwise = maxPulseCounterClockwise,
      .pulseClockwiseRange = pulseClockwiseRange,
      .pulseCounterClockwiseRange = pulseCounterClockwiseRange,
  };
}

std::shared_ptr<MG996R> NewMG996R(base::Descriptor d) {
  auto device = std::make_shared<ServodriveRotate>(std::make_shared<Executor>(base::BasicComponent::New(d)));
  device->SetBands(ModelBands());
  return std::make_shared<MG996R>(std::move(device));
}

std::pair<std::shared_ptr<IServodriveRotate>, platform::Error> ExtendToModel(
    const std::shared_ptr<ServodriveRotate>& servo, std::string_view name) {
  // A wrong name or a null device is refused before anything on the device changes.
  if (name != "mg996r" || !servo) {
    return {nullptr,
            qxsdk_error::New(ErrCodeThereIsNoModel, platform::GoSprintf("Servo model %s does not exist", name))};
  }
  servo->SetBands(ModelBands());
  servo->AcceptExtend();
  return {std::make_shared<MG996R>(servo), {}};
}

}  // namespace qx_sdk::components::executor::servodrive_rotate::mg996r
