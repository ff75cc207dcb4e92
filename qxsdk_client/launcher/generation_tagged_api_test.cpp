/*
 * Tests the generation tagging of component descriptors, from the bit layout up to the wrapper
 * that applies it. The wrapper sits over a recording fake standing in for the plugin, so a test
 * can choose what the plugin answers and see which arguments got through to it. Results are
 * checked on the way out, where they must gain the client's generation, and arguments on the way
 * in, where they must lose it or stop the call. The last test walks the interface's method table
 * instead of naming calls by hand.
 */
#include "qxsdk_client/launcher/generation_tagged_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "qxsdk_client/launcher/descriptor_generation.h"
#include "qxsdk_client/proto/vexo_sdk_api_testing.h"

namespace qxsdk_client::launcher {
namespace {

using proto::testing::Call;
using proto::testing::Kind;
using proto::testing::RecordingVexoSdkApi;
using proto::testing::Reply;
using proto::testing::Value;

// Neither 0 nor the maximum, so that kGen - 1 and kGen + 1 are both valid generations for the
// stale cases.
constexpr Generation kGen = 7;

// Dereferences without a check, so `plugin` must not exceed 32 bits. Tag(5) is 7 * 2^32 + 5 =
// 30064771077.
int64_t Tag(int64_t plugin, Generation g = kGen) { return *TagDescriptor(g, plugin); }

// The interface's component descriptors, by the names the operations give them.
bool IsDescriptor(std::string_view name) {
  // Decides which integers the walk over the methods sends tagged. A descriptor argument whose
  // name is not matched here would be sent as a plain integer and expected back unchanged, so the
  // test fails once the wrapper strips it.
  return name == "descriptor" || name == "desrciptor" || name == "basic" || name == "exec" || name == "con" ||
         name.ends_with("Descriptor");
}

TEST(DescriptorGeneration, Encoding) {
  EXPECT_EQ(Tag(0, 1), int64_t{1} << 32);
  EXPECT_EQ(Tag(5, 3), (int64_t{3} << 32) | 5);
  // The largest generation and the largest plugin descriptor fill bits 0 to 62 exactly; the sign
  // bit stays clear.
  EXPECT_EQ(Tag(0xFFFF'FFFF, kMaxGeneration), INT64_MAX);
  EXPECT_EQ(TagDescriptor(1, -1), -1);
  EXPECT_EQ(TagDescriptor(1, int64_t{1} << 32), std::nullopt);
  EXPECT_EQ(UntagDescriptor(3, Tag(5, 3)), 5);
  EXPECT_EQ(UntagDescriptor(3, Tag(5, 2)), std::nullopt);
  EXPECT_EQ(UntagDescriptor(3, 5), std::nullopt) << "an untagged descriptor is no descriptor of any client";
  EXPECT_EQ(UntagDescriptor(3, -1), -1);
  // The sign is tested before the shift, so every negative value passes, not just -1.
  EXPECT_EQ(UntagDescriptor(3, INT64_MIN), INT64_MIN);
  EXPECT_EQ(DescriptorGeneration(Tag(9, 4)), 4);
}

TEST(GenerationTaggedApi, DescriptorResultsOfSuccessfulCallsAreTagged) {
  struct Case {
    const char* name;
    Reply reply;
    int64_t want_descriptor;
    int64_t want_code;
  };
  const platform::Error gone = platform::Error::New("connection refused");
  // Each reply lists the values, the SDK's text and code, and the call error. In the last row 2^32
  // needs 33 bits, so the wrapper replaces the plugin's success with a failure of its own, code 1
  // and descriptor 0.
  const std::vector<Case> cases = {
      {"issued", {{int64_t{5}}, "", 0, {}}, Tag(5), 0},
      {"none", {{int64_t{-1}}, "", 0, {}}, -1, 0},
      // Failed calls carry no defined descriptor: it stays as the plugin said.
      {"sdk failure", {{int64_t{0}}, "unknown device model", 120003, {}}, 0, 120003},
      {"call error", {{int64_t{0}}, "", 0, gone}, 0, 0},
      {"beyond 32 bits", {{int64_t{1} << 32}, "", 0, {}}, 0, 1},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<RecordingVexoSdkApi>([&](const Call&) { return c.reply; });
    GenerationTaggedApi api(inner, kGen);
    const auto r = api.QX_SDK_CreateModelComponent("connector", "pwm", "pca9685");
    EXPECT_EQ(r.descriptor, c.want_descriptor) << c.name;
    EXPECT_EQ(r.errorCode, c.want_code) << c.name;
    if (c.want_code == 1) {
      EXPECT_THAT(r.errorText, testing::HasSubstr("out of the range")) << c.name;
    }
  }
  // The misspelt result of the group-level Extend operations too.
  auto inner = std::make_shared<RecordingVexoSdkApi>([](const Call&) { return Reply{{int64_t{2}}, "", 0, {}}; });
  GenerationTaggedApi api(inner, kGen);
  // The argument must carry this generation too, or the call would be answered locally and the
  // fake's 2 never seen.
  EXPECT_EQ(api.QX_SDK_Executor_Extend(Tag(2)).desrciptor, Tag(2));
  EXPECT_EQ(api.QX_SDK_Connector_Extend(Tag(2)).desrciptor, Tag(2));
}

// Every method of the interface: descriptor arguments of this generation reach
// the plugin as the plugin's own descriptors, other integers unchanged; a
// descriptor of any other generation keeps the call away from the plugin.
TEST(GenerationTaggedApi, EveryDescriptorArgumentIsCheckedAndStripped) {
  auto inner = std::make_shared<RecordingVexoSdkApi>();
  GenerationTaggedApi api(inner, kGen);
  // Collects the methods that had a descriptor argument, so that the checks at the end notice if
  // the name matching finds too few.
  std::vector<std::string> guarded;
  for (const auto& m : proto::testing::Methods()) {
    std::vector<Value> args, want;
    std::vector<size_t> descriptor_args;
    for (size_t i = 0; i < m.args.size(); ++i) {
      Value v = proto::testing::ZeroValue(m.args[i]);
      Value w = v;
      if (m.args[i] == Kind::Int64 && IsDescriptor(m.arg_names[i])) {
        // The value depends on the position, so swapped arguments show: argument 0 must arrive as
        // 3 and argument 1 as 4.
        v = Tag(static_cast<int64_t>(3 + i));
        w = static_cast<int64_t>(3 + i);
        descriptor_args.push_back(i);
      } else if (m.args[i] == Kind::Int64) {
        // Were it stripped by mistake, 40 would arrive and differ from `want`.
        v = w = Tag(40);  // looks like a descriptor, is none
      }
      args.push_back(v);
      want.push_back(w);
    }
    inner->ClearCalls();
    proto::testing::Invoke(api, m.name, args);
    ASSERT_EQ(inner->Calls().size(), 1u) << m.name;
    EXPECT_EQ(inner->Calls()[0].args, want) << m.name;
    if (descriptor_args.empty()) continue;
    guarded.emplace_back(m.name);

    for (size_t i : descriptor_args) {
      // An older client's descriptor, a newer one's and an untagged one. Only one argument is
      // stale at a time while the others stay valid, so a check missing for a single position is
      // caught.
      for (int64_t stale : {Tag(3, kGen - 1), Tag(3, kGen + 1), int64_t{3}}) {
        auto stale_args = args;
        stale_args[i] = stale;
        inner->ClearCalls();
        const Reply r = proto::testing::Invoke(api, m.name, stale_args);
        EXPECT_TRUE(inner->Calls().empty()) << m.name << " reached the plugin with " << stale;
        // Destroying a stale component counts as done, since it went away with its plugin; the
        // other methods report the SDK's unknown-component error.
        if (m.name == "QX_SDK_DestroyComponent") {
          EXPECT_EQ(r.errorCode, 0);
          EXPECT_EQ(r.errorText, "");
        } else {
          EXPECT_EQ(r.errorCode, 110001) << m.name;
          EXPECT_EQ(r.errorText, "ComponentRegisterNotDefined") << m.name;
        }
        // The refusal looks like an SDK answer, not like a broken connection.
        EXPECT_FALSE(r.callError) << m.name;
      }
      auto none_args = args;
      none_args[i] = int64_t{-1};
      auto none_want = want;
      none_want[i] = int64_t{-1};
      inner->ClearCalls();
      proto::testing::Invoke(api, m.name, none_args);
      ASSERT_EQ(inner->Calls().size(), 1u) << m.name;
      EXPECT_EQ(inner->Calls()[0].args, none_want) << m.name << ": -1 passes unchanged";
    }
  }
  EXPECT_THAT(guarded, testing::IsSupersetOf({"QX_SDK_DestroyComponent", "QX_SDK_LinkPWMToController",
                                              "QX_SDK_Executor_Extend", "QX_SDK_Sigmod_PWM_Extend",
                                              "QX_SDK_Exec_ServoDrive_Extend", "QX_SDK_Exec_ServoDrive_GetState",
                                              "QX_SDK_Sigmod_PWM_ResetAll"}));
  // Everything but InitSDK, DestroySDK, the model list and the four creations.
  EXPECT_EQ(guarded.size(), proto::testing::Methods().size() - 7);
}

}  // namespace
}  // namespace qxsdk_client::launcher
