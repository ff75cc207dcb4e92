// GPIO_Init.
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {

// Data takes the descriptor before the first check, so a failed address or link step still hands
// it to the script. An address of 320 reaches both later steps as 320, not cut to 64 as in
// PWM_Init.
void GPIO_Init_wrapper(Call& c) {
  const auto address = static_cast<uint64_t>(c.I(2));  // sent whole
  auto created = c.Api().QX_SDK_CreateModelComponent("connector", "gpio_i2c_adapter", c.S(1));
  c.result.Data = created.descriptor;
  if (!c.Step(created, "GPIO_Init", CallError::Ignored)) return;
  if (!c.Step(c.Api().QX_SDK_Connector_GPIO_I2C_SetAddr(created.descriptor, address), "GPIO_Init", CallError::Ignored)) {
    return;
  }
  c.Step(c.Api().QX_SDK_LinkGPIOI2CAdapterToController(created.descriptor, c.I(0), address), "GPIO_Init",
         CallError::Reported);
}

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
