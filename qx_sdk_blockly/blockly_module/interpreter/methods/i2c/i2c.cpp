// I2C_Init, I2C_ReadBytes, I2C_WriteBytes.
#include "qx_sdk_blockly/app/types/types.h"
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {
namespace {

// A CH341 adapter refuses to open an address it has open already; the
// transfer goes ahead on the open address.
constexpr int64_t kCH341AddressTaken = 211101;

// Opens the address for a transfer; false when the call ends here.
bool Open(Call& c, int64_t adapter, uint8_t addr) {
  auto r = c.Api().QX_SDK_Connector_I2C_Open(adapter, addr);
  if (r.errorCode == kCH341AddressTaken) return true;
  return c.Step(r, "I2C_Init", CallError::Ignored);
}

}  // namespace

void I2C_Init_wrapper(Call& c) {
  auto r = c.Api().QX_SDK_CreateModelComponent("connector", "i2c_adapter", c.S(0));
  c.result.Data = r.descriptor;
  c.Step(r, "I2C_Init", CallError::Reported);
}

void I2C_ReadBytes_wrapper(Call& c) {
  c.result.Data = vm::Bytes{};
  if (!Open(c, c.I(0), c.U8(1))) return;
  auto r = c.Api().QX_SDK_Connector_I2C_ReadBytes(c.I(0), c.U8(1), c.I(2));
  c.result.Data = vm::Bytes(r.buf.begin(), r.buf.end());
  c.Step(r, "I2C_ReadBytes", CallError::Ignored);
}

void I2C_WriteBytes_wrapper(Call& c) {
  c.result.Data = int64_t{0};
  auto bytes = app::types::ReadBytes(c.S(2));
  if (!bytes) return c.Fail(bytes.error().Message());
  if (!Open(c, c.I(0), c.U8(1))) return;
  auto r = c.Api().QX_SDK_Connector_I2C_WriteBytes(c.I(0), c.U8(1), *bytes, c.I(3));
  if (c.Step(r, "I2C_WriteBytes", CallError::Ignored)) c.result.Data = r.wroteBytesLen;
}

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
