/*
 * Walks InitQxSDK through one sequence on the process-wide registry and log level, where each step
 * relies on the state the one before it left.
 */
#include "qx_sdk/core/entry/entry.h"

#include <gtest/gtest.h>

#include "qx_sdk/core/registry/registry.h"
#include "qx_sdk/helpers/vexolog/vexolog.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::core::entry {
namespace {

using components::base::BasicComponent;

TEST(InitQxSDK, LevelsAndRegistry) {
  // Clears what an earlier test may have left behind, so the run starts from a known registry.
  ASSERT_TRUE(registry::DestroyRegistry(true).ok());
  auto reg = registry::Registry();
  auto d = reg->GetFreeDescriptor().first;
  ASSERT_TRUE(reg->Set(d, BasicComponent::New(d)).ok());

  EXPECT_TRUE(InitQxSDK(3).ok());
  EXPECT_EQ(helpers::vexolog::LogLevel(), 3);
  EXPECT_TRUE(InitQxSDK(0).ok());
  // Still 3 from the call above: level 0 does not reach vexolog::Init.
  EXPECT_EQ(helpers::vexolog::LogLevel(), 3);

  platform::Error err = InitQxSDK(-1);
  EXPECT_EQ(qxsdk_error::MustParse(err), std::make_pair(qxsdk_error::ErrorCode{100001}, std::string("UndefinedInitMode")));
  EXPECT_EQ(helpers::vexolog::LogLevel(), 3);

  // Calling it again keeps the registry and its components.
  EXPECT_TRUE(InitQxSDK(1).ok());
  EXPECT_EQ(registry::Registry(), reg);
  EXPECT_NE(reg->Get(d).first, nullptr);

  // After a teardown it makes a fresh registry.
  ASSERT_TRUE(registry::DestroyRegistry(true).ok());
  EXPECT_TRUE(InitQxSDK(0).ok());
  // Expects 0, the first descriptor handed out by a registry that holds nothing yet.
  EXPECT_EQ(registry::Registry()->GetFreeDescriptor().first, 0);
  registry::DestroyRegistry(true);
}

}  // namespace
}  // namespace qx_sdk::core::entry
