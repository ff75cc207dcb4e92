// Records that Blockly programs and the Blockly page hand to the device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lmf_lib/helpers/json/json.h"
#include "platform/error.h"

namespace qx_sdk_blockly::app::types {

using Json = lmf_lib::helpers::json::Json;

// The block that created a component ("ServoDrive_Init", ...).
using descriptorType = std::string;

// One element of the component lists of DestroySDK, DestroyComponents and
// WaitActions. The SDK descriptor is `Descr` (key "descriptor"): a data member
// cannot share its record's name in C++.
struct Descriptor {
  int64_t Id = 0;
  descriptorType Type;
  int64_t Descr = 0;
};

void to_json(Json& j, const Descriptor& v);
void from_json(const Json& j, Descriptor& v);

// The element as the SDK's error messages print it: "{1 ServoDrive_Init 5}",
// and with field names: "{Id:1 Type:ServoDrive_Init Descriptor:5}".
std::string FormatValues(const Descriptor& d);
std::string FormatFields(const Descriptor& d);

// The body of "/handle".
struct RequestMsg {
  std::string Id;
  std::string Code;
  std::string XmlWorkspace;
};

void to_json(Json& j, const RequestMsg& v);
void from_json(const Json& j, RequestMsg& v);

// A component list: a JSON array of Descriptor objects; "null" is an empty
// list. Missing keys leave 0 or "", unknown keys are ignored.
std::expected<std::vector<Descriptor>, platform::Error> ReadDescriptors(std::string_view text);

// A byte list: a JSON array of integers 0..255, or a JSON string holding the
// bytes in standard Base64; "null" is an empty list.
std::expected<std::string, platform::Error> ReadBytes(std::string_view text);

}  // namespace qx_sdk_blockly::app::types
