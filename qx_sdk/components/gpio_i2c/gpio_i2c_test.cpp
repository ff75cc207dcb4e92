/*
 * Checks the expander and its PCF8574T backend against a fake I2C controller that records the
 * bytes written and can refuse transfers. Most cases follow the port byte: it starts at 0xFF, a
 * pin operation changes one bit, and the whole byte is compared with what the fake received. Other
 * cases pin down the order of readiness and argument checks, and the freedom to link and extend in
 * either order. The last one goes through the registry and link dispatcher, using a fake adapter
 * and a fake GPIO device defined here.
 */
#include "qx_sdk/components/gpio_i2c/gpio_i2c.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "qx_sdk/components/gpio_i2c/fake_i2c_controller.h"
#include "qx_sdk/core/link/link.h"
#include "qx_sdk/core/registry/registry.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::gpio_i2c {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using ::testing::ElementsAre;

// MustParse splits an error into code and text; these two helpers let a test check each half
// separately.
std::string Text(const platform::Error& err) { return qe::MustParse(err).second; }
qe::ErrorCode Code(const platform::Error& err) { return qe::MustParse(err).first; }

// A plain expander with no backend, so pin operations fail until ExtendToModel installs one.
// NewPCF8574T, by contrast, comes with a backend.
std::shared_ptr<I2CGPIOAdapter> NewExpander(base::Descriptor d = 0) {
  return std::make_shared<I2CGPIOAdapter>(std::make_shared<base::Connector>(base::BasicComponent::New(d)));
}

class PCF8574TTest : public ::testing::Test {
 protected:
  // Only the controller is missing after NewPCF8574T, so this one call makes the expander ready
  // for pin operations.
  void SetUp() override { ASSERT_TRUE(expander->SetController(chip).ok()); }

  // The framework builds a new fixture for each test, so the recorded bytes start empty and the
  // port byte starts at 0xFF.
  std::shared_ptr<FakeI2CController> chip = std::make_shared<FakeI2CController>();
  std::shared_ptr<PCF8574T> expander = NewPCF8574T(0);
};

// Traces the byte: clearing bit 3 of 0xFF gives 0xF7, setting it gives 0xFF, clearing bit 0 gives
// 0xFE. Making pin 3 an input leaves its bit at 1, yet 0xFE is sent again. Clearing bit 7 then
// gives 0x7E.
TEST_F(PCF8574TTest, EveryChangeSendsTheWholePortByte) {
  ASSERT_TRUE(expander->Init(3, "out").ok());
  ASSERT_TRUE(expander->WritePin(3, 1).ok());
  ASSERT_TRUE(expander->WritePin(0, 0).ok());
  ASSERT_TRUE(expander->Init(3, "in").ok());
  ASSERT_TRUE(expander->Init(7, "out").ok());
  EXPECT_THAT(chip->Written(), ElementsAre(0xF7, 0xFF, 0xFE, 0xFE, 0x7E));
  // The port byte and direction mask are not part of the backend interface, so the test casts to
  // the concrete class.
  auto backend = std::dynamic_pointer_cast<pcf8574tBackend>(expander->Backend());
  EXPECT_EQ(backend->State(), 0x7E);
  // Pins 0 and 7 became outputs, the write made pin 0 one as well.
  EXPECT_EQ(backend->DirectionMask(), 0x7E);
}

TEST_F(PCF8574TTest, ReadGivesThePinsLevelAsTheChipSeesIt) {
  // Something outside pulls pin 5 low; pins whose latch bit is 0 read 0.
  chip->port = [](uint8_t latch) { return static_cast<uint8_t>(latch & ~(1u << 5)); };
  ASSERT_TRUE(expander->Init(4, "in").ok());
  ASSERT_TRUE(expander->Init(5, "in").ok());
  // With the latch at 0xFF the fake port returns 0xDF: bit 4 is 1 and bit 5 is 0, although both
  // pins are released high.
  EXPECT_EQ(expander->ReadPin(4).first, 1);
  EXPECT_EQ(expander->ReadPin(5).first, 0);
  // Clearing bit 2 sends 0xFB. The fake port then returns 0xDB, whose bit 2 is 0.
  ASSERT_TRUE(expander->WritePin(2, 0).ok());
  auto [v, err] = expander->ReadPin(2);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(v, 0);
  // Reading an input whose bit is already released sends nothing.
  EXPECT_THAT(chip->Written(), ElementsAre(0xFF, 0xFF, 0xFB));
}

TEST_F(PCF8574TTest, InvalidArgumentsSendNothing) {
  // The call is stored as a function so that it runs inside the loop, under the trace naming its
  // case.
  struct Case {
    std::function<platform::Error()> call;
    qe::ErrorCode code;
    std::string text;
  };
  auto& e = *expander;
  const std::vector<Case> cases = {
      {[&] { return e.WritePin(8, 1); }, ErrCodeInvalidPin, "pcf8574t: pin 8 is out of range [0..7]"},
      {[&] { return e.WritePin(-1, 1); }, ErrCodeInvalidPin, "pcf8574t: pin -1 is out of range [0..7]"},
      {[&] { return e.ReadPin(64).second; }, ErrCodeInvalidPin, "pcf8574t: pin 64 is out of range [0..7]"},
      {[&] { return e.Init(9, "in"); }, ErrCodeInvalidPin, "pcf8574t: pin 9 is out of range [0..7]"},
      {[&] { return e.WritePin(1, 2); }, ErrCodeInvalidPinValue, "pcf8574t: invalid value 2 (expected 0 or 1)"},
      {[&] { return e.WritePin(1, -1); }, ErrCodeInvalidPinValue, "pcf8574t: invalid value -1 (expected 0 or 1)"},
      {[&] { return e.Init(1, "IN"); }, ErrCodeInvalidDirection,
       "pcf8574t: invalid direction \"IN\" (expected \"in\" or \"out\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto err = c.call();
    EXPECT_EQ(Code(err), c.code);
    EXPECT_EQ(Text(err), c.text);
  }
  // Refusal has to come before any transfer, for reads as well as writes, so both records of the
  // fake stay untouched.
  EXPECT_TRUE(chip->Written().empty());
  EXPECT_EQ(chip->reads, 0);
}

TEST_F(PCF8574TTest, TransferFailuresKeepTheChangedStateForTheNextWrite) {
  // The refused byte is not recorded by the fake, but the backend keeps bit 3 cleared.
  chip->failWrite = true;
  auto err = expander->Init(3, "out");
  EXPECT_EQ(Code(err), ErrCodeWritePinFailed);
  EXPECT_EQ(Text(err), "pcf8574t: failed to write port state 0xF7: write refused");
  chip->failWrite = false;
  // Bit 0 is already 1, so this write changes nothing itself. The 0xF7 it sends carries the bit 3
  // change left by the failed Init.
  ASSERT_TRUE(expander->WritePin(0, 1).ok());
  EXPECT_THAT(chip->Written(), ElementsAre(0xF7));

  chip->failRead = true;
  auto [v, rerr] = expander->ReadPin(3);
  EXPECT_EQ(Code(rerr), ErrCodeReadPinFailed);
  EXPECT_EQ(Text(rerr), "pcf8574t: failed to read port byte: read refused");
}

// Pin 99, direction "x" and value 7 are all invalid, yet the readiness error must win. The backend
// is checked before the controller, which is why the bare expander, lacking both, reports the
// backend.
TEST(PCF8574T, ReadinessIsCheckedBeforeThePin) {
  auto bare = NewExpander();
  auto err = bare->WritePin(99, 1);
  EXPECT_EQ(Code(err), ErrCodeI2CGPIOBackendNotSet);
  EXPECT_EQ(Text(err), "I2C GPIO backend is not set");
  // A null device is enough here because the call is refused for readiness; the link error adds a
  // hint to the text used by pin operations.
  auto [c1, lerr1] = bare->LinkToController(nullptr);
  EXPECT_EQ(Text(lerr1), "I2C GPIO backend is not set: extend adapter to a model (pcf8574t, mcp23017, etc.)");

  // This expander has its backend from the start, so the missing controller is what remains to be
  // reported.
  auto model = NewPCF8574T(1);
  for (const auto& e : {model->Init(99, "x"), model->WritePin(99, 7), model->ReadPin(99).second}) {
    EXPECT_EQ(Code(e), ErrCodeI2CGPIOControllerNotSet);
    EXPECT_EQ(Text(e), "I2C controller is not set");
  }
  auto [c2, lerr2] = model->LinkToController(nullptr);
  EXPECT_EQ(Code(lerr2), ErrCodeI2CGPIOControllerNotSet);
  EXPECT_EQ(Text(lerr2), "I2C controller is not set: link I2CGPIOAdapter to I2CAdapter");

  // The backend on its own.
  pcf8574tBackend backend;
  // Used without the expander, the backend makes its own controller check, with code 214101
  // instead of 214002, and again before looking at the pin.
  EXPECT_EQ(Text(backend.WritePin(99, 1)), "pcf8574t: I2C controller is not set");
  EXPECT_EQ(Code(backend.ReadPin(0).second), ErrCodeI2CControllerNotSet);
}

TEST(PCF8574T, LinkAndExtendInEitherOrder) {
  auto chip = std::make_shared<FakeI2CController>();
  // Linked first, extended later.
  auto expander = NewExpander(2);
  expander->SetAddr(0x27);
  // No backend exists yet, so the controller is only stored; ExtendToModel must hand it to the new
  // backend for the later Init to reach the chip.
  ASSERT_TRUE(expander->SetController(chip).ok());
  auto [same, err] = ExtendToModel(expander, "pcf8574t");
  ASSERT_TRUE(err.ok());
  // The stepwise build returns the same expander object, not a PCF8574T wrapper, so pointers
  // already held elsewhere stay valid.
  EXPECT_EQ(same, expander);
  EXPECT_TRUE(expander->IsExtended());
  EXPECT_EQ(expander->Addr(), 0x27);
  EXPECT_EQ(expander->Freq(), 0);
  ASSERT_TRUE(expander->Init(1, "out").ok());
  EXPECT_THAT(chip->Written(), ElementsAre(0xFD));
  // Extending again starts from a fresh port byte.
  ASSERT_TRUE(ExtendToModel(expander, "pcf8574t").second.ok());
  // Clearing bit 2 of a fresh 0xFF gives 0xFB. Had the old port byte 0xFD been kept, the result
  // would be 0xF9.
  ASSERT_TRUE(expander->Init(2, "out").ok());
  EXPECT_THAT(chip->Written(), ElementsAre(0xFD, 0xFB));

  // Model names are matched with case, so the upper-case spelling is unknown and yields no
  // expander.
  auto [none, merr] = ExtendToModel(NewExpander(3), "PCF8574T");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(Code(merr), ErrCodeGPIOI2CModelDoesNotExist);
  EXPECT_EQ(Text(merr), "I2C GPIO expander model PCF8574T does not exist");
}

// Eight threads each toggle their own bit of the shared byte. This holds only if changing the byte
// and sending it form one step under the backend's lock.
TEST(PCF8574T, ConcurrentPinChangesNeverLoseEachOther) {
  auto chip = std::make_shared<FakeI2CController>();
  auto expander = NewPCF8574T(0);
  ASSERT_TRUE(expander->SetController(chip).ok());
  std::vector<std::thread> threads;
  for (int pin = 0; pin < 8; ++pin) {
    // The pin is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, pin] {
      for (int i = 0; i < 200; ++i) EXPECT_TRUE(expander->WritePin(pin, i % 2).ok());
    });
  }
  for (auto& t : threads) t.join();
  // Every pin ended on 1: a lost update would leave a bit at 0.
  auto written = chip->Written();
  // Each write must cause exactly one transfer, even when the bit keeps its value: 8 pins times
  // 200 writes is 1600. The last round has i = 199, so each pin finishes at 1.
  ASSERT_EQ(written.size(), 8u * 200u);
  EXPECT_EQ(written.back(), 0xFF);
}

// A GPIO-linkable device and an I2C carrier, as the link dispatcher sees them.
class FakeGPIODevice : public base::Level<base::Sensor>, public GPIOLinkableDevice {
 public:
  explicit FakeGPIODevice(base::Descriptor d) : Level(std::make_shared<base::Sensor>(base::BasicComponent::New(d))) {}
  // Keeps the controller it is given so the test can compare it with the expander and drive pins
  // through it.
  platform::Error SetController(std::shared_ptr<GPIOController> c) override {
    controller = std::move(c);
    return {};
  }
  std::shared_ptr<GPIOController> controller;
};

class FakeI2CAdapter : public base::Level<base::Connector>, public core::link::protocol::I2C {
 public:
  explicit FakeI2CAdapter(base::Descriptor d) : Level(std::make_shared<base::Connector>(base::BasicComponent::New(d))) {}
  // Hands out the same fake chip whatever the address, and records the address so the test can see
  // what the dispatcher passed on.
  std::pair<std::shared_ptr<I2CController>, platform::Error> LinkToController(
      const std::shared_ptr<core::link::linkable::I2CLinkableDevice>&, uint8_t addr) override {
    addrs.insert(addr);
    return {chip, {}};
  }
  std::shared_ptr<FakeI2CController> chip = std::make_shared<FakeI2CController>();
  std::set<uint8_t> addrs;
};

TEST(PCF8574TLink, DeviceLinksOnceTheLinkedExpanderIsExtended) {
  // The registry is shared by the process, so it is emptied first; the fixed descriptors 0, 1 and
  // 2 rely on that.
  ASSERT_TRUE(core::registry::DestroyRegistry(true).ok());
  auto reg = core::registry::Registry();
  auto put = [&](base::Descriptor d, std::shared_ptr<base::IComponent> c) { EXPECT_TRUE(reg->Set(d, std::move(c)).ok()); };
  // Reserves the three descriptors before components are stored under them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reg->GetFreeDescriptor().second.ok());
  auto i2c = std::make_shared<FakeI2CAdapter>(0);
  auto expander = NewExpander(1);
  auto device = std::make_shared<FakeGPIODevice>(2);
  put(0, i2c);
  put(1, expander);
  put(2, device);

  auto& linker = core::link::Linker();
  ASSERT_TRUE(linker.LinkGPIOI2CAdapterToController(1, 0, 0x27).ok());
  EXPECT_THAT(i2c->addrs, ElementsAre(0x27));
  // The I2C link alone is not enough without a backend. The dispatcher replaces the code with its
  // own but keeps the expander's text after its prefix.
  auto err = linker.LinkGPIODeviceToController(2, 1);
  EXPECT_EQ(Code(err), qe::ErrCodeErrorLinkingSensorToAdapter);
  EXPECT_EQ(Text(err), "failed to link device to GPIO adapter: I2C GPIO backend is not set: extend adapter to a "
                       "model (pcf8574t, mcp23017, etc.)");

  ASSERT_TRUE(ExtendToModel(expander, "pcf8574t").second.ok());
  // The same link now succeeds without linking the expander to the bus again, since extending
  // reused the stored controller.
  ASSERT_TRUE(linker.LinkGPIODeviceToController(2, 1).ok());
  ASSERT_EQ(device->controller, std::dynamic_pointer_cast<GPIOController>(expander));
  // Clearing bit 6 of 0xFF gives 0xBF, which shows that the device's controller reaches the chip
  // through the expander.
  ASSERT_TRUE(device->controller->Init(6, "out").ok());
  EXPECT_THAT(i2c->chip->Written(), ElementsAre(0xBF));
  (void)core::registry::DestroyRegistry(true);
}

}  // namespace
}  // namespace qx_sdk::components::gpio_i2c
