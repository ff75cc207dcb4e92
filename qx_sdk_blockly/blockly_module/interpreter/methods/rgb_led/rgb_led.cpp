// The RGB LED blocks. The lighting blocks take the colour as "#RRGGBB".
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {
namespace {

// Halt does not return, so the caller gets a colour only when the text could be parsed. A text
// such as "#12", with three bytes, ends the whole run and not just this call.
Rgb Colour(Call& c, size_t pos) {
  Rgb rgb;
  if (!ParseColor(c.S(pos), rgb)) c.Halt("colour text too short: " + c.S(pos));
  return rgb;
}

}  // namespace

// The descriptor goes into Data before linking, so it reaches the script even if the link fails.
// The last three arguments are passed on in the script's order.
void RGB_LED_Init_wrapper(Call& c) {
  auto created = c.Api().QX_SDK_CreateModelComponent("executor", "led", c.S(1));
  c.result.Data = created.descriptor;
  if (!c.Step(created, "RGB_LED_Init", CallError::Ignored)) return;
  c.Step(c.Api().QX_SDK_LinkLedToController(created.descriptor, c.I(0), c.I(2), c.I(3), c.I(4)), "RGB_LED_Init",
         CallError::Reported);
}

// Colour comes before Api, so a text that is too short halts the run before the SDK is called.
void RGB_LED_SinglePulse_wrapper(Call& c) {
  const Rgb k = Colour(c, 1);
  c.Step(c.Api().QX_SDK_Exec_RGB_LED_SinglePulse(c.I(0), k.r, k.g, k.b, c.I(2), c.B(3)), "RGB_LED_SinglePulse",
         CallError::Ignored);
}

// The label follows the block's name, RGB_LED_Flick, although the SDK method is called Flicker.
void RGB_LED_Flick_wrapper(Call& c) {
  const Rgb k = Colour(c, 1);
  c.Step(c.Api().QX_SDK_Exec_RGB_LED_Flicker(c.I(0), k.r, k.g, k.b, c.I(2), c.I(3), c.B(4)), "RGB_LED_Flick",
         CallError::Ignored);
}

void RGB_LED_FlashingWithFrequency_wrapper(Call& c) {
  const Rgb k = Colour(c, 1);
  c.Step(c.Api().QX_SDK_Exec_RGB_LED_FlashingWithFrequency(c.I(0), k.r, k.g, k.b, c.I(2), c.I(3), c.B(4)),
         "RGB_LED_FlashingWithFrequency", CallError::Ignored);
}

void RGB_LED_FlashingWithPause_wrapper(Call& c) {
  const Rgb k = Colour(c, 1);
  // The block takes the count before the two times; the SDK after them.
  c.Step(c.Api().QX_SDK_Exec_RGB_LED_FlashingWithPause(c.I(0), k.r, k.g, k.b, c.I(3), c.I(4), c.I(2), c.B(5)),
         "RGB_LED_FlashingWithPause", CallError::Ignored);
}

// Takes no colour, so the descriptor is its only argument.
void RGB_LED_Stop_wrapper(Call& c) {
  c.Step(c.Api().QX_SDK_Exec_RGB_LED_Stop(c.I(0)), "RGB_LED_Stop", CallError::Ignored);
}

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
