// PWM_Init and the PWM driver's frequency, register and port blocks.
#include "qx_sdk_blockly/app/types/types.h"
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {

// A call error while creating is passed over and linking still goes ahead; only one from the link
// step is reported. The address is cut to eight bits, so 320 is linked as 64.
void PWM_Init_wrapper(Call& c) {
  auto created = c.Api().QX_SDK_CreateModelComponent("connector", "pwm", c.S(1));
  c.result.Data = created.descriptor;
  if (!c.Step(created, "PWM_Init", CallError::Ignored)) return;
  c.Step(c.Api().QX_SDK_LinkPWMToController(created.descriptor, c.I(0), c.U8(2)), "PWM_Init", CallError::Reported);
}

void PWM_SetFreq_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Sigmod_PWM_SetFreq(c.I(0), c.I(1)), "PWM_SetFreq", CallError::Ignored);
}

// The byte list is read first, so a bad one returns its error without an SDK call. Data starts as
// 0 and takes the written count only when the step succeeds.
void PWM_WriteRegBytes_wrapper(Call& c) {
  c.result.Data = int64_t{0};
  auto bytes = app::types::ReadBytes(c.S(2));
  if (!bytes) return c.Fail(bytes.error().Message());
  auto r = c.Api().QX_SDK_Sigmod_PWM_WriteRegBytes(c.I(0), c.U8(1), *bytes);
  if (c.Step(r, "PWM_WriteRegBytes", CallError::Ignored)) c.result.Data = r.wroteBytesLen;
}

// Data is filled before the check, so the script gets whatever bytes came back even beside an
// error code.
void PWM_ReadRegBytes_wrapper(Call& c) {
  auto r = c.Api().QX_SDK_Sigmod_PWM_ReadRegBytes(c.I(0), c.U8(1), c.I(2));
  c.result.Data = vm::Bytes(r.buf.begin(), r.buf.end());
  c.Step(r, "PWM_ReadRegBytes", CallError::Ignored);
}

// The port is passed whole, unlike the register numbers above, which are cut to eight bits.
void PWM_ResetPort_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Sigmod_PWM_ResetPort(c.I(0), c.I(1)), "PWM_ResetPort", CallError::Ignored);
}

void PWM_ResetAll_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Sigmod_PWM_ResetAll(c.I(0)), "PWM_ResetAll", CallError::Ignored);
}

void PWM_SetPortDutyCycle_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Sigmod_PWM_SetPortDutyCycle(c.I(0), c.I(1), c.I(2), c.I(3)), "PWM_SetPortDutyCycle",
         CallError::Ignored);
}

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
