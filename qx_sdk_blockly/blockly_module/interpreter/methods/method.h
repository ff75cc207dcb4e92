// What every bound function of a Blockly program shares: the interface the
// interpreter binds them through and the record they return to JavaScript.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/error.h"
#include "qx_sdk_blockly/blockly_module/vm/vm.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {

// A binding's typed result: none (reads as undefined), a 64-bit integer, a
// 64-bit float (a float32 reading widened), or a list of bytes.
using Data = std::variant<std::monostate, int64_t, double, vm::Bytes>;

// Returned to JavaScript as an object with exactly the properties Data and
// Error.
struct ResultValue {
  methods::Data Data;
  std::string Error;
};

class IMethod {
 public:
  virtual ~IMethod() = default;
  // Binds the function into its VM under its global name, replacing an
  // earlier one: "error vm.Set <name>: <the VM's error>" when refused.
  virtual platform::Error SetFunction() = 0;
};

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
