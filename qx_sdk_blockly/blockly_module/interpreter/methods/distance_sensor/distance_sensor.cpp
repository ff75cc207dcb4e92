// DistanceSensor_Init and DistanceSensor_Distance.
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {
namespace {

// The echo did not start or end in time: nothing is in range.
constexpr int64_t kNoEcho = 232006;

}  // namespace

// Creates the component, sets its pins from arguments 2 and 3, then links it to the controller in
// argument 0. The later steps need the new descriptor, and the first failed one ends the sequence.
void DistanceSensor_Init_wrapper(Call& c) {
  auto created = c.Api().QX_SDK_CreateModelComponent("sensor", "distance_sensor", c.S(1));
  // Stored before any check, so the script gets the descriptor even if a step fails.
  c.result.Data = created.descriptor;
  constexpr std::string_view kLabel = "DistanceSensor_Init";
  if (!c.Step(created, kLabel, CallError::Ignored)) return;
  if (!c.Step(c.Api().QX_SDK_Sensor_DistanceSensor_SetPins(created.descriptor, c.I(2), c.I(3)), kLabel,
              CallError::Ignored)) {
    return;
  }
  c.Step(c.Api().QX_SDK_LinkGPIODeviceToController(created.descriptor, c.I(0)), kLabel, CallError::Reported);
}

void DistanceSensor_Distance_wrapper(Call& c) {
  auto r = c.Api().QX_SDK_Sensor_DistanceSensor_Distance(c.I(0));
  // Tested before Step, so a missing echo reads as distance -1 and not as an error.
  if (r.errorCode == kNoEcho) {
    c.result.Data = -1.0;
    return;
  }
  c.result.Data = r.dist;
  c.Step(r, "DistanceSensor_Distance", CallError::Reported);
}

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
