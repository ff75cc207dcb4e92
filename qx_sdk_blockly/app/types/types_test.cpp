/*
 * Checks the two readers on valid, empty and malformed text, and the exact wording of the
 * formatted records and of one range error.
 */
#include "qx_sdk_blockly/app/types/types.h"

#include <gtest/gtest.h>

namespace qx_sdk_blockly::app::types {
namespace {

// Expected bytes carry an explicit length because the leading \x00 would otherwise end the
// literal. "AAH/" decodes from 0, 0, 7 and 63 to 0x0001FF, the same bytes as the array form.
TEST(ReadBytes, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::string want;
  } cases[] = {
      {"[0,1,255]", true, std::string("\x00\x01\xff", 3)},
      {"[]", true, ""},
      {"null", true, ""},
      {"\"AAH/\"", true, std::string("\x00\x01\xff", 3)},
      {"\"aGk=\"", true, "hi"},
      {"[300]", false, ""},
      {"[-1]", false, ""},
      {"[1.5]", false, ""},
      {"[\"1\"]", false, ""},
      {"\"a\"", false, ""},
      {"{}", false, ""},
      {"undefined", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto got = ReadBytes(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) EXPECT_EQ(*got, c.want) << c.text;
  }
  EXPECT_EQ(ReadBytes("[300]").error().Message(), "json: cannot unmarshal number 300 into Go value of type uint8");
}

// The second element's "ID" and "Type" show that keys match regardless of case, and "extra" that
// unknown ones are skipped.
TEST(ReadDescriptors, KeysAndFormats) {
  auto list = ReadDescriptors(R"([{"id":1,"type":"ServoDrive_Init","descriptor":5},{"ID":2,"Type":"x","extra":0},{}])");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].Id, 2);
  EXPECT_EQ((*list)[1].Type, "x");
  EXPECT_EQ((*list)[2].Descr, 0);
  EXPECT_EQ(FormatValues((*list)[0]), "{1 ServoDrive_Init 5}");
  EXPECT_EQ(FormatFields((*list)[0]), "{Id:1 Type:ServoDrive_Init Descriptor:5}");
  EXPECT_TRUE(ReadDescriptors("null")->empty());
  EXPECT_FALSE(ReadDescriptors("undefined").has_value());
  EXPECT_FALSE(ReadDescriptors("[1]").has_value());
  EXPECT_FALSE(ReadDescriptors(R"([{"id":"x"}])").has_value());
}

}  // namespace
}  // namespace qx_sdk_blockly::app::types
