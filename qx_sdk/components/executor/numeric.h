// Conversions the executing devices use where a value given from outside may
// not fit: wide products are computed in 128 bits and saturated, and floats are
// converted to integers without undefined behaviour.
#pragma once

#include <cstdint>
#include <limits>

namespace qx_sdk::components::executor {

using Wide = __int128;

// The nearest int64 to v.
constexpr int64_t Saturate(Wide v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The integer part of v (toward zero), saturated to int64; NaN gives 0.
inline int64_t TruncToInt64(double v) {
  if (v != v) return 0;
  // 2^63 is exact in double and float; anything at or beyond it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace qx_sdk::components::executor
