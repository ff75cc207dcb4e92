#include "gripton_remote_control/app_context/ini/atomic_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

// Runs `fn` in a child process with the user and group ids of nobody (as root)
// and returns its exit status; -1 when the child could not run.
template <class Fn>
int AsOtherUser(uid_t uid, gid_t gid, Fn fn) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

struct Owner {
  uid_t uid;
  gid_t gid;
  friend bool operator==(const Owner&, const Owner&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Owner& o) { return os << o.uid << ":" << o.gid; }
};

Owner OwnerOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return {st.st_uid, st.st_gid};
}

TEST_F(AtomicFile, ReplacementKeepsTheOldOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  fs::path p = dir_ / "conf.ini";
  { std::ofstream(p) << "old"; }
  ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherGid), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0664), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "new by root").ok());
  EXPECT_EQ(Read(p), "new by root");
  EXPECT_EQ(OwnerOf(p), (Owner{kOtherUid, kOtherGid}));
  EXPECT_EQ(Mode(p), 0664u);

  // A user who may write the file but may not give a file to its owner writes
  // it in place, which keeps the owner too.
  ASSERT_EQ(::chown(p.c_str(), 0, kOtherGid), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  EXPECT_EQ(AsOtherUser(kOtherUid, kOtherGid, [&] { return WriteFileAtomic(p, "new by group").ok() ? 0 : 1; }), 0);
  EXPECT_EQ(Read(p), "new by group");
  EXPECT_EQ(OwnerOf(p), (Owner{0, kOtherGid}));
  EXPECT_EQ(Mode(p), 0664u);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFile, UnwritableFolderFallsBackToWritingInPlace) {
  fs::path p = dir_ / "conf.ini";
  { std::ofstream(p) << "old content that is longer\n"; }
  auto write = [&] { return WriteFileAtomic(p, "new\n"); };
  if (::geteuid() == 0) {
    // Root writes any folder: the writer is another user who owns the file only.
    ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherGid), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    EXPECT_EQ(AsOtherUser(kOtherUid, kOtherGid, [&] { return write().ok() ? 0 : 1; }), 0);
  } else {
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    auto err = write();
    ::chmod(dir_.c_str(), 0700);
    EXPECT_TRUE(err.ok()) << err.Message();
  }
  EXPECT_EQ(Read(p), "new\n");
  EXPECT_EQ(Entries(), 1u);

  // A new file cannot be made there at all: reported, nothing written.
  fs::path fresh = dir_ / "fresh.ini";
  if (::geteuid() == 0) {
    EXPECT_EQ(AsOtherUser(kOtherUid, kOtherGid, [&] {
                auto err = WriteFileAtomic(fresh, "x");
                return err.Message().find("create temporary file in") != std::string::npos ? 0 : 1;
              }),
              0);
  }
  EXPECT_FALSE(fs::exists(fresh));
}

// A writer killed at any moment leaves the file wholly old or wholly new, and
// at most one temporary file, which the next rewrite reuses.
TEST_F(AtomicFile, KilledWritersLeaveTheFileWholeAndOneTemporaryFile) {
  fs::path p = dir_ / "conf.ini";
  const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
  ASSERT_TRUE(WriteFileAtomic(p, a).ok());
  constexpr int kKills = 40;
  for (int k = 0; k < kKills; ++k) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      for (int i = 0;; ++i) {
        if (!WriteFileAtomic(p, i % 2 ? a : b).ok()) ::_exit(1);
        // Tell the parent one rewrite is done; it kills us during a later one.
        if (i == 0 && ::write(ready[1], "x", 1) != 1) ::_exit(2);
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    std::string now = Read(p);
    ASSERT_TRUE(now == a || now == b) << "torn file of " << now.size() << " bytes after kill " << k;
    ASSERT_LE(Entries(), 2u) << "after kill " << k;
  }
  // Left-overs of the earlier random temporary names go too.
  { std::ofstream(dir_ / ".conf.ini.tmp-Ab3xYz") << "partial"; }
  ASSERT_TRUE(WriteFileAtomic(p, "final").ok());
  EXPECT_EQ(Read(p), "final");
  EXPECT_EQ(Entries(), 1u) << "the next rewrite takes the left-over temporary file";
}

TEST_F(AtomicFile, MissingDirectoryIsReported) {
  auto err = WriteFileAtomic(dir_ / "nope" / "conf.ini", "x");
  EXPECT_NE(err.Message().find("create temporary file in"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace gripton_remote_control::app_context::ini
