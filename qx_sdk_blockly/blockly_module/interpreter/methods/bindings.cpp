/*
 * Expands one table into the binding records, an index for each, and the factory functions, then
 * hands out the records or a fresh set of methods for a run.
 */
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.h"

#include <array>

namespace qx_sdk_blockly::blockly_module::interpreter::methods {
namespace {

constexpr Binding kBindings[] = {
#define X(type, fn, ctor, sig) Binding{#type, #fn, sig, &fn##_wrapper},
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.def"
#undef X
};
// Adding or removing a table entry fails the build until this count is changed too.
static_assert(std::size(kBindings) == 50);

// Expands in the same order as kBindings, so k##fn is the position of fn's own record.
enum Index : size_t {
#define X(type, fn, ctor, sig) k##fn,
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.def"
#undef X
};

}  // namespace

#define X(type, fn, ctor, sig) \
  std::unique_ptr<Method> ctor(const Run& run) { return std::make_unique<Method>(run, kBindings[k##fn]); }
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.def"
#undef X

std::span<const Binding> Bindings() { return kBindings; }

std::vector<std::unique_ptr<IMethod>> MakeBindings(const Run& run) {
  std::vector<std::unique_ptr<IMethod>> out;
  out.reserve(std::size(kBindings));
  for (const Binding& b : kBindings) out.push_back(std::make_unique<Method>(run, b));
  return out;
}

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
