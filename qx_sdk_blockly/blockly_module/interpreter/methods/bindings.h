// The fifty bindings, made from the one table bindings.def.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "qx_sdk_blockly/blockly_module/interpreter/methods/frame.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {

#define X(type, fn, ctor, sig) void fn##_wrapper(Call& call);
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.def"
#undef X

#define X(type, fn, ctor, sig) std::unique_ptr<Method> ctor(const Run& run);
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.def"
#undef X

// Every binding, in the order of binding.
std::span<const Binding> Bindings();

// The fifty records of one run, in the order of binding.
std::vector<std::unique_ptr<IMethod>> MakeBindings(const Run& run);

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
