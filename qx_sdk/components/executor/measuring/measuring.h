// Units of the executing devices.
#pragma once

#include <cstdint>
#include <string>

namespace qx_sdk::components::executor::measuring {

// Whole degrees.
using Angle = int16_t;
// Degrees per second.
using AngularSpeed = int16_t;
// Toward larger angles (or the clockwise band of a rotation servo), or toward 0
// (the counter-clockwise band).
using AngleDirection = uint8_t;
inline constexpr AngleDirection PostiveDirection = 0;
inline constexpr AngleDirection NegativeDirection = 1;

// "90°"
std::string AngleText(Angle a);
// "100°/sec"
std::string AngularSpeedText(AngularSpeed s);
// "Positive", "Negative"; other values print as their number.
std::string AngleDirectionText(AngleDirection d);

}  // namespace qx_sdk::components::executor::measuring
