// VoltageSensor_Init, the four readings and the register blocks.
#include "qx_sdk_blockly/app/types/types.h"
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {
namespace {

// A float32 reading widened to a JavaScript number (0.1 reads as
// 0.10000000149011612).
template <class R>
void Reading(Call& c, const R& r, std::string_view label) {
  // Stored before the step is checked, so Data is a number even for a failed reading. R can be any
  // reply type that has a numeric result field and that Step accepts.
  c.result.Data = static_cast<double>(r.result);
  c.Step(r, label, CallError::Reported);
}

}  // namespace

void VoltageSensor_Init_wrapper(Call& c) {
  auto created = c.Api().QX_SDK_CreateModelComponent("sensor", "voltage_sensor", c.S(1));
  c.result.Data = created.descriptor;
  if (!c.Step(created, "VoltageSensor_Init", CallError::Ignored)) return;
  // The cast wraps a negative argument modulo 2^64: -1 becomes 18446744073709551615.
  c.Step(c.Api().QX_SDK_LinkVoltageSensorToController(created.descriptor, c.I(0), static_cast<uint64_t>(c.I(2))),
         "VoltageSensor_Init", CallError::Reported);
}

void VoltageSensor_Voltage_wrapper(Call& c) {
  Reading(c, c.Api().QX_SDK_Sensor_VoltageSensor_Voltage(c.I(0)), "VoltageSensor_Voltage");
}

void VoltageSensor_VoltageShunt_wrapper(Call& c) {
  Reading(c, c.Api().QX_SDK_Sensor_VoltageSensor_VoltageShunt(c.I(0)), "VoltageSensor_VoltageShunt");
}

void VoltageSensor_Current_wrapper(Call& c) {
  Reading(c, c.Api().QX_SDK_Sensor_VoltageSensor_Current(c.I(0)), "VoltageSensor_Current");
}

void VoltageSensor_Power_wrapper(Call& c) {
  Reading(c, c.Api().QX_SDK_Sensor_VoltageSensor_Power(c.I(0)), "VoltageSensor_Power");
}

void VoltageSensor_ReadRegBytes_wrapper(Call& c) {
  auto r = c.Api().QX_SDK_Sensor_VoltageSensor_ReadRegBytes(c.I(0), c.U8(1), c.I(2));
  // Copied into vm::Bytes, the alternative of vm::Value that a script sees as an array of numbers
  // 0 to 255. An empty buffer gives an empty array.
  c.result.Data = vm::Bytes(r.buf.begin(), r.buf.end());
  c.Step(r, "VoltageSensor_ReadRegBytes", CallError::Ignored);
}

void VoltageSensor_WriteRegBytes_wrapper(Call& c) {
  // Set first so that unreadable byte text or a failed write still answers with the number 0.
  c.result.Data = int64_t{0};
  auto bytes = app::types::ReadBytes(c.S(2));
  // Parsing comes before the SDK call, so malformed text writes nothing to the device.
  if (!bytes) return c.Fail(bytes.error().Message());
  auto r = c.Api().QX_SDK_Sensor_VoltageSensor_WriteRegBytes(c.I(0), c.U8(1), *bytes);
  // The count replaces the 0 only when the step succeeded.
  if (c.Step(r, "VoltageSensor_WriteRegBytes", CallError::Ignored)) c.result.Data = r.wroteBytesLen;
}

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
