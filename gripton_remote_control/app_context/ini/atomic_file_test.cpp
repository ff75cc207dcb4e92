#include "gripton_remote_control/app_context/ini/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace gripton_remote_control::app_context::ini {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/grc_ini_atomic_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    SetBeforeReplaceHookForTesting(nullptr);
    fs::remove_all(dir_);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  size_t Entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(AtomicFile, NewFileIsPrivate) {
  fs::path p = dir_ / "conf.ini";
  ASSERT_TRUE(WriteFileAtomic(p, "[A]\n").ok());
  EXPECT_EQ(Read(p), "[A]\n");
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFile, ReplacementKeepsTheOldMode) {
  fs::path p = dir_ / "conf.ini";
  { std::ofstream(p) << "old"; }
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "new").ok());
  EXPECT_EQ(Read(p), "new");
  EXPECT_EQ(Mode(p), 0640u);
}

TEST_F(AtomicFile, FailureBeforeRenameLeavesTheOldFileWhole) {
  fs::path p = dir_ / "conf.ini";
  { std::ofstream(p) << "old content\n"; }
  fs::path seen;
  SetBeforeReplaceHookForTesting([&](const fs::path& tmp) {
    seen = tmp;
    // The new content is complete in the temporary file at this point.
    EXPECT_EQ(Read(tmp), "new content\n");
    return platform::Error::New("power cut");
  });
  auto err = WriteFileAtomic(p, "new content\n");
  EXPECT_EQ(err.Message(), "power cut");
  EXPECT_EQ(Read(p), "old content\n");
  EXPECT_FALSE(fs::exists(seen)) << "the temporary file is removed";
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFile, ALinkedFileIsReplacedBehindTheLink) {
  fs::create_directory(dir_ / "real");
  fs::path real = dir_ / "real" / "conf.ini";
  { std::ofstream(real) << "old"; }
  fs::path link = dir_ / "conf.ini";
  fs::create_symlink(real, link);
  ASSERT_TRUE(WriteFileAtomic(link, "new").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(real), "new");
}

TEST_F(AtomicFile, FailedRenameIsReportedAndCleanedUp) {
  // A directory in the file's place cannot be replaced by a file.
  fs::path p = dir_ / "conf.ini";
  fs::create_directory(p);
  { std::ofstream(p / "inside") << "kept"; }
  auto err = WriteFileAtomic(p, "new");
  EXPECT_NE(err.Message().find("rename to"), std::string::npos) << err.Message();
  EXPECT_EQ(Read(p / "inside"), "kept");
  EXPECT_EQ(Entries(), 1u) << "the temporary file is removed";
}

TEST_F(AtomicFile, MissingDirectoryIsReported) {
  auto err = WriteFileAtomic(dir_ / "nope" / "conf.ini", "x");
  EXPECT_NE(err.Message().find("create temporary file in"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace gripton_remote_control::app_context::ini
