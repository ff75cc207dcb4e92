// The positional servo blocks. Argument order differs between blocks (async
// before or after the speed); the SDK always takes the speed first.
#include <chrono>
#include <thread>

#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {
namespace {

// The SDK sets a pulse width at once without waiting for the servo; the
// block gives the servo time to get there.
constexpr auto kPulseSettle = std::chrono::seconds(1);

}  // namespace

// Both steps share one label, so the label alone does not tell a failed creation from a failed
// link. Data gets the descriptor before either step is checked.
void ServoDrive_Init_wrapper(Call& c) {
  auto created = c.Api().QX_SDK_CreateModelComponent("executor", "servodrive", c.S(1));
  c.result.Data = created.descriptor;
  if (!c.Step(created, "ServoDrive_Init", CallError::Ignored)) return;
  c.Step(c.Api().QX_SDK_LinkServodriveToController(created.descriptor, c.I(0), c.I(2)), "ServoDrive_Init",
         CallError::Reported);
}

// Block arguments 2 to 5 are used before 0 and 1, because the component is configured first and
// linked last. Either early return leaves the component unlinked, with its descriptor already
// assigned to Data.
void ServoDrive_CustomInit_wrapper(Call& c) {
  constexpr std::string_view kLabel = "ServoDrive_CustomInit";
  auto created = c.Api().QX_SDK_CreateDeviceComponent("executor", "servodrive");
  c.result.Data = created.descriptor;
  if (!c.Step(created, kLabel, CallError::Ignored)) return;
  if (!c.Step(c.Api().QX_SDK_Exec_ServoDrive_CustomDeviceInit(created.descriptor, c.I(2), c.I(3), c.I(4), c.I(5)),
              kLabel, CallError::Ignored)) {
    return;
  }
  c.Step(c.Api().QX_SDK_LinkServodriveToController(created.descriptor, c.I(0), c.I(1)), kLabel, CallError::Reported);
}

// The block puts the Boolean at index 2 and the speed at 3, so the two are swapped here: block
// arguments (5, 90, true, 30) reach the SDK as (5, 90, 30, true).
void ServoDrive_Turn_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_ServoDrive_Turn(c.I(0), c.I(1), c.I(3), c.B(2)), "ServoDrive_Turn", CallError::Ignored);
}

// This block already has the SDK's order, so indexes 2 and 3 are not swapped as they are in Turn.
void ServoDrive_TurnWithRelativeSpeed_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_ServoDrive_TurnWithRelativeSpeed(c.I(0), c.I(1), c.I(2), c.B(3)),
         "ServoDrive_TurnWithRelativeSpeed", CallError::Ignored);
}

void ServoDrive_Rotate_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_ServoDrive_Rotate(c.I(0), c.I(1), c.I(3), c.B(2)), "ServoDrive_Rotate",
         CallError::Ignored);
}

// Unlike TurnWithRelativeSpeed, this block has the Boolean before the speed, so copying the index
// order from that wrapper would read each argument as the wrong kind.
void ServoDrive_RotateWithRelativeSpeed_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_ServoDrive_RotateWithRelativeSpeed(c.I(0), c.I(1), c.I(3), c.B(2)),
         "ServoDrive_RotateWithRelativeSpeed", CallError::Ignored);
}

void ServoDrive_MinStepRotate_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_ServoDrive_MinStepRotate(c.I(0), c.I(1), c.I(2), c.B(3)), "ServoDrive_MinStepRotate",
         CallError::Ignored);
}

void ServoDrive_TurnByPulse_wrapper(Call& c) {
  auto r = c.Api().QX_SDK_Exec_ServoDrive_TurnByPulse(c.I(0), c.I(1));
  // The wait blocks the calling thread for the full second, and only after a successful step; a
  // failed call returns at once.
  if (c.Step(r, "ServoDrive_TurnByPulse", CallError::Ignored)) std::this_thread::sleep_for(kPulseSettle);
}

void ServoDrive_TurnByDutyCycle_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_ServoDrive_TurnByDutyCycle(c.I(0), c.I(1)), "ServoDrive_TurnByDutyCycle",
         CallError::Ignored);
}

// Takes only the descriptor: the target position is not an argument of the block.
void ServoDrive_MidPosition_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_ServoDrive_SetPositionToMidWorkingRange(c.I(0)), "ServoDrive_MidPosition",
         CallError::Ignored);
}

void ServoDrive_Stop_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_ServoDrive_Stop(c.I(0)), "ServoDrive_Stop", CallError::Ignored);
}

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
