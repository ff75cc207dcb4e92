// Component descriptors as the main program holds them.
//
// A plugin's registry counts descriptors from 0, and a new plugin process (after
// a reset of the SDK client) starts again at 0, so a descriptor kept from an
// earlier plugin could name an unrelated component of the new one. Every
// client therefore has a generation (1, 2, ... per client made in this
// process), and the descriptors it hands out carry it:
//
//   bit 63       0 (a tagged descriptor is never negative)
//   bits 62..32  the generation of the client that made it (1 .. 2^31-1)
//   bits 31..0   the plugin's own descriptor
//
// Negative values (-1: no component) are never tagged and pass unchanged. A
// non-negative value whose generation is not the client's (an older client's,
// or an untagged 0..2^32-1) is stale: GenerationTaggedApi never lets it reach
// the plugin. Callers treat descriptors as opaque values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/gofmt.h"

namespace qxsdk_client::launcher {

using Generation = uint32_t;

inline constexpr int kGenerationShift = 32;
inline constexpr int64_t kPluginDescriptorMask = 0xFFFF'FFFF;
inline constexpr Generation kMaxGeneration = 0x7FFF'FFFF;

// The SDK's answer for a descriptor its registry cannot know.
inline constexpr int64_t kErrCodeComponentRegisterNotDefined = 110001;
inline constexpr const char* kErrTextComponentRegisterNotDefined = "ComponentRegisterNotDefined";

// The descriptor of generation `g` for the plugin's descriptor `plugin`;
// negative values unchanged; nullopt when `plugin` does not fit 32 bits.
constexpr std::optional<int64_t> TagDescriptor(Generation g, int64_t plugin) {
  if (plugin < 0) return plugin;
  if (plugin > kPluginDescriptorMask) return std::nullopt;
  return (static_cast<int64_t>(g) << kGenerationShift) | plugin;
}

// The plugin's descriptor inside `descriptor` when it is of generation `g`;
// negative values unchanged; nullopt for a descriptor of any other generation.
constexpr std::optional<int64_t> UntagDescriptor(Generation g, int64_t descriptor) {
  if (descriptor < 0) return descriptor;
  if ((descriptor >> kGenerationShift) != static_cast<int64_t>(g)) return std::nullopt;
  return descriptor & kPluginDescriptorMask;
}

// The generation a descriptor carries (0 for an untagged one, -1 for none).
constexpr int64_t DescriptorGeneration(int64_t descriptor) {
  return descriptor < 0 ? -1 : descriptor >> kGenerationShift;
}

// Tags a result in place; false when it does not fit.
inline bool TagInPlace(Generation g, int64_t& descriptor) {
  const auto tagged = TagDescriptor(g, descriptor);
  if (!tagged) return false;
  descriptor = *tagged;
  return true;
}

// The local answer to a call with a stale descriptor: what the SDK answers
// when its registry does not exist, every value result zero.
template <class Result>
Result StaleDescriptorResult() {
  Result r;
  r.errorText = kErrTextComponentRegisterNotDefined;
  r.errorCode = kErrCodeComponentRegisterNotDefined;
  return r;
}

// A plugin's descriptor beyond 32 bits cannot be tagged; the call is reported
// as failed (code 1, as for any failure that is not an SDK error).
template <class Result>
Result DescriptorOutOfRangeResult(int64_t plugin) {
  Result r;
  r.errorText = platform::GoSprintf("descriptor %d of the plugin is out of the range the client can hand out", plugin);
  r.errorCode = 1;
  return r;
}

}  // namespace qxsdk_client::launcher
