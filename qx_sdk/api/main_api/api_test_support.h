// Test support for the API functions: a fixture that gives every test a fresh
// SDK and a fresh working directory (the panic log is "./log.txt"), and
// helpers to compare outcomes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "qx_sdk/api/main_api/main_api.h"
#include "qx_sdk/core/registry/registry.h"

namespace qx_sdk::api::main_api::testing {

// (errorCode, errorText) of any result.
using Outcome = std::pair<ErrorCode, std::string>;
template <class R>
Outcome Of(const R& r) {
  return {r.errorCode, r.errorText};
}
inline const Outcome kOk{0, ""};
inline const Outcome kInvalidType{100002, "Invalid component type"};

class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/qx_main_api_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
    ASSERT_EQ(Of(QX_SDK_DestroySDK(true)), kOk);
    ASSERT_EQ(Of(QX_SDK_InitSDK(0)), kOk);
  }
  void TearDown() override {
    // Registry state is process-wide: every test leaves none behind.
    QX_SDK_DestroySDK(true);
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

 public:
  // The panic log's content ("" when there is none).
  static std::string PanicLog() {
    std::ifstream in("log.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Builds through the API and fails the test on an error.
  static Descriptor Model(const char* group, const char* device, const char* model) {
    auto r = QX_SDK_CreateModelComponent(group, device, model);
    EXPECT_TRUE(r.ok()) << r.errorText;
    return r.descriptor;
  }
  static Descriptor Device(const char* group, const char* device) {
    auto r = QX_SDK_CreateDeviceComponent(group, device);
    EXPECT_TRUE(r.ok()) << r.errorText;
    return r.descriptor;
  }
  static Descriptor Group(const char* group) {
    auto r = QX_SDK_CreateGroupComponent(group);
    EXPECT_TRUE(r.ok()) << r.errorText;
    return r.descriptor;
  }

  // The component the registry holds under `d`.
  static std::shared_ptr<components::base::IComponent> At(Descriptor d) {
    auto [c, err] = core::registry::Registry()->Get(d);
    EXPECT_FALSE(err) << err.Message();
    return c;
  }
  template <class T>
  static bool IsExactlyAt(Descriptor d) {
    return components::base::IsExactly<T>(At(d));
  }

  // Stores a component made with the descriptor it gets.
  template <class Make>
  static Descriptor Store(Make make) {
    auto reg = core::registry::Registry();
    auto [d, err] = reg->GetFreeDescriptor();
    EXPECT_FALSE(err);
    EXPECT_FALSE(reg->Set(d, make(d)));
    return d;
  }

 private:
  std::filesystem::path old_, dir_;
};

}  // namespace qx_sdk::api::main_api::testing
