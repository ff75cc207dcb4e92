/*
 * Tests the lookup order with real files placed beside the test binary, in a temporary working
 * directory, or in neither. The fixture changes the working directory of the whole process, so
 * these tests must not run in parallel threads of one process.
 */
#include "lmf_lib/helpers/executable_path.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace lmf_lib::helpers {
namespace {

namespace fs = std::filesystem;

std::string ExeDir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

// A fresh working directory for the test; the previous one is restored after.
class ExecutablePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_wd_ = buf;
    std::string tmpl = (fs::temp_directory_path() / "exepathXXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name only after
    // this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    wd_ = tmpl;
    ASSERT_EQ(chdir(wd_.c_str()), 0);
    // A name unique to this run, so the build tree holds no stray match.
    name_ = "conf_" + std::to_string(getpid()) + "/conf.ini";
  }
  void TearDown() override {
    // Leaves the temporary directory before deleting it. Beside the executable only the conf_<pid>
    // directory is removed, never the build directory itself.
    EXPECT_EQ(chdir(old_wd_.c_str()), 0);
    fs::remove_all(wd_);
    fs::remove_all(fs::path(ExeDir()) / fs::path(name_).parent_path());
  }
  static void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  std::string old_wd_, wd_, name_;
};

TEST_F(ExecutablePathTest, ExecutableDirectoryWinsOverWorkingDirectory) {
  Touch(fs::path(ExeDir()) / name_);
  Touch(fs::path(wd_) / name_);
  auto [dir, err] = ExecutablePath(name_);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(dir, ExeDir());
}

TEST_F(ExecutablePathTest, WorkingDirectoryWhenOnlyThere) {
  Touch(fs::path(wd_) / name_);
  auto [dir, err] = ExecutablePath(name_);
  EXPECT_FALSE(err) << err.Message();
  // The lookup returns what getcwd reports, with symbolic links resolved, while wd_ may still
  // contain one; hence the canonical form.
  EXPECT_EQ(fs::path(dir), fs::canonical(wd_));
}

TEST_F(ExecutablePathTest, NeitherHoldsItGivesWorkingDirectoryAndError) {
  auto [dir, err] = ExecutablePath(name_);
  EXPECT_EQ(fs::path(dir), fs::canonical(wd_));
  ASSERT_TRUE(err);
  // The 3 marks the last step, and the path shown is the one in the working directory, not the one
  // tried first beside the executable.
  EXPECT_EQ(err.Message(), "Ошибка получения пути к " + name_ + " 3: open " + fs::canonical(wd_).string() + "/" +
                               name_ + ": no such file or directory");
}

TEST_F(ExecutablePathTest, EmptyNameIsTheExecutableDirectory) {
  auto [dir, err] = ExecutablePath("");
  EXPECT_FALSE(err);
  EXPECT_EQ(dir, ExeDir());
}

}  // namespace
}  // namespace lmf_lib::helpers
