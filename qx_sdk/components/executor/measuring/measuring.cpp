/*
 * Formats angles, speeds and directions as text, each function depending on its argument alone.
 */
#include "qx_sdk/components/executor/measuring/measuring.h"

#include "platform/gofmt.h"

namespace qx_sdk::components::executor::measuring {

std::string AngleText(Angle a) { return platform::GoSprintf("%d°", a); }

std::string AngularSpeedText(AngularSpeed s) { return platform::GoSprintf("%d°/sec", s); }

std::string AngleDirectionText(AngleDirection d) {
  switch (d) {
    case PostiveDirection:
      return "Positive";
    case NegativeDirection:
      return "Negative";
    // AngleDirection is a plain uint8_t, so values 2 to 255 can arrive here; 2 gives "2".
    default:
      return platform::GoSprintf("%d", d);
  }
}

}  // namespace qx_sdk::components::executor::measuring
