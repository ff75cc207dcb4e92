/*
 * Runs chardevBackend against a fake kernel that numbers its descriptors and records line
 * requests, with a temporary directory in place of sysfs. A fixture test sets how the fake refuses
 * or fails, calls the backend, then compares the error code and text or what the fake recorded.
 * TearDown adds a check for leaked and doubly closed descriptors to each of them. The last test
 * stands outside the fixture and goes through the system's real calls.
 */
#include "qx_sdk/components/gpio/chardev_backend.h"

#include <gtest/gtest.h>
#include <linux/gpio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qx_sdk/components/gpio/errors.h"
#include "qx_sdk/components/gpio/fake_chardev_kernel.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::gpio {
namespace {

namespace fs = std::filesystem;
namespace qe = qx_sdk::qxsdk_error;

using FakeKernel = FakeChardevKernel;

std::string Text(const platform::Error& err) { return qe::MustParse(err).second; }
qe::ErrorCode Code(const platform::Error& err) { return qe::MustParse(err).first; }

class ChardevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gpio_sysfs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    sysfs = tmpl;
    // An empty file plays the unexport control, and Unexported() gives back what was written to
    // it.
    std::ofstream(sysfs / "unexport").close();
    kernel = std::make_shared<FakeKernel>();
    // Passing the temporary root keeps a busy pin from being unexported in the machine's real
    // sysfs.
    backend = std::make_unique<chardevBackend>("/dev/gpiochip0", kernel, sysfs.string());
  }
  void TearDown() override {
    // The destructor closes the handles still held, so it has to run before the counts below.
    backend.reset();
    // Every descriptor the backend was given is back with the kernel, once.
    EXPECT_TRUE(kernel->open.empty());
    EXPECT_EQ(kernel->doubleCloses, 0);
    fs::remove_all(sysfs);
  }
  std::string Unexported() {
    std::ifstream in(sysfs / "unexport");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path sysfs;
  std::shared_ptr<FakeKernel> kernel;
  std::unique_ptr<chardevBackend> backend;
};

TEST_F(ChardevTest, InitRequestsOneLineAndKeepsOnlyItsHandle) {
  struct Case {
    std::string direction;
    uint32_t flags;
  };
  // Only the exact text "in" asks for an input.
  for (const Case& c : {Case{"in", gpiohandleRequestInput}, Case{"out", gpiohandleRequestOutput},
                        Case{"IN", gpiohandleRequestOutput}, Case{"", gpiohandleRequestOutput}}) {
    SCOPED_TRACE(c.direction);
    // Each round repeats pin 17, so from the second round on Init also replaces a held handle.
    // Clearing leaves this round's request alone in the list.
    kernel->requests.clear();
    ASSERT_TRUE(backend->Init(17, c.direction).ok());
    ASSERT_EQ(kernel->requests.size(), 1u);
    const auto& req = kernel->requests[0];
    EXPECT_EQ(req.lineoffsets[0], 17u);
    // The unused slots must be zero, which shows that the request struct was cleared before it was
    // filled.
    for (int i = 1; i < GPIOHANDLES_MAX; ++i) EXPECT_EQ(req.lineoffsets[i], 0u);
    for (auto v : req.default_values) EXPECT_EQ(v, 0);
    EXPECT_EQ(req.flags, c.flags);
    EXPECT_EQ(req.lines, 1u);
    EXPECT_STREQ(req.consumer_label, "qx_sdk");
    // The chip's descriptor is closed; a second Init released the first handle.
    EXPECT_EQ(kernel->open.size(), 1u);
  }
}

TEST_F(ChardevTest, BusyLineIsTakenFromSysfsAndRequestedAgain) {
  fs::create_directory(sysfs / "gpio17");
  bool exported = true;
  // The fake asks this on every line request: the first finds unexport empty and gets EBUSY, the
  // second comes after 17 was written and is granted.
  kernel->refuse = [&](uint32_t) {
    // The sysfs interface lets go of the line once the pin is written to unexport.
    if (Unexported() == "17") exported = false;
    return exported ? EBUSY : 0;
  };
  ASSERT_TRUE(backend->Init(17, "out").ok());
  EXPECT_EQ(kernel->requests.size(), 2u);
  EXPECT_EQ(Unexported(), "17");
  // The write succeeds only if the handle from the second request was stored.
  EXPECT_TRUE(backend->WritePin(17, 1).ok());
}

TEST_F(ChardevTest, BusyLineNotHeldBySysfsFailsAfterOneRetry) {
  // Refusing every time shows that Init does not loop: it asks twice, then reports the errno.
  kernel->refuse = [](uint32_t) { return EBUSY; };
  auto err = backend->Init(4, "in");
  EXPECT_EQ(Code(err), ErrCodeGPIODirectionFail);
  EXPECT_EQ(Text(err), "chardev: ioctl GPIO_GET_LINEHANDLE_IOCTL failed for pin 4: device or resource busy");
  EXPECT_EQ(kernel->requests.size(), 2u);
  // No "gpio4" under sysfs: nothing was unexported.
  EXPECT_EQ(Unexported(), "");
}

TEST_F(ChardevTest, PinsWithoutLineAreRefused) {
  auto werr = backend->WritePin(5, 1);
  EXPECT_EQ(Code(werr), ErrCodeGPIOExportFailed);
  EXPECT_EQ(Text(werr), "chardev: pin 5 is not initialized, call Init()");
  auto [v, rerr] = backend->ReadPin(5);
  EXPECT_EQ(Code(rerr), ErrCodeGPIOReadFailed);
  EXPECT_EQ(Text(rerr), "chardev: pin 5 is not initialized, call Init()");
  // A closed pin has no line either.
  ASSERT_TRUE(backend->Init(5, "out").ok());
  ASSERT_TRUE(backend->Close(5).ok());
  // The second Close finds no handle and still succeeds. TearDown would count a double close if
  // the descriptor had gone back twice.
  EXPECT_TRUE(backend->Close(5).ok());
  EXPECT_EQ(Code(backend->WritePin(5, 1)), ErrCodeGPIOExportFailed);
}

TEST_F(ChardevTest, ValuesTravelInTheFirstByte) {
  ASSERT_TRUE(backend->Init(3, "out").ok());
  // Init took descriptor 10 for the chip and 11 for the line, then closed 10, so the first open
  // descriptor is the line handle.
  const int handle = *kernel->open.begin();
  // The fake stores the byte as it comes, so the cut shows: 256 is 0x100 with low byte 0, and 257
  // is 0x101 with low byte 1.
  for (auto [value, level] : {std::pair<int64_t, uint8_t>{1, 1}, {0, 0}, {256, 0}, {257, 1}}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(backend->WritePin(3, value).ok());
    EXPECT_EQ(kernel->levels[handle], level);
    auto [read, err] = backend->ReadPin(3);
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(read, level);
  }
}

TEST_F(ChardevTest, ValueCallFailuresNameThePinAndTheSystemError) {
  ASSERT_TRUE(backend->Init(3, "out").ok());
  // Set after Init, since only the value calls should fail; the handle stays open and both calls
  // still find the pin.
  kernel->valueError = EIO;
  auto werr = backend->WritePin(3, 1);
  EXPECT_EQ(Code(werr), ErrCodeGPIOExportFailed);
  EXPECT_EQ(Text(werr), "chardev: ioctl GPIOHANDLE_SET_LINE_VALUES failed for pin 3: input/output error");
  auto [v, rerr] = backend->ReadPin(3);
  EXPECT_EQ(Code(rerr), ErrCodeGPIOReadFailed);
  EXPECT_EQ(Text(rerr), "chardev: ioctl GPIOHANDLE_GET_LINE_VALUES failed for pin 3: input/output error");
}

TEST_F(ChardevTest, PinsOutsideTheLineOffsetsAreNotWrapped) {
  for (int64_t pin : {int64_t{-1}, int64_t{1} << 32}) {
    SCOPED_TRACE(pin);
    auto err = backend->Init(pin, "out");
    EXPECT_EQ(Code(err), ErrCodeGPIODirectionFail);
    EXPECT_EQ(Text(err), "chardev: ioctl GPIO_GET_LINEHANDLE_IOCTL failed for pin " + std::to_string(pin) +
                             ": invalid argument");
  }
  // The refusal comes before the ioctl. The chip was opened by then, so TearDown also proves that
  // this early return closes it.
  EXPECT_TRUE(kernel->requests.empty());
}

TEST_F(ChardevTest, CloseAllAndDestructionReleaseEveryHandle) {
  for (int64_t pin : {1, 2, 3}) ASSERT_TRUE(backend->Init(pin, "out").ok());
  EXPECT_EQ(kernel->open.size(), 3u);
  ASSERT_TRUE(backend->CloseAll().ok());
  EXPECT_TRUE(kernel->open.empty());
  // Closing the descriptors is not enough: the pin must be forgotten too, or this write would fail
  // with a system error instead of the missing Init.
  EXPECT_EQ(Code(backend->WritePin(1, 1)), ErrCodeGPIOExportFailed);
  // Handles still held when the backend goes are closed by it (checked in TearDown).
  ASSERT_TRUE(backend->Init(2, "in").ok());
}

// The real kernel, where no GPIO chip exists: the failures a missing chip or a
// device that is no GPIO chip give.
TEST(ChardevKernel, ChipThatCannotServeLineRequests) {
  struct Case {
    std::string chip, error;
  };
  // The first two fail at open. /dev/null opens but knows no line request, so its failure comes
  // from the ioctl; both carry the same message prefix.
  for (const Case& c : {Case{"/dev/gpiochip-none", "no such file or directory"}, Case{"", "no such file or directory"},
                        Case{"/dev/null", "inappropriate ioctl for device"}}) {
    SCOPED_TRACE(c.chip);
    chardevBackend backend(c.chip);
    auto err = backend.Init(7, "out");
    EXPECT_EQ(Code(err), ErrCodeGPIODirectionFail);
    EXPECT_EQ(Text(err), "chardev: ioctl GPIO_GET_LINEHANDLE_IOCTL failed for pin 7: " + c.error);
    // A failed Init must leave no entry behind, so the write is refused as for a pin never
    // initialized.
    EXPECT_EQ(Code(backend.WritePin(7, 1)), ErrCodeGPIOExportFailed);
  }
}

}  // namespace
}  // namespace qx_sdk::components::gpio
