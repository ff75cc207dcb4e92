/*
 * Builds the KY-016 wrapper around a new or an existing LED after giving that LED the module's
 * pulse range, and refuses any other model name.
 */
#include "qx_sdk/components/executor/led/ky016/ky016.h"

#include "platform/gofmt.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::executor::led::ky016 {

std::shared_ptr<KY016> NewKY016(base::Descriptor d) {
  auto led = std::make_shared<Led>(std::make_shared<Executor>(base::BasicComponent::New(d)));
  // No port is linked yet; SetController passes this range on to each one later.
  led->InitProperties(kMinPulse, kMaxPulse);
  return std::make_shared<KY016>(std::move(led));
}

std::shared_ptr<KY016> Extend(const std::shared_ptr<Led>& led) {
  led->InitProperties(kMinPulse, kMaxPulse);
  led->AcceptExtend();
  return std::make_shared<KY016>(led);
}

std::pair<std::shared_ptr<ILed>, platform::Error> ExtendToModel(const std::shared_ptr<Led>& led,
                                                                std::string_view name) {
  // A null LED gets the same refusal as an unknown name.
  if (name != "ky016" || !led) {
    return {nullptr,
            qxsdk_error::New(ErrCodeThereIsNoModel, platform::GoSprintf("Model %s for LED does not exist", name))};
  }
  return {Extend(led), {}};
}

}  // namespace qx_sdk::components::executor::led::ky016
