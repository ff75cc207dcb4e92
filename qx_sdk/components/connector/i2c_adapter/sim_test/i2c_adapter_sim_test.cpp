// The I2C adapter against the simulated bus: the adapter list read from sysfs
// names the adapters as the real `i2cdetect -l` does, and the system driver's open/ioctl/read/write reach the
// register models through /dev/i2c-N.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qx_sdk/components/connector/i2c_adapter/ch341/ch341.h"
#include "qx_sdk/components/connector/i2c_adapter/cp2112/cp2112.h"
#include "qx_sdk/components/connector/i2c_adapter/i2c_adapter.h"
#include "qx_sdk/components/connector/i2c_adapter/i2c_driver.h"
#include "qx_sdk/components/models/models.h"
#include "tests/support/sim_i2c/sim_i2c.h"

namespace qx_sdk::components::connector::i2c_adapter {
namespace {

namespace qe = qx_sdk::qxsdk_error;
namespace sim = tests::sim;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reduces an error to its numeric code, so a test can check code and message text separately.
qe::ErrorCode code(const platform::Error& e) { return qe::MustParse(e).first; }

// googletest builds a new fixture object for each test, so each body starts from the testbed SetUp
// creates and adds its own buses.
class SimBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes googletest skip the test body, so the bodies may use tb_
    // without a null check.
    ASSERT_TRUE(sim::Testbed::InProcessEmulation()) << "the test executable does not run under umockdev's preload";
    auto tb = sim::Testbed::Create();
    ASSERT_TRUE(tb) << tb.error();
    tb_ = std::move(*tb);
  }

  // The text form of a frame carries direction, address and hex bytes but not the bus number; a
  // test that cares about the bus reads the raw frame.
  std::vector<std::string> Frames() { return sim::ToStrings(tb_->Frames()); }

  std::unique_ptr<sim::Testbed> tb_;
};

// `i2cdetect -l` lines ("i2c-N\t<funcs>\t<name padded to 32>\t<algorithm>") cut down to
// what the adapter list gives: "i2c-N\t<name>".
std::string namesOf(const std::string& listing) {
  std::istringstream in(listing);
  std::string line, out;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
    // Guards the fields[2] access below. For example, "i2c-5\ti2c\tabc   \tadapter" has four
    // fields and becomes "i2c-5\tabc".
    if (fields.size() < 3) continue;
    std::string name = fields[2];
    while (!name.empty() && name.back() == ' ') name.pop_back();
    out += fields[0] + "\t" + name + "\n";
  }
  return out;
}

TEST_F(SimBusTest, TheAdapterListNamesWhatI2cdetectLists) {
  // The buses are added as 12, 5, 1 so that the comparison also covers order: AdapterList sorts by
  // number, while a text sort would put "i2c-12" before "i2c-5".
  auto& ch = tb_->AddBus({.number = 12});
  tb_->AddBus({.number = 5, .adapter = sim::AdapterKind::kCp2112});
  tb_->AddBus({.number = 1, .adapter = sim::AdapterKind::kOther});
  auto check = [&](const char* when) {
    const auto tool = sim::RunProcess({"i2cdetect", "-l"});
    // Inside the lambda a failed ASSERT leaves only the lambda, so the test body goes on to its
    // next step.
    ASSERT_EQ(tool.exit_code, 0) << tool.err;
    const std::string list = AdapterList();
    EXPECT_EQ(list, namesOf(tool.out)) << when << "\n" << tool.out;
    for (const char* model : {"ch341", "CP2112", "cp2112", "absent"}) {
      // The lookup also works on the tool's raw lines, because its pattern lets any text stand
      // between the number and the model. "absent" covers the case where both sides give bus 2
      // with BusNotFound.
      EXPECT_EQ(BusFromList(list, model), BusFromList(tool.out, model)) << when << " " << model;
    }
  };
  check("three adapters");
  // The comparisons in check would also hold if both lookups failed alike, so one result is pinned
  // to a literal number.
  EXPECT_EQ(BusFromList(AdapterList(), "ch341").first, 12);
  ch.Unplug();
  check("CH341 unplugged");
  ch.Plug();
  check("CH341 plugged in again");
}

// A user's PATH without /usr/sbin (where the tool lives) still finds the adapter.
TEST_F(SimBusTest, TheAdapterIsFoundWithoutI2cdetectOnThePath) {
  tb_->AddBus({.number = 3}).AddPca9685(0x40);
  const char* old = ::getenv("PATH");
  // Copied because the pointer from getenv may no longer be valid once setenv replaces the
  // variable.
  const std::string saved = old != nullptr ? old : "";
  // The process id keeps test processes that run at the same time from sharing, and removing, one
  // directory.
  const auto empty = std::filesystem::temp_directory_path() / ("no-tools-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  auto a = ch341::NewCH341(0);
  // Results are only collected while PATH is changed and are checked after it is restored, so a
  // failing ASSERT cannot leave later tests with the empty directory.
  const auto found = a->CheckConnection();
  auto [conn, err] = a->Open(0x40);
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(empty);
  EXPECT_EQ(found, std::make_pair(true, platform::Error()));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(a->Above()->Bus(), 3);
  EXPECT_FALSE(models::CheckConnectionI2C("cp2112"));
}

TEST_F(SimBusTest, CH341FindsItsBusInTheBusList) {
  // A decoy listed ahead of bus 3. The pattern first tries "i2c-1", but "." does not cross the
  // line feed to reach the model name on the next line, so the match starts at "i2c-3".
  tb_->AddBus({.number = 1, .adapter = sim::AdapterKind::kOther});
  auto& bus = tb_->AddBus({.number = 3});
  auto& chip = bus.AddPca9685(0x40);
  auto a = ch341::NewCH341(0);
  EXPECT_EQ(a->CheckConnection(), std::make_pair(true, platform::Error()));
  auto [conn, err] = a->Open(0x40);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(a->Above()->Bus(), 3);

  const uint8_t frame[] = {18, 0, 0, 0, 0x10};
  auto [n, werr] = conn->WriteBytes(frame);
  EXPECT_FALSE(werr) << werr.Message();
  // The count covers the whole message, including the leading 18, which shows up as 12 in the hex
  // frame below.
  EXPECT_EQ(n, 5);
  // MODE1 as the chip starts: asleep, all-call.
  const uint8_t pointer[] = {0x00};
  EXPECT_EQ(conn->WriteReadByte(pointer), std::make_pair(uint8_t(0x11), platform::Error()));
  EXPECT_THAT(Frames(), ElementsAre("W 0x40 [12 00 00 00 10]", "W 0x40 [00]", "R 0x40 [11]"));
  // The pointer has not moved after the read: 0x11 has the chip's auto-increment bit (0x20) clear.
  EXPECT_EQ(chip.Pointer(), 0x00);
}

TEST_F(SimBusTest, CP2112FindsItsBusBesideACH341) {
  tb_->AddBus({.number = 3});
  auto& bus = tb_->AddBus({.number = 5, .adapter = sim::AdapterKind::kCp2112});
  bus.AddIna219(0x41);
  auto a = cp2112::NewCP2112(0);
  EXPECT_TRUE(a->CheckConnection().first);
  auto [conn, err] = a->Open(0x41);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(a->Above()->Bus(), 5);
  uint8_t reg[2];
  const uint8_t config[] = {0};
  auto [n, rerr] = conn->WriteReadBytes(config, reg);
  ASSERT_FALSE(rerr) << rerr.Message();
  // The register arrives high byte first, so bytes 0x12 and 0x34 would make 0x1234.
  EXPECT_EQ(reg[0] << 8 | reg[1], sim::Ina219::kConfigDefault);
}

TEST_F(SimBusTest, AModelThatIsNotPluggedInIsNotFound) {
  tb_->AddBus({.number = 5, .adapter = sim::AdapterKind::kCp2112});
  auto a = ch341::NewCH341(0);
  // A missing adapter is an ordinary answer for the check, false without an error; only Open turns
  // it into a failure.
  EXPECT_EQ(a->CheckConnection(), std::make_pair(false, platform::Error()));
  auto [conn, err] = a->Open(0x40);
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(code(err), 211102);
  EXPECT_EQ(err.Message(),
            "Connection creation error: Error creating I2C connection: number for this I2C adapter model was not found");
  // The lookup returns bus 2 along with its error, but the driver tests the error before it opens
  // anything, and the failed open leaves no entry in the table.
  EXPECT_EQ(a->GetConnectionsCount(), 0);
  EXPECT_TRUE(models::CheckConnectionI2C("cp2112"));
}

TEST_F(SimBusTest, UnplugAndPlugAreSeenByTheCheck) {
  auto& bus = tb_->AddBus({.number = 3});
  auto a = ch341::NewCH341(0);
  EXPECT_TRUE(a->CheckConnection().first);
  // The same adapter object is asked each time, so its answer must follow the bus list, which is
  // read anew on every lookup, and not a remembered result.
  bus.Unplug();
  EXPECT_FALSE(a->CheckConnection().first);
  bus.Plug();
  EXPECT_TRUE(a->CheckConnection().first);
}

TEST_F(SimBusTest, PlainAdapterOpensBusTwo) {
  tb_->AddBus({.number = 3});
  auto& two = tb_->AddBus({.number = 2, .adapter = sim::AdapterKind::kOther});
  two.AddPcf8574(0x27);
  // With an empty model the lookup gives bus 2 without reading the list, so the adapter on bus 3
  // plays no part.
  auto a = NewI2CAdapter(0);
  auto [conn, err] = a->Open(0x27);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(a->Bus(), 2);
  EXPECT_FALSE(conn->WriteByte(0x0F));
  EXPECT_THAT(Frames(), ElementsAre("W 0x27 [0F]"));
}

TEST_F(SimBusTest, SetBusOverridesTheLookup) {
  tb_->AddBus({.number = 3});
  auto& four = tb_->AddBus({.number = 4, .adapter = sim::AdapterKind::kOther});
  four.AddPca9685(0x40);
  auto a = ch341::NewCH341(0);
  auto [nb, pb, err] = a->SetBus(4);
  ASSERT_FALSE(err);
  EXPECT_EQ(std::make_pair(nb, pb), std::make_pair(int64_t(4), int64_t(0)));
  auto [conn, oerr] = a->Open(0x40);
  ASSERT_FALSE(oerr) << oerr.Message();
  EXPECT_FALSE(conn->WriteByte(0));
  // Read from the raw frame, since the text form would look the same on bus 3.
  EXPECT_EQ(tb_->Frames().at(0).bus, 4);
  EXPECT_EQ(code(std::get<2>(a->SetBus(3))), 211012);

  // A bus without a device fails at the open, with the path in the text.
  auto b = ch341::NewCH341(1);
  // Setting a bus does not check that its device exists; bus 9 is accepted here and fails only
  // when /dev/i2c-9 is opened.
  ASSERT_FALSE(std::get<2>(b->SetBus(9)));
  auto [none, berr] = b->Open(0x40);
  EXPECT_EQ(code(berr), 211102);
  EXPECT_EQ(berr.Message(),
            "Connection creation error: Error creating I2C connection: linux DeviceWriter::open OpenFile:open "
            "/dev/i2c-9: no such file or directory");
}

TEST_F(SimBusTest, TransferErrorsFromTheBus) {
  auto& bus = tb_->AddBus({.number = 3});
  auto a = ch341::NewCH341(0);
  // Nobody answers at 0x55: binding succeeds, transfers fail.
  auto [conn, err] = a->Open(0x55);
  // The I2C_SLAVE request only records the address for the descriptor and sends nothing, so a
  // missing chip goes unnoticed until the first transfer.
  ASSERT_FALSE(err) << err.Message();
  const uint8_t frame[] = {1, 2};
  auto [n, werr] = conn->WriteBytes(frame);
  // WriteBytes hands on the driver's text as it is, while the single-byte calls below add their
  // own code and prefix.
  EXPECT_EQ(code(werr), qe::UnknownError);
  EXPECT_EQ(werr.Message(), "write /dev/i2c-3: no such device or address");
  auto berr = conn->WriteByte(1);
  EXPECT_EQ(code(berr), 211007);
  EXPECT_EQ(berr.Message(), "Write error 1 byte: write /dev/i2c-3: no such device or address");
  auto [b, rerr] = conn->ReadByte();
  EXPECT_EQ(code(rerr), 211008);
  EXPECT_EQ(rerr.Message(), "Error reading first byte: read /dev/i2c-3: no such device or address");
  EXPECT_EQ(a->State().first, ConnectorState::Await);

  // An unplugged adapter fails the open connection's transfers.
  bus.AddPca9685(0x40);
  auto [pwm, perr] = a->Open(0x40);
  ASSERT_FALSE(perr);
  bus.Unplug();
  // Only the operation and path are checked; the errno text after them is left open.
  EXPECT_THAT(pwm->WriteByte(0).Message(), HasSubstr("write /dev/i2c-3: "));
  bus.Plug();
}

TEST_F(SimBusTest, ClosingAConnectionAndItsAddress) {
  tb_->AddBus({.number = 3}).AddPca9685(0x40);
  auto a = ch341::NewCH341(0);
  auto [conn, err] = a->Open(0x40);
  ASSERT_FALSE(err);
  EXPECT_FALSE(conn->Close());
  // Closed, but still in the table.
  EXPECT_EQ(a->GetConnectionsCount(), 1);
  // The driver keeps its file record with the descriptor set to -1 after a close, so later calls
  // can still name the path and never touch a reused descriptor.
  EXPECT_EQ(conn->WriteByte(0).Message(), "Write error 1 byte: write /dev/i2c-3: file already closed");
  EXPECT_EQ(conn->Close().Message(), "close /dev/i2c-3: file already closed");
  auto cerr = a->Close(0x40);
  EXPECT_EQ(code(cerr), 211003);
  // The address is printed in decimal: 0x40 is 64.
  EXPECT_EQ(cerr.Message(), "Error closing connection to address 64: close /dev/i2c-3: file already closed");

  auto [c2, e2] = a->Open(0x41);
  ASSERT_FALSE(e2);
  EXPECT_FALSE(a->Close(0x41));
  // Unlike closing the connection itself, a successful close through the adapter also takes the
  // address out of the table.
  EXPECT_EQ(code(a->Connection(0x41).second), 211009);
  // Opening, binding and closing put no message on the bus, and the write after the close returned
  // before reaching the device.
  EXPECT_THAT(Frames(), IsEmpty());
}

}  // namespace
}  // namespace qx_sdk::components::connector::i2c_adapter
