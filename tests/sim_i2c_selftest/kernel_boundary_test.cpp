// The simulated adapters seen through the kernel interface: this process's own system calls,
// i2c-tools, a separate C++ program and Python, all through /dev/i2c-N and /sys.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/sim_i2c_selftest/i2c_client.h"
#include "tests/support/sim_i2c/sim_i2c.h"

namespace tests::sim {
namespace {

using selftest::I2cClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPython[] = "/usr/bin/python3";

// Each test gets a fresh testbed with bus 3, a PCA9685 at 0x40 and an INA219 at 0x41. Tests act
// through the device file and then check the models and the frame log, or set up the models and
// look at what the client sees.
class KernelBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests open /dev/i2c-3 from this very process, so the preload has to be active here and
    // not just in children. A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(Testbed::InProcessEmulation()) << "the test executable does not run under umockdev's preload";
    auto tb = Testbed::Create();
    ASSERT_TRUE(tb) << tb.error();
    tb_ = std::move(*tb);
    bus_ = &tb_->AddBus({.number = 3});
    pwm_ = &bus_->AddPca9685(0x40);
    sensor_ = &bus_->AddIna219(0x41);
  }

  // Returns a client by value, so the fatal ASSERT macros, which need a void function, cannot be
  // used here. With no client to return, a failed open is reported and then aborts the run.
  I2cClient OpenBus(const std::string& path = "/dev/i2c-3") {
    auto client = I2cClient::Open(path);
    EXPECT_TRUE(client) << path << ": " << std::strerror(client.error());
    if (!client) std::abort();
    return std::move(*client);
  }

  std::unique_ptr<Testbed> tb_;
  // These three point into objects reached through tb_ and do not own them, so they must not be
  // used once the testbed is gone.
  Bus* bus_ = nullptr;
  Pca9685* pwm_ = nullptr;
  Ina219* sensor_ = nullptr;
};

// The bus number the SDK's lookup takes from `i2cdetect -l` for a model name (same pattern).
std::optional<int> BusOfModel(const std::string& listing, const std::string& model) {
  std::string digits;
  // In RE2 a dot does not match a newline, so the number and the model name come from the same
  // line. For "i2c-3 ... i2c-ch341-usb" the leftmost match starts at i2c-3 and yields 3. The
  // digits are optional in the pattern, hence the check for an empty capture before stoi.
  if (!RE2::PartialMatch(listing, RE2("(?i)i2c-(\\d*).*" + model), &digits) || digits.empty()) return std::nullopt;
  return std::stoi(digits);
}

TEST_F(KernelBoundaryTest, I2cdetectListsTheAdaptersByName) {
  auto listing = RunProcess({"i2cdetect", "-l"});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  EXPECT_THAT(listing.out, HasSubstr("i2c-3\ti2c       \ti2c-ch341-usb at bus 001 device 004\tI2C adapter"));
  EXPECT_EQ(BusOfModel(listing.out, "ch341"), 3);
  EXPECT_EQ(BusOfModel(listing.out, "cp2112"), std::nullopt);

  // The second adapter is added while the testbed is already in use; the next listing must show it
  // and still find the first one at 3.
  tb_->AddBus({.number = 5, .adapter = AdapterKind::kCp2112});
  listing = RunProcess({"i2cdetect", "-l"});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  EXPECT_THAT(listing.out, HasSubstr("i2c-5\ti2c       \tCP2112 SMBus Bridge on hidraw0"));
  EXPECT_EQ(BusOfModel(listing.out, "ch341"), 3);
  EXPECT_EQ(BusOfModel(listing.out, "cp2112"), 5);
}

TEST_F(KernelBoundaryTest, SysfsNamesTheCh341Device) {
  // How the container runner finds the CH341: /sys/class/i2c-dev/<entry>/name.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/i2c-dev")) entries.push_back(e.path().filename());
  // An exact match: one entry, so adapters of the machine running the test do not show through.
  EXPECT_THAT(entries, ElementsAre("i2c-3"));
  std::ifstream name("/sys/class/i2c-dev/i2c-3/name");
  std::string text;
  std::getline(name, text);
  EXPECT_THAT(text, HasSubstr("i2c-ch341-usb"));
}

TEST_F(KernelBoundaryTest, PlainClientReadsAndWritesThePca9685) {
  I2cClient bus = OpenBus();
  ASSERT_EQ(bus.SetAddress(0x40), 0);
  // The model does not keep bit 0x80 of this value, so 0xA1 reads back as 0x21. The remaining 0x20
  // is the auto-increment bit that the block read further down needs.
  ASSERT_EQ(bus.Write({0x00, 0xA1}), 0);
  // A write of just the register number sets the pointer for the plain read that follows.
  ASSERT_EQ(bus.Write({0x00}), 0);
  EXPECT_THAT(bus.Read(1).value(), ElementsAre(0x21));
  EXPECT_THAT(bus.WriteRead(0x40, {0x00}, 1).value(), ElementsAre(0x21));
  EXPECT_EQ(bus.ReadByteData(0x00).value(), 0x21);
  ASSERT_EQ(bus.WriteByteData(0x01, 0x10), 0);
  EXPECT_EQ(pwm_->Mode2(), 0x10);
  // Two bytes from register 0 return mode 1 and then mode 2, because the pointer moves on after
  // each byte.
  EXPECT_THAT(bus.ReadI2cBlock(0x00, 2).value(), ElementsAre(0x21, 0x10));  // AI on
  EXPECT_EQ(pwm_->Mode1(), 0x21);

  const auto frames = tb_->Frames();
  // The log shows how each call reaches the bus: the SMBus reads and I2C_RDWR turn into a pointer
  // write followed by a read, while the SMBus byte write is one frame with register and value.
  EXPECT_THAT(ToStrings(frames), ElementsAre("W 0x40 [00 A1]", "W 0x40 [00]", "R 0x40 [21]",  //
                                             "W 0x40 [00]", "R 0x40 [21]",                   // I2C_RDWR
                                             "W 0x40 [00]", "R 0x40 [21]",                   // SMBus byte data
                                             "W 0x40 [01 10]",                               //
                                             "W 0x40 [00]", "R 0x40 [21 10]"));              // SMBus I2C block
  // Both messages of one I2C_RDWR call share a transaction. Frame 2 comes from a separate read
  // call and so has another number than frame 3.
  EXPECT_EQ(frames[3].transaction, frames[4].transaction);
  EXPECT_NE(frames[2].transaction, frames[3].transaction);
  for (const auto& f : frames) EXPECT_EQ(f.bus, 3);
}

TEST_F(KernelBoundaryTest, AutoIncrementFrameLandsInChannelThree) {
  I2cClient bus = OpenBus();
  ASSERT_EQ(bus.SetAddress(0x40), 0);
  ASSERT_EQ(bus.Write({0x00, 0x21}), 0);
  // Channel registers start at 0x06 with four per channel, so channel 3 begins at 18. The order is
  // on low, on high, off low, off high, which makes 9C 01 an off value of 0x019C.
  ASSERT_EQ(bus.Write({0x06 + 4 * 3, 0x00, 0x00, 0x9C, 0x01}), 0);
  EXPECT_EQ(pwm_->ChannelAt(3), (Pca9685::Channel{0x0000, 0x019C}));
  // An off high byte of 0x10 gives 0x1000, which lies above the twelve-bit count range; the model
  // must store it unmasked.
  ASSERT_EQ(bus.Write({0x06 + 4 * 3, 0, 0, 0, 0x10}), 0);
  EXPECT_EQ(pwm_->ChannelAt(3), (Pca9685::Channel{0x0000, 0x1000}));
  // The transaction number is taken from the frame itself, so every other field is compared with a
  // fixed value.
  EXPECT_EQ(tb_->Frames().back(), (Frame{tb_->Frames().back().transaction, 3, 0x40, Direction::kWrite, {18, 0, 0, 0, 0x10}, 0}));
}

TEST_F(KernelBoundaryTest, EmptyAddressFailsWithEnxioOnEveryPath) {
  I2cClient bus = OpenBus();
  ASSERT_EQ(bus.SetAddress(0x55), 0);  // binding an address does not touch the bus
  EXPECT_EQ(bus.Write({0x00}), ENXIO);
  EXPECT_EQ(bus.Read(1).error(), ENXIO);
  EXPECT_EQ(bus.WriteRead(0x55, {0x00}, 1).error(), ENXIO);
  EXPECT_EQ(bus.ReadByteData(0x00).error(), ENXIO);
  // Four calls leave four frames. The combined write and read and the SMBus read stop at their
  // unanswered pointer write, so no read frame follows, and the failed plain read is logged with a
  // zero byte.
  EXPECT_THAT(ToStrings(tb_->Frames()),
              ElementsAre("W 0x55 [00] ENXIO", "R 0x55 [00] ENXIO", "W 0x55 [00] ENXIO", "W 0x55 [00] ENXIO"));
  // Addresses have seven bits here, so 0x80 is the first value past the end and is refused by the
  // ioctl itself.
  EXPECT_EQ(bus.SetAddress(0x80), EINVAL);
}

TEST_F(KernelBoundaryTest, Ina219RegistersReadBigEndian) {
  // Values are put straight into the model, which leaves the client's reads as the part under
  // test.
  sensor_->SetRegister(Ina219::kBusVoltage, 0x1F40);
  sensor_->SetRegister(Ina219::kShuntVoltage, 0x03E8);
  I2cClient bus = OpenBus();
  ASSERT_EQ(bus.SetAddress(0x41), 0);
  ASSERT_EQ(bus.Write({Ina219::kBusVoltage}), 0);
  EXPECT_THAT(bus.Read(2).value(), ElementsAre(0x1F, 0x40));
  ASSERT_EQ(bus.Write({Ina219::kShuntVoltage}), 0);
  EXPECT_THAT(bus.Read(2).value(), ElementsAre(0x03, 0xE8));
  EXPECT_EQ(bus.ReadWordData(Ina219::kBusVoltage).value(), 0x401F);  // SMBus words are little-endian
}

TEST_F(KernelBoundaryTest, AdapterFunctionalityFollowsTheModel) {
  tb_->AddBus({.number = 5, .adapter = AdapterKind::kCp2112});
  EXPECT_EQ(OpenBus().Functions().value(), static_cast<unsigned long>(I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL));
  // The second model has a narrower set: word transfers are offered but quick writes are not, so a
  // program that asks first can tell the two adapters apart.
  const unsigned long cp2112 = OpenBus("/dev/i2c-5").Functions().value();
  EXPECT_TRUE(cp2112 & I2C_FUNC_SMBUS_WORD_DATA);
  EXPECT_FALSE(cp2112 & I2C_FUNC_SMBUS_QUICK);
}

TEST_F(KernelBoundaryTest, ChipFailureReachesTheClient) {
  I2cClient bus = OpenBus();
  ASSERT_EQ(bus.SetAddress(0x41), 0);
  // The failure lasts until it is set back to 0, so both the plain write and the combined transfer
  // below must report it.
  sensor_->SetFailure(EIO);
  EXPECT_EQ(bus.Write({Ina219::kBusVoltage}), EIO);
  EXPECT_EQ(bus.WriteRead(0x41, {Ina219::kBusVoltage}, 2).error(), EIO);
  sensor_->SetFailure(0);
  EXPECT_EQ(bus.Write({Ina219::kBusVoltage}), 0);
}

TEST_F(KernelBoundaryTest, UnpluggedAdapterDisappearsAndOldDescriptorsStayDead) {
  I2cClient before = OpenBus();
  ASSERT_EQ(before.SetAddress(0x40), 0);
  // Shows that the descriptor works before the adapter goes away, so the later ENODEV can be put
  // down to the unplugging.
  ASSERT_EQ(before.Write({0x00}), 0);

  bus_->Unplug();
  EXPECT_FALSE(bus_->Plugged());
  auto listing = RunProcess({"i2cdetect", "-l"});
  EXPECT_THAT(listing.out, Not(HasSubstr("ch341")));
  // A new open finds no device file and gets ENOENT, whereas a descriptor that was already open
  // gets ENODEV.
  EXPECT_EQ(I2cClient::Open("/dev/i2c-3").error(), ENOENT);
  EXPECT_EQ(before.Write({0x00}), ENODEV);

  bus_->Plug();
  listing = RunProcess({"i2cdetect", "-l"});
  EXPECT_EQ(BusOfModel(listing.out, "ch341"), 3) << listing.out << listing.err;
  I2cClient after = OpenBus();
  ASSERT_EQ(after.SetAddress(0x40), 0);
  EXPECT_EQ(after.Write({0x00}), 0);
  // The adapter is back under the same number and new descriptors work, but the old one must not
  // come alive again. A client has to reopen the device after a replug.
  EXPECT_EQ(before.Write({0x00}), ENODEV);
}

TEST_F(KernelBoundaryTest, I2cToolsWorkAsPeers) {
  // The -y option turns off the confirmation question, which would otherwise wait for an answer.
  auto set = RunProcess({"i2cset", "-y", "3", "0x40", "0x00", "0xa1"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  auto get = RunProcess({"i2cget", "-y", "3", "0x40", "0x00"});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, "0x21\n");
  // w5 sends the register and its four data bytes as one write message, so auto-increment fills
  // channel 3 in a single frame.
  auto transfer = RunProcess({"i2ctransfer", "-y", "3", "w5@0x40", "0x12", "0", "0", "0x9c", "0x01"});
  ASSERT_EQ(transfer.exit_code, 0) << transfer.err;
  EXPECT_EQ(pwm_->ChannelAt(3).off, 0x019C);
  auto missing = RunProcess({"i2cget", "-y", "3", "0x55", "0x00"});
  EXPECT_NE(missing.exit_code, 0);
  // A scan probes every address with SMBus quick writes and byte reads.
  auto scan = RunProcess({"i2cdetect", "-y", "3"});
  ASSERT_EQ(scan.exit_code, 0) << scan.err;
  // Row 40 shows exactly the two chips of the fixture, and row 50 shows that empty addresses do
  // not answer.
  EXPECT_THAT(scan.out, HasSubstr("\n40: 40 41 -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"));
  EXPECT_THAT(scan.out, HasSubstr("\n50: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"));
}

TEST_F(KernelBoundaryTest, ChildProgramReachesTheSameChips) {
  sensor_->SetRegister(Ina219::kBusVoltage, 0x1F40);
  // The operations share one descriptor and run in order. The wr operation names 0x41 itself and
  // does not change the bound address, so byte:0x00 still reads from the chip at 0x40.
  auto run = RunProcess({SIM_I2C_PROBE, "/dev/i2c-3", "addr:0x40", "write:00a1", "write:00", "read:1", "wr:0x41:02:2",
                         "byte:0x00", "addr:0x55", "write:00"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "ok\nok\nok\ndata 21\ndata 1F 40\ndata 21\nok\nerror ENXIO\n");
  EXPECT_EQ(pwm_->Mode1(), 0x21);
  // The first three bus operations give one frame each, wr and byte give two each, and the failed
  // write still counts: 3 + 4 + 1 = 8. The addr operations add none.
  EXPECT_EQ(tb_->FrameCount(), 8u);
}

TEST_F(KernelBoundaryTest, PythonReachesTheChipsThroughFcntl) {
  sensor_->SetRegister(Ina219::kShuntVoltage, 0x03E8);
  // The script covers a channel write, a register read and an unanswered address on one
  // descriptor, rebinding it between chips. The last write must raise OSError, whose number is
  // printed for comparison with ENXIO.
  constexpr char kScript[] = R"py(
import fcntl, os
fd = os.open('/dev/i2c-3', os.O_RDWR)
fcntl.ioctl(fd, 0x0703, 0x40)
os.write(fd, bytes([0x00, 0x21]))
os.write(fd, bytes([0x12, 0, 0, 0x9c, 0x01]))
fcntl.ioctl(fd, 0x0703, 0x41)
os.write(fd, bytes([0x01]))
print(os.read(fd, 2).hex())
fcntl.ioctl(fd, 0x0703, 0x55)
try:
    os.write(fd, bytes([0]))
except OSError as e:
    print(e.errno)
os.close(fd)
)py";
  auto run = RunProcess({kPython, "-c", kScript});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "03e8\n" + std::to_string(ENXIO) + "\n");
  EXPECT_EQ(pwm_->ChannelAt(3).off, 0x019C);
}

TEST_F(KernelBoundaryTest, ChildEnvironmentNamesTheTestbed) {
  // The first two entries are handed to a child below as its whole environment, so they have to be
  // enough to reach the testbed without any inherited variable.
  const auto env = tb_->ChildEnvironment();
  EXPECT_THAT(env, testing::Contains("UMOCKDEV_DIR=" + tb_->RootDir()));
  EXPECT_THAT(env, testing::Contains(testing::StartsWith("LD_PRELOAD=libumockdev-preload.so.0")));
  // A child started with exactly this environment (nothing inherited) sees the bus.
  auto run = RunProcess({"/usr/bin/env", "-i", env[0], env[1], "/usr/sbin/i2cdetect", "-l"});
  EXPECT_EQ(BusOfModel(run.out, "ch341"), 3) << run.out << run.err;
}

// Transfers on descriptors of several threads (each opened on its own, one after the other)
// while the test reads the models.
TEST_F(KernelBoundaryTest, ThreadsTransferConcurrently) {
  constexpr int kRounds = 40;
  // Each thread gets its own descriptor because the bound address belongs to the descriptor; on a
  // shared one, the two addresses would overwrite each other.
  std::vector<I2cClient> clients;
  clients.push_back(OpenBus());
  clients.push_back(OpenBus());
  ASSERT_EQ(clients[0].SetAddress(0x40), 0);
  ASSERT_EQ(clients[1].SetAddress(0x41), 0);
  ASSERT_EQ(clients[0].Write({0x00, 0x21}), 0);
  // Drops the frame of the auto-increment setup, so that the count at the end covers the threads'
  // transfers and nothing else.
  tb_->ClearFrames();

  // One counter per thread: each thread changes its own element, and the test reads them after the
  // joins, so no lock is needed.
  std::vector<int> failures(2, 0);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) failures[0] += clients[0].Write({0x06, 0, 0, static_cast<uint8_t>(i), 0}) != 0;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) failures[1] += !clients[1].WriteRead(0x41, {Ina219::kConfig}, 2).has_value();
  });
  // Each round gives one frame from the write and two from the combined transfer, so 40 rounds
  // make 120. The wait accepts more than that; the exact count after the joins would reveal extra
  // frames.
  EXPECT_TRUE(tb_->WaitForFrames([](const std::vector<Frame>& f) { return f.size() >= 3 * kRounds; }, std::chrono::seconds(30)));
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0}));
  // The last round writes 39 as the low off byte of channel 0, so this also shows that the writes
  // of one thread arrive in order.
  EXPECT_EQ(pwm_->ChannelAt(0).off, kRounds - 1);
  EXPECT_EQ(tb_->FrameCount(), 3u * kRounds);
}

}  // namespace
}  // namespace tests::sim
