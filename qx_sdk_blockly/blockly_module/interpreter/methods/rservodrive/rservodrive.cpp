// The rotation servo blocks. The Init blocks and RotateByPulse label their
// errors with the SDK operation's name.
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {

// The block passes its arguments as (0, model text, 2). The descriptor goes into Data before
// creation is checked, so the assignment happens whether or not the steps after it succeed.
// Linking needs that descriptor, hence the early return when creation fails.
void RServoDrive_Init_wrapper(Call& c) {
  auto created = c.Api().QX_SDK_CreateModelComponent("executor", "servodrive_rotate", c.S(1));
  c.result.Data = created.descriptor;
  if (!c.Step(created, "QX_SDK_CreateModelComponent", CallError::Ignored)) return;
  c.Step(c.Api().QX_SDK_LinkRServodriveToController(created.descriptor, c.I(0), c.I(2)),
         "QX_SDK_LinkRServodriveToController", CallError::Reported);
}

// Takes no model text: arguments 2 to 5 configure the new component instead, and 0 and 1 are kept
// for the link. The order is create, configure, link, and a failed step ends the block, so a
// component whose configuration failed is never linked.
void RServoDrive_CustomInit_wrapper(Call& c) {
  auto created = c.Api().QX_SDK_CreateDeviceComponent("executor", "servodrive_rotate");
  c.result.Data = created.descriptor;
  if (!c.Step(created, "QX_SDK_CreateDeviceComponent", CallError::Ignored)) return;
  if (!c.Step(c.Api().QX_SDK_Exec_RServoDrive_CustomDeviceInit(created.descriptor, c.I(2), c.I(3), c.I(4), c.I(5)),
              "QX_SDK_exec_RServoDrive_CustomDeviceInit", CallError::Ignored)) {
    return;
  }
  c.Step(c.Api().QX_SDK_LinkRServodriveToController(created.descriptor, c.I(0), c.I(1)),
         "QX_SDK_LinkRServodriveToController", CallError::Ignored);
}

// The state is stored before the reply is checked, so Data holds whatever the reply carried even
// when the step fails.
void RServoDrive_GetState_wrapper(Call& c) {
  auto r = c.Api().QX_SDK_Exec_RServoDrive_GetState(c.I(0));
  c.result.Data = r.state;
  c.Step(r, "RServoDrive_GetState", CallError::Reported);
}

void RServoDrive_RotateByPulse_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_RServoDrive_RotateByPulse(c.I(0), c.I(1), c.B(2)),
         "QX_SDK_Exec_RServoDrive_RotateByPulse", CallError::Ignored);
}

// Arguments go to the SDK in block order with the Boolean last; unlike the Init blocks, nothing
// here assigns Data.
void RServoDrive_RotateByPulseOverTime_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_RServoDrive_RotateByPulseOverTime(c.I(0), c.I(1), c.I(2), c.B(3)),
         "RServoDrive_RotateByPulseOverTime", CallError::Ignored);
}

void RServoDrive_RotateWithRelativeSpeed_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_RServoDrive_RotateWithRelativeSpeed(c.I(0), c.I(1), c.I(2), c.B(3)),
         "RServoDrive_RotateWithRelativeSpeed", CallError::Ignored);
}

// One integer more than the two blocks above, which moves the Boolean from index 3 to 4.
void RServoDrive_RotateWithRelativeSpeedOverTime_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_RServoDrive_RotateWithRelativeSpeedOverTime(c.I(0), c.I(1), c.I(2), c.I(3), c.B(4)),
         "RServoDrive_RotateWithRelativeSpeedOverTime", CallError::Ignored);
}

void RServoDrive_Stop_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_RServoDrive_Stop(c.I(0)), "RServoDrive_Stop", CallError::Ignored);
}

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
