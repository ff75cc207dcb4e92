/*
 * Checks the program log against real files: each test gets a fresh temporary directory with an
 * empty "log" inside and makes it the working directory, so relative log paths resolve there. The
 * tests log through the public calls and then compare file names, contents, permissions and error
 * texts. Since the time in a name varies, names are matched by pattern or by prefix.
 */
#include "gripton_remote_control/program_handler/logger/program_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace gripton_remote_control::program_handler::logger {
namespace {

namespace fs = std::filesystem;

class ProgramLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "program_log_XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    old_ = fs::current_path();
    // The working directory belongs to the whole process, so these tests must not share a process
    // with others running at the same time.
    fs::current_path(root_);
    fs::create_directory("log");
  }
  void TearDown() override {
    // Leaves the directory before removing it, so the process isn't left in a deleted one.
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  // Files directly in `dir`, by name.
  std::vector<fs::path> Files(const fs::path& dir) {
    // Directory iteration has no fixed order; sorting makes the indexes used by the tests
    // repeatable.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_, old_;
};

TEST_F(ProgramLoggerTest, BlocklyProgramAndResultFiles) {
  programmLogger log("log");
  ProgramMessageToDevice p;
  p.ProgramId = "p1";
  p.Language = "Blockly";
  p.Blockly.XmlWorkspace = "<xml>ws</xml>";
  ASSERT_FALSE(log.LogProgramm(p));
  ProgramResultMessageFromDevice r;
  r.ProgramId = "p1";
  r.Language = "Blockly";
  ASSERT_FALSE(log.LogResult(r));

  const auto files = Files(root_ / "log");
  ASSERT_EQ(files.size(), 2u);
  const std::regex name(R"(p1-\d{4}-\d{2}-\d{2}-\d{6}\.(qxsdk|result))");
  for (const auto& f : files) EXPECT_TRUE(std::regex_match(f.filename().string(), name)) << f;
  // Told apart by extension, because the time stands before it in the name and may differ between
  // the two files.
  const auto qx = files[0].extension() == ".qxsdk" ? files[0] : files[1];
  const auto res = files[0].extension() == ".qxsdk" ? files[1] : files[0];
  EXPECT_EQ(Read(qx), "<xml>ws</xml>");
  // Compares the exact text, so the field order counts, and messages that were never set must
  // appear as null, not as an empty list.
  EXPECT_EQ(Read(res),
            R"({"program_id":"p1","time_elapsed":"","python_result":{"code":""},)"
            R"("blockly_result":{"error_js":"","xml_workspace":""},"messages":null,"language":"Blockly",)"
            R"("error_qx_sdk":"","error_js":""})");
  struct stat st {};
  ASSERT_EQ(::stat(qx.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ProgramLoggerTest, OtherLanguagesLogTheirPythonCode) {
  programmLogger log((root_ / "log").string());
  ProgramMessageToDevice p;
  p.ProgramId = "p2";
  p.Language = "blockly";  // not exactly "Blockly"
  p.Blockly.XmlWorkspace = "<xml/>";
  ASSERT_FALSE(log.LogProgramm(p));
  const auto files = Files(root_ / "log");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".py");
  // The XML is ignored here; the empty Python code still produces a file.
  EXPECT_EQ(Read(files[0]), "");
}

TEST_F(ProgramLoggerTest, IdentifiersNeverLeaveTheDirectory) {
  // Pairs an identifier with the start of its file name, up to the dash before the time. The
  // explicit length 4 keeps the NUL inside the string, which a plain literal would end at.
  struct Case {
    std::string id, prefix;
  } cases[] = {
      {"../x", "_._x-"},
      {"../../etc/passwd", "_._.._etc_passwd-"},
      {"/abs", "_abs-"},
      {"a\\b", "a_b-"},
      {std::string("n\0ul", 4), "n_ul-"},
      {".hidden", "_hidden-"},
      {"..", "_.-"},
      {"", "-"},
      {std::string(300, 'a'), std::string(128, 'a') + "-"},
      // A cut inside a two-byte letter drops the whole letter.
      {std::string(127, 'a') + "ж", std::string(127, 'a') + "-"},
  };
  programmLogger log("log");
  for (const auto& c : cases) {
    // Only builds the path and creates nothing, so the file counts below come from the single
    // LogProgramm call.
    auto [path, err] = log.makeLogFilepath(c.id);
    ASSERT_FALSE(err);
    const fs::path p(path);
    EXPECT_EQ(p.parent_path(), root_ / "log") << path;
    // rfind from position 0 is a "starts with" test; the time after the prefix is left open.
    EXPECT_EQ(p.filename().string().rfind(c.prefix, 0), 0u) << p.filename();
  }
  ProgramMessageToDevice p;
  p.ProgramId = "../x";
  p.Python.Code = "print(1)";
  ASSERT_FALSE(log.LogProgramm(p));
  EXPECT_EQ(Files(root_ / "log").size(), 1u);
  // The one entry is "log" itself.
  EXPECT_EQ(Files(root_).size(), 1u) << "nothing beside the log directory";
}

TEST_F(ProgramLoggerTest, MissingDirectoryFails) {
  programmLogger log("gone");
  ProgramMessageToDevice p;
  p.ProgramId = "p3";
  const auto err = log.LogProgramm(p);
  ASSERT_TRUE(err);
  // The text shows both layers of wrapping, first the program and then the file, and the path is
  // absolute although the logger was given a relative one.
  const std::string prefix = "запись программы p3 в лог: запись лога программы в " + (root_ / "gone").string() + "/p3-";
  EXPECT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find(".py: open "), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find(": no such file or directory"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace gripton_remote_control::program_handler::logger
