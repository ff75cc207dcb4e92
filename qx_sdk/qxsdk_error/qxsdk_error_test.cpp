/*
 * Checks the SDK error from creation to classification: its codes, its text and cause, its stack
 * and its comments. Errors are made with New, turned into platform::Error as callers would hold
 * them, and then read back through As or MustParse. The stack and comment tests depend on real
 * call frames and source lines, so moving or inlining code there can change their outcome.
 */
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

#include <gtest/gtest.h>

#include "platform/gofmt.h"

namespace qx_sdk::qxsdk_error {
namespace {

// Pins each listed constant to a literal number, so renumbering one in the header fails here.
TEST(QXSDKError, CoreCodes) {
  struct Case {
    ErrorCode constant;
    ErrorCode value;
  };
  const Case cases[] = {
      {NoError, 0},
      {UnknownError, 1},
      {ErrCodeUndefinedInitMode, 100001},
      {ErrCodeInvalidComponentType, 100002},
      {ErrCodeBufferLengthIsLargerThanBufferSize, 100003},
      {ErrCodeComponentRegisterNotDefined, 110001},
      {ErrCodeComponentNotFound, 110002},
      {ErrCodeComponentDescriptorIsAlreadyTaken, 110003},
      {ErrCodeComponentConstructorError, 110004},
      {ErrCodeComponentRegistryIsNotEmpty, 110005},
      {ErrCodeInvalidDescriptor, 110006},
      {ErrCodeGroupDoesNotExist, 120001},
      {ErrCodeFailedToCreateDeviceTypeLevelComponent, 120002},
      {ErrCodeFailedToCreateDeviceModelLevelComponent, 120003},
      {ErrCodeFailedToSaveDeviceTypeLevelComponentToRegistry, 120004},
      {ErrCodeFailedToSaveBaseComponentToRegistry, 120005},
      {ErrCodeFailedToSaveDeviceModelLevelComponentToRegistry, 120006},
      {ErrCodeCouldNotSaveGroupLevelComponentToRegistry, 120007},
      {ErrCodeUnknownDeviceType, 120008},
      {ErrCodeUnknownDeviceModel, 120009},
      {errCodeErrorBindingPWMtoAdapter, 130001},
      {errCodeSpecifiedComponentHasNoBindFunctionality, 130002},
      {errCodeSpecifiedComponentDoesNotSupportBindProtocol, 130003},
      {ErrCodeErrorLinkingServoToPWM, 130004},
      {ErrCodeErrorLinkingServoToPWMonPort, 130005},
      {ErrCodeErrorLinkingSensorToAdapter, 130006},
      {ErrCodeErrorLinkingGPIOI2CToAdapter, 130007},
      {ErrCodeInvalidDeviceType, 140001},
  };
  for (const auto& c : cases) EXPECT_EQ(c.constant, c.value);
}

TEST(QXSDKError, PrintsAsItsCauseAndTravelsAsError) {
  platform::Error cause = platform::Error::New("ComponentNotFound");
  platform::Error err = New(ErrCodeComponentNotFound, cause);
  EXPECT_EQ(err.Message(), "ComponentNotFound");
  const QXSDKError* sdk = err.As<QXSDKError>();
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->Code(), 110002);
  EXPECT_EQ(sdk->Error(), "ComponentNotFound");
  EXPECT_TRUE(sdk->InitialError() == cause);
  // The cause must also be reachable through the chain that Unwrap exposes, not just by the
  // accessor.
  EXPECT_TRUE(err.Is(cause));
  EXPECT_TRUE(sdk->Comments().empty());
  EXPECT_FALSE(sdk->CallStack().empty());
  EXPECT_LE(sdk->Date(), std::chrono::system_clock::now());
}

TEST(QXSDKError, MustParse) {
  struct Case {
    const char* name;
    platform::Error err;
    ErrorCode code;
    std::string text;
  };
  // Used in two ways below: formatted into another error's text it leaves only words, so the outer
  // 130001 is found; wrapped as an error it stays in the chain and yields its own 110002.
  platform::Error inner = New(ErrCodeComponentNotFound, "ComponentNotFound");
  const Case cases[] = {
      {"sdk error", New(ErrCodeComponentRegistryIsNotEmpty, "ComponentRegistryIsNotEmpty"), 110005,
       "ComponentRegistryIsNotEmpty"},
      {"code 0 whatever the cause says", New(NoError, "something failed"), 0, ""},
      {"plain error", platform::Error::New("boom"), 1, ""},
      {"no error", platform::Error(), 1, ""},
      // A wrapped SDK error nests its text into the outer one.
      {"nested", New(errCodeErrorBindingPWMtoAdapter, platform::GoSprintf("error binding PWM to adapter: %v", inner)),
       130001, "error binding PWM to adapter: ComponentNotFound"},
      // An SDK error inside a plain wrapper is still found.
      {"inside a wrapper", platform::Error::Wrap("outer", inner), 110002, "ComponentNotFound"},
  };
  for (const auto& c : cases) {
    auto [code, text] = MustParse(c.err);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

// Makes n + 1 nested calls and creates the error in the innermost one. The attribute and the work
// after the recursive call keep each level a real frame; a collapsed recursion would leave too
// short a stack to reach the limit.
[[gnu::noinline]] QXSDKError Deep(int n) {
  if (n == 0) return New(UnknownError, "deep");
  QXSDKError e = Deep(n - 1);
  e.AppendComment("%d", n);
  return e;
}

TEST(QXSDKError, CallStackIsCutAtTheLimit) {
  QXSDKError shallow = New(UnknownError, "x");
  // The ordinary frames of a test fit, so nothing is cut here.
  EXPECT_LT(shallow.CallStack().size(), kCallStackLimit);
  EXPECT_EQ(shallow.CallStack().find('\0'), std::string::npos);
  // The 81 calls exceed the 64 frames captured. With frame 0 skipped, 63 lines remain, which fill
  // 2048 bytes once they average about 33 bytes each.
  EXPECT_EQ(Deep(80).CallStack().size(), kCallStackLimit);
  // Ten bytes end inside the first printed frame, which shows that the cut ignores line
  // boundaries.
  EXPECT_EQ(CaptureCallStack(10).size(), 10u);
}

TEST(QXSDKError, AppendCommentChangesOnlyTheHoldersCopy) {
  QXSDKError e = New(ErrCodeInvalidDescriptor, "Invalid descriptor of component");
  // The conversion copies e while it has no comments, so the two appended later must not show up
  // in this copy.
  platform::Error handedOut = e;
  // The first AppendComment call must stay on the very next line, because its recorded line number
  // is compared with this value.
  int line = __LINE__ + 1;
  e.AppendComment("descriptor %d, name %q", -1, "pwm");
  e.AppendComment("second");
  ASSERT_EQ(e.Comments().size(), 2u);
  // Refers into the vector held by e; another append could reallocate it and leave this dangling.
  const auto& c = e.Comments()[0];
  EXPECT_EQ(c.comment, "descriptor -1, name \"pwm\"");
  std::string fileLine = std::string(__FILE__) + std::to_string(line) + " true";
  // Guards the subtraction below: without an address in front, the prefix would be empty and the
  // digit check would pass for nothing.
  ASSERT_GT(c.calledIn.size(), fileLine.size());
  EXPECT_TRUE(c.calledIn.ends_with(fileLine)) << c.calledIn;
  std::string address = c.calledIn.substr(0, c.calledIn.size() - fileLine.size());
  EXPECT_EQ(address.find_first_not_of("0123456789"), std::string::npos) << address;
  EXPECT_EQ(e.Comments()[1].comment, "second");
  EXPECT_EQ(c.String(), "Callstack: " + c.calledIn + "\nComment: descriptor -1, name \"pwm\"");
  EXPECT_TRUE(handedOut.As<QXSDKError>()->Comments().empty());
}

}  // namespace
}  // namespace qx_sdk::qxsdk_error
