/*
 * Exercises the I2C adapter with fake drivers that log their bus calls as text, so a test can
 * compare both the results and the exact order of opens, transfers and closes. A test declares a
 * FakeBus, passes it through fakes() into an adapter and then steers the answers by setting fields
 * of that bus. The parameterized tests run one set of checks on the plain adapter and on both
 * model wrappers, differing only in the expected codes and texts. The last groups need no fake:
 * they parse bus listings, read a temporary directory tree shaped like the sysfs class, and call
 * the system driver without a device.
 */
#include "qx_sdk/components/connector/i2c_adapter/i2c_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gofmt.h"
#include "qx_sdk/components/connector/i2c_adapter/ch341/ch341.h"
#include "qx_sdk/components/connector/i2c_adapter/cp2112/cp2112.h"
#include "qx_sdk/components/models/models.h"

namespace qx_sdk::components::connector::i2c_adapter {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The bus the fake drivers share: what was asked of it and what it answers.
struct FakeBus {
  // Guards log and models only. The remaining fields are read without it, so a test changes them
  // only while no other thread is using the adapter.
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<std::string> models;  // the model name of every driver made
  int64_t modelBus = 7;             // what a lookup (undefinedBus) finds
  // An empty error means success. Once set, an error is returned by every matching call until the
  // test clears it.
  platform::Error openErr, closeErr, readErr, writeErr;
  // Called without mu, but with the adapter's transfer lock held by the calling thread. A hook
  // must therefore not start another transfer on the same adapter, which would block on that lock.
  std::function<void()> duringWrite;  // runs inside every write

  void add(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads still
  // append.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
};

// Stands in for one open bus device. It keeps a plain pointer to the bus, so the FakeBus must be
// declared before the adapter and any connections that hold drivers, and thus be destroyed after
// them.
class FakeDriver : public I2CDriver {
 public:
  FakeDriver(FakeBus* bus, I2cModel model) : bus(bus), model(std::move(model)) {}
  // Logs before looking at closeErr, so a failed close shows in the log too. No closed state is
  // kept: closing twice succeeds, which ConnectionsAndClosing relies on.
  platform::Error Close() override {
    bus->add(platform::GoSprintf("close %d", addr));
    if (bus->closeErr) return bus->closeErr;
    return {};
  }
  // A failing open returns the requested bus and leaves neither a log entry nor an address.
  // Otherwise undefinedBus is replaced by modelBus, and the bus actually used goes back to the
  // adapter: with no bus set, opening 0x40 logs "open 7 64" and returns 7.
  std::pair<int64_t, platform::Error> Open(int64_t b, uint8_t a) override {
    if (bus->openErr) return {b, bus->openErr};
    if (b == undefinedBus) b = bus->modelBus;
    addr = a;
    bus->add(platform::GoSprintf("open %d %d", b, a));
    return {b, {}};
  }
  // Fills the whole buffer with the slave address, so the data shows which connection's driver
  // answered: a read on 0x40 yields bytes of 0x40.
  std::pair<int64_t, platform::Error> Read(std::span<uint8_t> buffer) override {
    bus->add(platform::GoSprintf("read %d %d", addr, buffer.size()));
    if (bus->readErr) return {0, bus->readErr};
    for (auto& b : buffer) b = addr;
    return {int64_t(buffer.size()), {}};
  }
  // The order is hook, log entry, error check. A write that fails is therefore still logged, and
  // the hook runs before its own write appears in the log.
  std::pair<int64_t, platform::Error> Write(std::span<const uint8_t> bytes) override {
    if (bus->duringWrite) bus->duringWrite();
    bus->add(platform::GoSprintf("write %d %v", addr, std::vector<int>(bytes.begin(), bytes.end())));
    if (bus->writeErr) return {0, bus->writeErr};
    return {int64_t(bytes.size()), {}};
  }

  FakeBus* bus;
  I2cModel model;
  // Stays 0 until an open succeeds; every later log entry carries it to identify the connection.
  uint8_t addr = 0;
};

// Makes a separate driver per connection, all sharing one bus. The model name is recorded when the
// driver is made, before its Open, so a failed open leaves an entry in models but none in log.
DriverFactory fakes(FakeBus* bus) {
  return [bus](const I2cModel& model) {
    std::lock_guard lock(bus->mu);
    bus->models.push_back(model);
    return std::make_unique<FakeDriver>(bus, model);
  };
}

// Gives the outermost code of a nested error: a failed plain open yields 211002, not the 211006
// inside it. An error without a code of its own yields UnknownError.
qe::ErrorCode code(const platform::Error& e) { return qe::MustParse(e).first; }

// The adapter at every level, with the codes and texts of that level.
struct LevelCase {
  const char* name;
  std::function<std::shared_ptr<IComponentI2C>(DriverFactory)> make;
  I2cModel model;
  // Expected codes for, in order, Open on an occupied address, an open the driver refused, and
  // LinkToController on an occupied address.
  qe::ErrorCode taken, creation, exists;
  // Both texts spell out address 64, so a test that compares them has to use 0x40.
  const char* takenText;
  const char* existsText;
};

// The texts are compared whole, so spacing counts, including the two spaces before 64 in the plain
// entry. The plain adapter passes an empty model name to its driver factory.
const LevelCase kLevels[] = {
    {"plain", [](DriverFactory f) -> std::shared_ptr<IComponentI2C> { return NewI2CAdapter(0, std::move(f)); }, "",
     211001, 211002, 211004, "Address 64 is already taken", "Connection to device at address  64 is already exists"},
    {"ch341", [](DriverFactory f) -> std::shared_ptr<IComponentI2C> { return ch341::NewCH341(0, std::move(f)); },
     "ch341", 211101, 211102, 211103, "Address 64 already taken", "A connection to the device at address 64 already exists"},
    {"cp2112", [](DriverFactory f) -> std::shared_ptr<IComponentI2C> { return cp2112::NewCP2112(0, std::move(f)); },
     "cp2112", 211201, 211202, 211203, "Address 64 already taken",
     "A connection to the device at address 64 already exists"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name for a failing
// parameter instead of its raw bytes. It has to stay in the namespace of LevelCase to be found.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelTest, OpensWithItsModelAndRefusesATakenAddress) {
  FakeBus bus;
  auto a = GetParam().make(fakes(&bus));
  auto [conn, err] = a->Open(0x40);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(conn, nullptr);
  EXPECT_THAT(bus.models, ElementsAre(GetParam().model));
  // No bus set: the model's bus is looked up, and it becomes the adapter's.
  EXPECT_THAT(bus.Log(), ElementsAre("open 7 64"));

  auto [again, err2] = a->Open(0x40);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(code(err2), GetParam().taken);
  EXPECT_EQ(err2.Message(), GetParam().takenText);

  // An address taken through Open also blocks linking, but with the level's own "exists" code
  // instead of "taken".
  auto [ctrl, err3] = a->LinkToController(nullptr, 0x40);
  EXPECT_EQ(ctrl, nullptr);
  EXPECT_EQ(code(err3), GetParam().exists);
  EXPECT_EQ(err3.Message(), GetParam().existsText);
  EXPECT_EQ(a->GetConnectionsCount(), 1);
  // The log still holds just the first open: both refusals happened without touching the bus.
  EXPECT_THAT(bus.Log(), ElementsAre("open 7 64"));
}

TEST_P(LevelTest, LinkOpensTheAddressAndHandsOutItsConnection) {
  FakeBus bus;
  auto a = GetParam().make(fakes(&bus));
  auto [ctrl, err] = a->LinkToController(nullptr, 0x41);
  ASSERT_FALSE(err) << err.Message();
  auto [conn, cerr] = a->Connection(0x41);
  ASSERT_FALSE(cerr);
  // The cast gives both pointers the same static type; the controller handed out must be the very
  // object in the connection table, not a second one for the same address.
  EXPECT_EQ(ctrl, std::static_pointer_cast<core::link::controller::I2CController>(conn));
  auto [again, err2] = a->Open(0x41);
  EXPECT_EQ(code(err2), GetParam().taken);
}

TEST_P(LevelTest, AFailedOpenNestsTheDriversText) {
  FakeBus bus;
  bus.openErr = platform::Error::New("linux DeviceWriter::open OpenFile:open /dev/i2c-7: no such file or directory");
  auto a = GetParam().make(fakes(&bus));
  auto [conn, err] = a->Open(0x40);
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(code(err), GetParam().creation);
  // Three layers of text: the level's creation error, then the 211006 text, then the driver's
  // message unchanged.
  EXPECT_EQ(err.Message(),
            "Connection creation error: Error creating I2C connection: linux DeviceWriter::open OpenFile:open "
            "/dev/i2c-7: no such file or directory");
  EXPECT_EQ(a->GetConnectionsCount(), 0);
  // Nothing was taken: the address opens once the device is there.
  bus.openErr = {};
  EXPECT_FALSE(a->Open(0x40).second);
}

TEST_P(LevelTest, DestructorClosesEveryConnection) {
  FakeBus bus;
  auto a = GetParam().make(fakes(&bus));
  ASSERT_FALSE(a->Open(0x40).second);
  ASSERT_FALSE(a->Open(0x41).second);
  EXPECT_FALSE(a->Destructor());
  EXPECT_EQ(a->GetConnectionsCount(), 0);
  // The closes are expected in ascending address order, which is the order of the std::map that
  // holds the connections.
  EXPECT_THAT(bus.Log(), ElementsAre("open 7 64", "open 7 65", "close 64", "close 65"));
}

// The generator puts the level name into the test name, such as
// DestructorClosesEveryConnection/plain. GoogleTest requires these names to be unique, non-empty
// and made of plain identifier characters.
INSTANTIATE_TEST_SUITE_P(Levels, LevelTest, ::testing::ValuesIn(kLevels),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(I2CAdapterTest, ModelsWrapTheAdapterAndKeepItsConnectionsAndBus) {
  FakeBus bus;
  auto plain = NewI2CAdapter(3, fakes(&bus));
  ASSERT_EQ(std::get<2>(plain->SetBus(5)), platform::Error());
  ASSERT_FALSE(plain->Open(0x40).second);
  auto model = std::make_shared<ch341::CH341>(plain);
  EXPECT_EQ(model->Descriptor(), 3);
  EXPECT_EQ(model->GetConnectionsCount(), 1);
  EXPECT_FALSE(model->Connection(0x40).second);
  // The address was opened through the plain adapter, yet the model refuses it with its own code:
  // both work on one connection table.
  EXPECT_EQ(code(model->Open(0x40).second), 211101);
  // The bus set on the plain adapter stays in force for the model.
  ASSERT_FALSE(model->Open(0x41).second);
  EXPECT_THAT(bus.Log(), ElementsAre("open 5 64", "open 5 65"));
  // Each driver gets the model name of the level that opened it, even though both connections sit
  // in the same adapter.
  EXPECT_THAT(bus.models, ElementsAre("", "ch341"));
}

TEST(I2CAdapterTest, SetBus) {
  FakeBus bus;
  auto a = NewI2CAdapter(0, fakes(&bus));

  // Bus 0 on a fresh adapter is its own bus: automatic selection stays.
  auto [b0, p0, e0] = a->SetBus(0);
  EXPECT_FALSE(e0);
  EXPECT_EQ(b0, 0);
  EXPECT_EQ(p0, 0);
  EXPECT_EQ(a->BusMode(), defineBusModeType::autoDefined);

  auto [nb, pb, err] = a->SetBus(5);
  EXPECT_FALSE(err);
  EXPECT_EQ(nb, 5);
  EXPECT_EQ(pb, 0);
  EXPECT_EQ(a->BusMode(), defineBusModeType::userDefined);
  // Setting the bus already in force succeeds and reports 5 as both new and previous.
  auto [nb2, pb2, err2] = a->SetBus(5);
  EXPECT_FALSE(err2);
  EXPECT_EQ(nb2, 5);
  EXPECT_EQ(pb2, 5);

  // No connection is open here, so the sign is what gets refused. The call must leave the bus at
  // 5.
  auto [nb3, pb3, err3] = a->SetBus(-1);
  EXPECT_EQ(code(err3), 211011);
  EXPECT_EQ(err3.Message(), "ошибка установки шины i2c -1: значение шины отрицательное.");
  EXPECT_EQ(a->Bus(), 5);

  ASSERT_FALSE(a->Open(0x40).second);
  EXPECT_THAT(bus.Log(), ElementsAre("open 5 64"));
  auto [nb4, pb4, err4] = a->SetBus(6);
  EXPECT_EQ(code(err4), 211012);
  EXPECT_EQ(err4.Message(), "ошибка установки шины i2c 6: существуют открыте соединения.");
  // An open connection is checked before the sign.
  EXPECT_EQ(code(std::get<2>(a->SetBus(-3))), 211012);
  EXPECT_EQ(a->Bus(), 5);

  // Once closed, the bus can change again.
  ASSERT_FALSE(a->Close(0x40));
  EXPECT_FALSE(std::get<2>(a->SetBus(6)));
  ASSERT_FALSE(a->Open(0x40).second);
  EXPECT_EQ(bus.Log().back(), "open 6 64");
}

// In automatic mode the bus found by one open is stored but not pinned. If the first open switched
// the mode to userDefined, the second would go to 7 again instead of looking up 9.
TEST(I2CAdapterTest, AutomaticBusFollowsTheLastOpen) {
  FakeBus bus;
  auto a = NewI2CAdapter(0, fakes(&bus));
  ASSERT_FALSE(a->Open(0x40).second);
  EXPECT_EQ(a->Bus(), 7);
  bus.modelBus = 9;  // the adapter was re-plugged on another bus
  ASSERT_FALSE(a->Open(0x41).second);
  EXPECT_EQ(a->Bus(), 9);
  EXPECT_EQ(a->BusMode(), defineBusModeType::autoDefined);
}

TEST(I2CAdapterTest, TransfersAndTheirErrors) {
  FakeBus bus;
  auto a = NewI2CAdapter(0, fakes(&bus));
  auto [conn, err] = a->Open(0x40);
  ASSERT_FALSE(err);

  const uint8_t frame[] = {18, 0, 0, 0, 0x10};
  auto [n, werr] = conn->WriteBytes(frame);
  EXPECT_FALSE(werr);
  EXPECT_EQ(n, 5);
  EXPECT_FALSE(conn->WriteByte(0xAB));
  uint8_t buf[3];
  auto [rn, rerr] = conn->ReadBytes(buf);
  EXPECT_EQ(rn, 3);
  auto [b, berr] = conn->ReadByte();
  EXPECT_FALSE(berr);
  EXPECT_EQ(b, 0x40);
  // The log shows decimal values: 0x10 appears as 16 and 0xAB as 171. ReadBytes asks for the full
  // three-byte buffer in one read, and ReadByte for a single byte.
  EXPECT_THAT(bus.Log(), ElementsAre("open 7 64", "write 64 [18 0 0 0 16]", "write 64 [171]", "read 64 3", "read 64 1"));

  // The driver's own errors pass through WriteBytes and ReadBytes unchanged
  // (plain errors); the one-byte forms give their codes.
  bus.writeErr = platform::Error::New("write /dev/i2c-7: no such device or address");
  bus.readErr = platform::Error::New("read /dev/i2c-7: no such device or address");
  auto [n2, werr2] = conn->WriteBytes(frame);
  EXPECT_EQ(werr2, bus.writeErr);
  EXPECT_EQ(code(werr2), qe::UnknownError);
  auto [rn2, rerr2] = conn->ReadBytes(buf);
  EXPECT_EQ(rerr2, bus.readErr);
  auto e1 = conn->WriteByte(1);
  EXPECT_EQ(code(e1), 211007);
  EXPECT_EQ(e1.Message(), "Write error 1 byte: write /dev/i2c-7: no such device or address");
  auto [b2, e2] = conn->ReadByte();
  EXPECT_EQ(code(e2), 211008);
  EXPECT_EQ(e2.Message(), "Error reading first byte: read /dev/i2c-7: no such device or address");
  // Four transfers have just failed, so this checks that the state also returns to Await on the
  // error paths.
  EXPECT_EQ(a->State().first, ConnectorState::Await);
}

// The hook asks for the state from inside the driver's write, on the thread that holds the
// transfer lock. State must therefore not take that lock, or this test would hang. The optional
// stays empty if the hook never runs, which would fail the comparison with Busy.
TEST(I2CAdapterTest, StateIsBusyDuringATransfer) {
  FakeBus bus;
  auto a = NewI2CAdapter(0, fakes(&bus));
  std::optional<ConnectorState> seen;
  bus.duringWrite = [&] { seen = a->State().first; };
  auto [conn, err] = a->Open(0x40);
  ASSERT_FALSE(err);
  EXPECT_FALSE(conn->WriteByte(1));
  EXPECT_EQ(seen, ConnectorState::Busy);
  EXPECT_EQ(a->State(), std::make_pair(ConnectorState::Await, platform::Error()));
}

TEST(I2CAdapterTest, ReadingIntoAnEmptyBufferLeavesTheAdapterUsable) {
  FakeBus bus;
  auto a = NewI2CAdapter(0, fakes(&bus));
  auto [conn, err] = a->Open(0x40);
  ASSERT_FALSE(err);
  auto [n, rerr] = conn->ReadBytes({});
  EXPECT_EQ(code(rerr), 211010);
  EXPECT_EQ(rerr.Message(), "Reading into an empty buffer");
  EXPECT_EQ(a->State().first, ConnectorState::Await);
  uint8_t buf[2];
  // A normal read after the refusal would hang if the empty-buffer path had left the transfer lock
  // held. The log below also shows that no zero-length read reached the driver.
  EXPECT_EQ(conn->ReadBytes(buf).first, 2);
  EXPECT_THAT(bus.Log(), ElementsAre("open 7 64", "read 64 2"));
}

TEST(I2CAdapterTest, ConnectionsAndClosing) {
  FakeBus bus;
  auto a = NewI2CAdapter(0, fakes(&bus));
  auto [none, nerr] = a->Connection(0x22);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(code(nerr), 211009);
  EXPECT_EQ(nerr.Message(), "Error connection address does not exist: 34");
  // Closing an address that was never opened fails cleanly, with the same code.
  EXPECT_EQ(code(a->Close(0x22)), 211009);
  // Closing everything in an empty table is a success, unlike closing one unknown address.
  EXPECT_FALSE(a->CloseAll());

  ASSERT_FALSE(a->Open(0x40).second);
  auto [conn, err] = a->Open(0x41);
  ASSERT_FALSE(err);
  // A connection closed by itself stays in the table.
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(a->GetConnectionsCount(), 2);

  bus.closeErr = platform::Error::New("close /dev/i2c-7: input/output error");
  auto cerr = a->Close(0x41);
  EXPECT_EQ(code(cerr), 211003);
  EXPECT_EQ(cerr.Message(), "Error closing connection to address 65: close /dev/i2c-7: input/output error");
  EXPECT_EQ(a->GetConnectionsCount(), 2);
  // The walk starts at 0x40, whose close fails as well, so it stops there and 0x41 is not tried
  // again.
  auto allErr = a->CloseAll();
  EXPECT_EQ(code(allErr), 211003);
  // The failing connection stays (and so do the ones after it).
  EXPECT_EQ(a->GetConnectionsCount(), 2);

  bus.closeErr = {};
  // The device at 0x41 was already closed through its connection above. Its table entry can still
  // be removed because the fake accepts a repeated close.
  EXPECT_FALSE(a->Close(0x41));
  EXPECT_EQ(a->GetConnectionsCount(), 1);
  EXPECT_FALSE(a->CloseAll());
  EXPECT_THAT(a->Connections(), IsEmpty());
}

TEST(I2CAdapterTest, TheAdapterOnlyAnswersFixedValues) {
  // Built with the default system driver. The calls below open no device, so the test runs without
  // I2C hardware.
  auto a = NewI2CAdapter(0);
  EXPECT_EQ(a->BusQuantity("any"), std::make_pair(int64_t(1), platform::Error()));
  auto [addrs, count, ferr] = a->FindDevices(3, "any");
  EXPECT_THAT(addrs, ElementsAre(0x40));
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(ferr);
  auto [ok, cerr] = a->CheckConnection();
  EXPECT_FALSE(ok);
  EXPECT_EQ(code(cerr), 211005);
  EXPECT_EQ(cerr.Message(), "It is necessary to expand the adapter to a specific model");
  // The device argument is null: the answer depends on the address having no connection.
  EXPECT_TRUE(a->ValidateLinkRequest(nullptr, 0x40));
  a->SetModel("ch341");
  EXPECT_EQ(a->Model(), "ch341");
}

// Two links to one address at once: exactly one opens it.
TEST(I2CAdapterTest, ConcurrentLinksToOneAddressOpenItOnce) {
  // The race is repeated with a fresh bus and adapter each round, since a single round could pass
  // by lucky timing.
  for (int round = 0; round < 20; ++round) {
    FakeBus bus;
    auto a = NewI2CAdapter(0, fakes(&bus));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (!a->LinkToController(nullptr, 0x40).second) ok++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    // One log entry means the three losing threads were turned away before any driver was opened,
    // rather than opening the device and dropping it afterwards.
    EXPECT_EQ(bus.Log().size(), 1u);
  }
}

// A register read keeps the bus for itself: no write of another connection
// lands between its pointer write and its read.
TEST(I2CAdapterTest, RegisterReadIsOneExchange) {
  FakeBus bus;
  auto a = NewI2CAdapter(0, fakes(&bus));
  auto [reader, e1] = a->Open(0x40);
  auto [writer, e2] = a->Open(0x41);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  constexpr int kRounds = 500;
  std::thread w([&] {
    const uint8_t frame[] = {6, 0, 0, 0, 0};
    // These frames come from address 65, so one that slipped into a register read would show up as
    // "write 65 [6 0 0 0 0]" right before the read.
    for (int i = 0; i < kRounds; ++i) writer->WriteBytes(frame);
  });
  const uint8_t pointer[] = {0};
  for (int i = 0; i < kRounds; ++i) {
    auto [b, err] = reader->WriteReadByte(pointer);
    ASSERT_FALSE(err);
    EXPECT_EQ(b, 0x40);
  }
  w.join();
  auto log = bus.Log();
  int reads = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    // Only the register reads matter here; each one must directly follow its own pointer write.
    // Frames may fall between two exchanges but not inside one.
    if (log[i] != "read 64 1") continue;
    ++reads;
    // Stops the test before i - 1 wraps around, as size_t is unsigned.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(log[i - 1], "write 64 [0]") << "at " << i;
  }
  // Without this count the loop above would also pass on a log that contained no reads at all.
  EXPECT_EQ(reads, kRounds);
}

TEST(I2CAdapterTest, RegisterReadErrors) {
  FakeBus bus;
  auto a = NewI2CAdapter(0, fakes(&bus));
  auto [conn, err] = a->Open(0x40);
  ASSERT_FALSE(err);
  const uint8_t pointer[] = {0};
  // The pointer write alone would be valid; the empty read buffer is what makes the exchange fail.
  auto [n, empty] = conn->WriteReadBytes(pointer, {});
  EXPECT_EQ(code(empty), 211010);
  bus.readErr = platform::Error::New("read failed");
  EXPECT_EQ(code(conn->WriteReadByte(pointer).second), 211008);
  // readErr is still set, so this also shows that the write's error wins. It comes back unchanged,
  // as from WriteBytes, and not wrapped in 211007.
  bus.writeErr = platform::Error::New("write failed");
  EXPECT_EQ(conn->WriteReadByte(pointer).second, bus.writeErr);
  EXPECT_EQ(a->State().first, ConnectorState::Await);
}

// ---- the bus lookup ----

TEST(GetBusTest, MatchesTheModelOnTheLineOfTheBusNumber) {
  // Sample listing lines with tab-separated columns: bus, type, adapter name, description. The
  // match needs the model name after the bus number on the same line.
  const std::string ch341 = "i2c-3\ti2c       \ti2c-ch341-usb at bus 001 device 004\tI2C adapter\n";
  const std::string cp2112 = "i2c-5\ti2c       \tCP2112 SMBus Bridge on hidraw0\tI2C adapter\n";
  const std::string other = "i2c-0\tsmbus     \tSMBus I801 adapter at efa0\tSMBus adapter\n";
  struct Case {
    std::string listing, model;
    int64_t bus;
    std::string err;
  };
  // Two kinds of failure give different buses: no matching line gives 2 with BusNotFound, while a
  // matching line whose number does not parse gives 0 with the conversion error. In the first case
  // the SMBus line is passed over and i2c-3 gives 3.
  const Case cases[] = {
      {other + ch341, "ch341", 3, ""},
      {other + cp2112 + ch341, "cp2112", 5, ""},
      {"i2c-4\ti2c\tCH341 USB\n" + ch341, "ch341", 4, ""},  // first line, any case
      {other, "ch341", 2, BusNotFound.Message()},
      {"", "ch341", 2, BusNotFound.Message()},
      {"i2c-1\tother\n\tch341\n", "ch341", 2, BusNotFound.Message()},  // name on another line
      {"ch341 on i2c-6\n", "ch341", 2, BusNotFound.Message()},         // name before the number
      {"i2c-x ch341\n", "ch341", 0, "DeviceWriter linux getBus Atoi:strconv.Atoi: parsing \"\": invalid syntax"},
      {"i2c-99999999999999999999 ch341\n", "ch341", 0,
       "DeviceWriter linux getBus Atoi:strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto [bus, err] = BusFromList(c.listing, c.model);
    EXPECT_EQ(bus, c.bus) << c.listing;
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.listing;
  }
  // Compares the error itself with Is, so callers can recognise a missing bus without matching its
  // text.
  EXPECT_TRUE(BusFromList(other, "ch341").second.Is(BusNotFound));
}

// ---- the adapter list from the i2c-dev class in sysfs ----

// A class directory laid out in a temporary folder the way the kernel lays it out.
class AdapterListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    // Clearing it first removes leftovers of an earlier run that had the same id.
    root_ = std::filesystem::temp_directory_path() / ("i2c-class-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Creates the missing parent directories. The stream is a temporary destroyed at the end of the
  // statement, so the text is on file before list() reads it.
  void write(const std::string& rel, const std::string& text) {
    const auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string list() { return AdapterList(root_.string()); }
  std::filesystem::path root_;
};

TEST_F(AdapterListTest, NamesEveryBusInNumberOrderWhereverItsNameIs) {
  write("i2c-11/name", "i2c-ch341-usb at bus 001 device 004\n");
  write("i2c-2/name", "SMBus I801 adapter at efa0\n");
  // An older layout: the name only on the device, or on an i2c-* child of it.
  write("i2c-7/device/name", "CP2112 SMBus Bridge on hidraw0\n");
  // A child of the device directory counts only if it is named i2c-*, so the name under power must
  // not be picked for bus 9.
  write("i2c-9/device/power/name", "not this one\n");
  write("i2c-9/device/i2c-9/name", "child adapter\n");
  // Skipped: no name anywhere, not an "i2c-<N>" entry.
  std::filesystem::create_directories(root_ / "i2c-4");
  write("foo-1/name", "ch341 impostor\n");
  write("i2c-x/name", "ch341 without a number\n");
  // Only the first line counts, cut at 119 bytes as the tool cuts it.
  write("i2c-3/name", std::string(130, 'a') + "\nsecond line\n");

  // The order is numeric: sorted as text, i2c-11 would come before i2c-2.
  EXPECT_EQ(list(), "i2c-2\tSMBus I801 adapter at efa0\n"
                    "i2c-3\t" + std::string(119, 'a') + "\n"
                    "i2c-7\tCP2112 SMBus Bridge on hidraw0\n"
                    "i2c-9\tchild adapter\n"
                    "i2c-11\ti2c-ch341-usb at bus 001 device 004\n");
  // Runs the lookup on the generated list, proving the two formats fit. The entries foo-1 and
  // i2c-x also mention ch341, but were left out of the list, so 11 is the first match.
  EXPECT_EQ(BusFromList(list(), "ch341"), std::make_pair(int64_t(11), platform::Error()));
  EXPECT_EQ(BusFromList(list(), "cp2112"), std::make_pair(int64_t(7), platform::Error()));
}

TEST_F(AdapterListTest, AMissingClassListsNothing) {
  EXPECT_EQ(list(), "");
  // A class directory that does not exist reads like an empty one: an empty list and no exception.
  EXPECT_EQ(AdapterList((root_ / "absent").string()), "");
  EXPECT_TRUE(BusFromList(AdapterList((root_ / "absent").string()), "ch341").second.Is(BusNotFound));
}

// ---- the system driver without a device ----

TEST(SystemI2CDriverTest, RefusesWithoutAnOpenFile) {
  // Constructing the driver opens no file, so each call below meets the state before any Open.
  SystemI2CDriver d("");
  uint8_t buf[1];
  EXPECT_EQ(d.Read(buf).second.Message(), "Connection not open");
  EXPECT_EQ(d.Write(buf).second.Message(), "Connection not open");
  EXPECT_EQ(d.Close().Message(), "The connection is already closed");
}

TEST(SystemI2CDriverTest, AMissingBusDeviceNamesThePath) {
  SystemI2CDriver d("");
  // Relies on the host having no bus numbered 250 or 251. A failed open still returns the
  // requested bus number, and the message carries the path built from it.
  auto [bus, err] = d.Open(250, 0x40);
  EXPECT_EQ(bus, 250);
  EXPECT_EQ(err.Message(), "linux DeviceWriter::open OpenFile:open /dev/i2c-250: no such file or directory");
  // Nothing is held: the next open may try again.
  EXPECT_EQ(d.Open(251, 0x40).second.Message(),
            "linux DeviceWriter::open OpenFile:open /dev/i2c-251: no such file or directory");
}

}  // namespace
}  // namespace qx_sdk::components::connector::i2c_adapter
