// sim_i2c_host, the harness for programs in other processes and languages.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/sim_i2c/sim_i2c.h"

namespace tests::sim {
namespace {

using ::testing::HasSubstr;

constexpr char kPython[] = "/usr/bin/python3";
// The harness is started the way a Python test runner starts it: without the preload library
// (which this test executable itself runs under).
const std::vector<std::string> kPlainEnv = {"LD_PRELOAD="};

// Gives a test its own scratch directory and deletes it with its contents when the object goes out
// of scope, so a state file left by a child process must be read before the test body ends.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters inside the buffer it is given and returns a pointer into
    // that buffer. The template therefore has to be a writable local string, and path_ takes its
    // copy before the string is destroyed.
    std::string tmpl = (std::filesystem::temp_directory_path() / "sim_i2c_host_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With the error_code overload, a file system error during cleanup is stored in ec and
    // dropped; thrown from a destructor it would end the test process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Returns an empty string when the file cannot be opened. The callers pass the result to the JSON
// parser, which throws on empty input, so a missing state file still fails the test.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SimI2cHostTest, RunsACommandUnderTheTestbedAndWritesTheState) {
  TempDir dir;
  // The script takes the place of a client written in another language. Request 0x0703 is
  // I2C_SLAVE, spelled as a number because Python's fcntl module has no name for it. Register 0x12
  // is 0x06 + 4 * 3, the start of channel 3, and the bytes 9c 01 arrive low byte first, giving
  // 0x019C. The unusual exit status 3 can be told apart from a status of the harness itself.
  constexpr char kScript[] = R"py(
import fcntl, os, sys
fd = os.open('/dev/i2c-1', os.O_RDWR)
fcntl.ioctl(fd, 0x0703, 0x40)
os.write(fd, bytes([0x00, 0x21]))
os.write(fd, bytes([0x12, 0, 0, 0x9c, 0x01]))
fcntl.ioctl(fd, 0x0703, 0x41)
os.write(fd, bytes([0x02]))
print(os.read(fd, 2).hex())
sys.exit(3)
)py";
  // Arguments before the bare "--" belong to the harness and those after it form the command. The
  // --set value is in register 2 of the chip at 0x41 before the script runs, so the script reads
  // back 1f40 without having written it.
  auto run = RunProcess({SIM_I2C_HOST, "--chips", "pca9685@0x40,ina219@0x41", "--set", "0x41:2=0x1f40", "--state-out",
                         dir.File("state.json"), "--", kPython, "-c", kScript},
                        kPlainEnv);
  EXPECT_EQ(run.exit_code, 3) << run.err;  // the command's status
  EXPECT_EQ(run.out, "1f40\n");
  const auto state = nlohmann::json::parse(ReadFile(dir.File("state.json")));
  const auto& bus = state["buses"][0];
  EXPECT_EQ(bus["device"], "/dev/i2c-1");
  EXPECT_EQ(bus["chips"][0]["mode1"], 0x21);
  EXPECT_EQ(bus["chips"][0]["channels"][3], nlohmann::json({{"on", 0}, {"off", 0x019C}}));
  // Three writes and one read make four frames; the address ioctls add none. The check is fatal
  // because the next one indexes frame 3.
  ASSERT_EQ(state["frames"].size(), 4u);
  // The transaction number is copied from the actual frame, so the comparison covers the other
  // fields exactly without fixing how transactions are numbered.
  EXPECT_EQ(state["frames"][3], nlohmann::json({{"transaction", state["frames"][3]["transaction"]},
                                                {"bus", 1},
                                                {"address", 0x41},
                                                {"direction", "r"},
                                                {"bytes", {0x1F, 0x40}},
                                                {"error", 0}}));
}

TEST(SimI2cHostTest, SeveralAdaptersShowInTheBusList) {
  // The second --bus gives no number and is expected to get 3, the one after ch341:2. With "-" the
  // state goes to standard output, behind the command's own output.
  auto run = RunProcess({SIM_I2C_HOST, "--bus", "ch341:2", "--bus", "cp2112", "--state-out", "-", "--no-frames", "--",
                         "i2cdetect", "-l"},
                        kPlainEnv);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("i2c-2\ti2c       \ti2c-ch341-usb"));
  EXPECT_THAT(run.out, HasSubstr("i2c-3\ti2c       \tCP2112 SMBus Bridge on hidraw0"));
  // The listing and the JSON share one stream, so the text is cut at the last place where the
  // state object opens. This relies on umockdev_dir being the first key and on nothing but white
  // space following the object.
  const auto state = nlohmann::json::parse(run.out.substr(run.out.rfind("{\"umockdev_dir\"")));
  EXPECT_FALSE(state.contains("frames"));
  EXPECT_EQ(state["buses"][1]["adapter"], "cp2112");
}

TEST(SimI2cHostTest, RefusesBadArguments) {
  // The first element names its type because a loop over a braced list cannot deduce the element
  // type from nested braces alone.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--chips", "lm75@0x48"},
                                               {"--bus", "ftdi"},
                                               {"--chips", "pca9685,pca9685"},
                                               {"--set", "0x40:0=1"},
                                               {"--frobnicate"}}) {
    std::vector<std::string> argv{SIM_I2C_HOST};
    argv.insert(argv.end(), args.begin(), args.end());
    // The command "true" would exit with 0 if it ran, so a status of 2 shows that the harness
    // itself turned the arguments down.
    argv.insert(argv.end(), {"--", "true"});
    EXPECT_EQ(RunProcess(argv, kPlainEnv).exit_code, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
}

// The way a Python test drives the harness: read the hello line, start programs with its
// environment, query and change the chips over the pipe.
TEST(SimI2cHostTest, ServesTheLineProtocolToAPythonDriver) {
  TempDir dir;
  // Started without a command, the harness answers one JSON line for each line it reads. The
  // driver must take the hello line first, since it carries the environment for the children, and
  // must flush after each command, or both sides would wait for each other. The second harness
  // gets SIGTERM after its hello line has been read, so the signal cannot arrive before it is up.
  constexpr char kDriver[] = R"py(
import json, os, signal, subprocess, sys
host, state_file = sys.argv[1], sys.argv[2]
p = subprocess.Popen([host, '--bus', 'ch341:1', '--chips', 'pca9685@0x40,ina219@0x41'],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
hello = json.loads(p.stdout.readline())
env = dict(os.environ, **hello['env'])
def cmd(line):
    p.stdin.write(line + '\n'); p.stdin.flush()
    return json.loads(p.stdout.readline())
def run(args):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
child = ("import fcntl, os\nfd = os.open('/dev/i2c-1', os.O_RDWR)\nfcntl.ioctl(fd, 0x0703, 0x41)\n"
         "os.write(fd, bytes([2]))\nprint(os.read(fd, 2).hex())")
print(hello['buses'][0]['device'], cmd('set 0x41:2=0x1f40')['ok'])
print(run([sys.executable, '-c', child]).stdout.strip())
state = cmd('state')
print(len(state['frames']), state['buses'][0]['chips'][1]['pointer'])
print(cmd('clear')['ok'], len(cmd('frames')['frames']))
print(cmd('unplug 1')['ok'], 'ch341' in run(['i2cdetect', '-l']).stdout)
print(cmd('plug 1')['ok'], 'ch341' in run(['i2cdetect', '-l']).stdout)
print(cmd('bogus')['ok'], cmd('set 0x50:0=1')['ok'])
print(cmd('fail 0x41=5')['ok'], 'Input/output error' in run([sys.executable, '-c', child]).stderr)
p.stdin.close()
print(p.wait(timeout=60))
q = subprocess.Popen([host, '--state-out', state_file, '--no-frames'], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, text=True)
q.stdout.readline()
q.send_signal(signal.SIGTERM)
print(q.wait(timeout=60), json.load(open(state_file))['buses'][0]['number'])
)py";
  // With -c, Python puts "-c" in sys.argv[0], so the harness path and the state file become
  // sys.argv[1] and sys.argv[2].
  auto run = RunProcess({kPython, "-c", kDriver, SIM_I2C_HOST, dir.File("state.json")}, kPlainEnv);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The child's pointer write and read give the two frames, and the pointer stays at register 2.
  // An unknown command and a set on the empty address 0x50 both answer false, yet the session goes
  // on. Closing the harness's input ends it with 0, and so does SIGTERM, after which the state
  // file is complete.
  EXPECT_EQ(run.out,
            "/dev/i2c-1 True\n"
            "1f40\n"
            "2 2\n"
            "True 0\n"
            "True False\n"
            "True True\n"
            "False False\n"
            "True True\n"
            "0\n"
            "0 1\n");
}

}  // namespace
}  // namespace tests::sim
