/*
 * Pins the JSON form of the payloads: exact key order and escaping when writing, tolerance of
 * letter case, unknown keys and missing keys when reading.
 */
#include "gripton_remote_control/program_handler/types/program_types.h"

#include <gtest/gtest.h>

namespace gripton_remote_control::program_handler {
namespace {

namespace json = lmf_lib::helpers::json;

TEST(ProgramTypes, ResultWritesEveryKeyInOrderAndNullMessages) {
  ProgramResultMessageFromDevice r;
  r.ProgramId = "p<1>";
  r.Language = "Python";
  EXPECT_EQ(*json::Marshal(r),
            R"({"program_id":"p\u003c1\u003e","time_elapsed":"","python_result":{"code":""},)"
            R"("blockly_result":{"error_js":"","xml_workspace":""},"messages":null,"language":"Python",)"
            R"("error_qx_sdk":"","error_js":""})");
  // Once the optional holds a list, an array replaces null, and an empty line stays as an element.
  r.Messages = std::vector<std::string>{"hello", ""};
  const std::string want = "\"messages\":[\"hello\",\"\"]";
  EXPECT_NE(json::Marshal(r)->find(want), std::string::npos);
}

TEST(ProgramTypes, ProgramReadsKeysCaseInsensitivelyAndLeavesMissingEmpty) {
  // The js delimiter is needed because the text contains a parenthesis followed by a quote, which
  // would end a plain raw string.
  auto p = json::Unmarshal<ProgramMessageToDevice>(
      R"js({"PROGRAM_ID":"p1","python":{"Code":"print(1)"},"language":"python","extra":1})js");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ProgramId, "p1");
  EXPECT_EQ(p->Python.Code, "print(1)");
  EXPECT_EQ(p->Language, "python");
  EXPECT_EQ(p->Blockly.XmlWorkspace, "");
  EXPECT_FALSE(json::Unmarshal<ProgramMessageToDevice>("not json").has_value());
}

}  // namespace
}  // namespace gripton_remote_control::program_handler
