/*
 * Runs the sysfs backend against ordinary files in a temporary directory and reads back what it
 * wrote. Plain files do not react to writes, so exporting creates no pin directory and unexporting
 * removes none; tests arrange those states themselves. Failures are provoked by removing files or
 * linking them to /dev/full, and the last test runs transfers against CloseAll from several
 * threads.
 */
#include "qx_sdk/components/gpio/sysfs_backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qx_sdk/components/gpio/errors.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::gpio {
namespace {

namespace fs = std::filesystem;
namespace qe = qx_sdk::qxsdk_error;

std::string Text(const platform::Error& err) { return qe::MustParse(err).second; }
qe::ErrorCode Code(const platform::Error& err) { return qe::MustParse(err).first; }

// A sysfs GPIO tree in a temporary directory; the test plays the kernel's part
// by making the pin directories that an export would make.
class SysfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template has to be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/gpio_sysfs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    Put("export", "");
    Put("unexport", "");
    backend = std::make_unique<sysfsBackend>(root.string());
  }
  void TearDown() override {
    // Destroying the backend first closes its value files before the tree is deleted.
    backend.reset();
    fs::remove_all(root);
  }

  void Put(const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    // The temporary stream truncates the file and closes at the end of the statement, so the text
    // is on disk before the backend looks at it.
    std::ofstream(root / rel) << text;
  }
  std::string Get(const fs::path& rel) {
    std::ifstream in(root / rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A pin the kernel has already exported.
  void Exported(int pin, const std::string& value = "0\n") {
    Put("gpio" + std::to_string(pin) + "/direction", "in");
    Put("gpio" + std::to_string(pin) + "/value", value);
  }

  fs::path root;
  std::unique_ptr<sysfsBackend> backend;
};

TEST_F(SysfsTest, InitSetsTheDirectionAndWritesGoToTheValueFile) {
  Exported(4);
  ASSERT_TRUE(backend->Init(4, "out").ok());
  EXPECT_EQ(Get("gpio4/direction"), "out");
  // An exported pin is not exported again.
  EXPECT_EQ(Get("export"), "");
  // The backend overwrites only the first byte, so the newline put there by Exported remains. The
  // value 256 would come out as 0 if it were cut down to eight bits.
  for (auto [value, text] : {std::pair<int64_t, const char*>{1, "1\n"}, {0, "0\n"}, {256, "1\n"}}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(backend->WritePin(4, value).ok());
    EXPECT_EQ(Get("gpio4/value"), text);
  }
}

TEST_F(SysfsTest, ReadGivesOneOnlyForALeadingOne) {
  for (auto [text, value] : {std::pair<const char*, int64_t>{"1\n", 1}, {"0\n", 0}, {"x", 0}}) {
    SCOPED_TRACE(text);
    Exported(6, text);
    ASSERT_TRUE(backend->Init(6, "in").ok());
    auto [v, err] = backend->ReadPin(6);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(v, value);
  }
  // Reading an empty file returns zero bytes without setting an error, which must still be a
  // failed read and not a level of 0.
  Exported(6, "");
  ASSERT_TRUE(backend->Init(6, "in").ok());
  auto [v, err] = backend->ReadPin(6);
  EXPECT_EQ(Code(err), ErrCodeGPIOReadFailed);
  EXPECT_EQ(Text(err), "sysfs: ReadPin 6: <nil>");
}

TEST_F(SysfsTest, FirstWriteOrReadTakesThePin) {
  Exported(8);
  // No Init comes before this, so the write itself has to set the pin up as an output.
  ASSERT_TRUE(backend->WritePin(8, 1).ok());
  EXPECT_EQ(Get("gpio8/direction"), "out");
  EXPECT_EQ(Get("gpio8/value"), "1\n");

  Exported(9, "1\n");
  // Exported already writes "in"; clearing it means the "in" checked below can only come from
  // ReadPin.
  Put("gpio9/direction", "");
  auto [v, err] = backend->ReadPin(9);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(v, 1);
  EXPECT_EQ(Get("gpio9/direction"), "in");
}

TEST_F(SysfsTest, AnInputPinCannotBeWritten) {
  // The value file of an input is opened read-only.
  Exported(4);
  ASSERT_TRUE(backend->Init(4, "in").ok());
  // The pin already has an open file, so WritePin does not run Init and the read-only descriptor
  // refuses the write.
  auto err = backend->WritePin(4, 1);
  EXPECT_EQ(Code(err), ErrCodeGPIOExportFailed);
  EXPECT_EQ(Text(err), "sysfs: WritePin 4: bad file descriptor");
  // Init again changes the direction.
  ASSERT_TRUE(backend->Init(4, "out").ok());
  EXPECT_TRUE(backend->WritePin(4, 1).ok());
}

TEST_F(SysfsTest, ExportWritesThePinNumber) {
  // Without a kernel behind the tree no pin directory appears, so the
  // direction step is where this stops.
  auto err = backend->Init(21, "out");
  // The number is written as bare decimal digits, without a newline.
  EXPECT_EQ(Get("export"), "21");
  EXPECT_EQ(Code(err), ErrCodeGPIODirectionFail);
  EXPECT_EQ(Text(err), "sysfs: failed to open " + (root / "gpio21/direction").string() + ": no such file or directory");
}

TEST_F(SysfsTest, FailuresNameTheStepThatFailed) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    qe::ErrorCode code;
    std::string text;
  };
  const std::string r = root.string();
  // A link to /dev/full opens normally but fails the write with "no space left on device", which
  // separates a refused write from a failed open in the same step.
  const std::vector<Case> cases = {
      {"no export file", [&] { fs::remove(root / "export"); }, ErrCodeGPIOExportFailed,
       "sysfs: failed to open " + r + "/export: no such file or directory"},
      {"export refused", [&] { fs::remove(root / "export"); fs::create_symlink("/dev/full", root / "export"); },
       ErrCodeGPIOExportFailed, "sysfs: failed to export pin 5: no space left on device"},
      {"direction refused", [&] { Exported(5); fs::remove(root / "gpio5/direction"); fs::create_symlink("/dev/full", root / "gpio5/direction"); },
       ErrCodeGPIODirectionFail, "sysfs: failed to set direction for pin 5: no space left on device"},
      {"no value file", [&] { Exported(5); fs::remove(root / "gpio5/value"); }, ErrCodeGPIOExportFailed,
       "sysfs: failed to open " + r + "/gpio5/value: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding the tree keeps a file removed or linked by one case from affecting the next. The
    // backend can stay, as it holds only the path and no case gets as far as an open value file.
    fs::remove_all(root);
    Put("export", "");
    Put("unexport", "");
    c.arrange();
    auto err = backend->Init(5, "out");
    EXPECT_EQ(Code(err), c.code);
    EXPECT_EQ(Text(err), c.text);
  }
}

TEST_F(SysfsTest, CloseForgetsAndUnexportsThePin) {
  Exported(4);
  ASSERT_TRUE(backend->Init(4, "out").ok());
  ASSERT_TRUE(backend->Close(4).ok());
  // The gpio4 directory is still there, so the next write skips the export and shows its new Init
  // only in the direction file, reset to "in" for that purpose.
  EXPECT_EQ(Get("unexport"), "4");
  // A forgotten pin is taken again on the next write.
  Put("gpio4/direction", "in");
  ASSERT_TRUE(backend->WritePin(4, 1).ok());
  EXPECT_EQ(Get("gpio4/direction"), "out");
  // Closing a pin never taken still succeeds.
  fs::remove(root / "unexport");
  // The unexport file is gone as well, so this also shows that a failed unexport is not reported.
  EXPECT_TRUE(backend->Close(30).ok());
}

TEST_F(SysfsTest, CloseAllReleasesEveryPin) {
  // One pin keeps the check exact: each unexport opens the file anew and writes from its start, so
  // several pins would overwrite each other's numbers.
  Exported(7);
  ASSERT_TRUE(backend->Init(7, "out").ok());
  ASSERT_TRUE(backend->CloseAll().ok());
  EXPECT_EQ(Get("unexport"), "7");
  Put("gpio7/direction", "in");
  ASSERT_TRUE(backend->WritePin(7, 0).ok());
  EXPECT_EQ(Get("gpio7/direction"), "out");
}

// Three threads read and write their own pin while a fourth closes all pins, so files are dropped
// and reopened in the middle of transfers and their descriptor numbers get reused.
TEST_F(SysfsTest, TransfersRaceCloseWithoutTouchingAReusedDescriptor) {
  for (int pin = 0; pin < 3; ++pin) Exported(pin);
  std::vector<std::thread> threads;
  for (int pin = 0; pin < 3; ++pin) {
    threads.emplace_back([&, pin] {
      // A close between the steps of a call may fail it; nothing more.
      for (int i = 0; i < 100; ++i) {
        (void)backend->WritePin(pin, 1);
        (void)backend->ReadPin(pin);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) (void)backend->CloseAll();
  });
  for (auto& t : threads) t.join();
  // Only "0"/"1" ever reached a value file.
  for (int pin = 0; pin < 3; ++pin) {
    // A stray write meant for another file, such as "out" or the pin number 2, would show up here
    // as different text.
    const std::string v = Get("gpio" + std::to_string(pin) + "/value");
    EXPECT_TRUE(v == "1\n" || v == "0\n") << v;
  }
}

}  // namespace
}  // namespace qx_sdk::components::gpio
