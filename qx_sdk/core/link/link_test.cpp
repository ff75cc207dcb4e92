/*
 * Runs the seven link operations against fake carriers and devices and checks error codes, exact
 * error texts, what reaches the device and what is recorded. The table built by Ops() describes
 * each operation once, and the first two tests run through it; the later ones cover conflicts,
 * removal, partial LED links and threads. Components go through the real registry, so tests rely
 * on descriptors starting at 0 after SetUp and rising in the order of the Store calls. The
 * dispatcher is shared by the whole process and keeps its relations between tests, so checks that
 * nothing was recorded compare snapshots taken before and after instead of expecting an empty map.
 */
#include "qx_sdk/core/link/link.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "platform/gofmt.h"
#include "qx_sdk/core/link/controller/controller.h"
#include "qx_sdk/core/link/linkable/linkable.h"
#include "qx_sdk/core/link/protocol/protocol.h"
#include "qx_sdk/core/registry/registry.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::core::link {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using components::base::BasicComponent;
using components::base::Connector;
using components::base::IComponent;
using components::base::Level;

// Knobs every fake carrier and device has.
struct Knobs {
  bool refuse = false;   // the carrier refuses a controller
  bool failSet = false;  // the device refuses the controller it is given
};

// Common base of the fakes: a component on its own Connector, plus the knobs. It plays no linkable
// or protocol role itself; each derived class adds the one under test, and the role checks in the
// links depend on that.
class Fake : public Level<Connector>, public Knobs {
 public:
  // Inside a component class, Descriptor names the method; the type is base::Descriptor.
  explicit Fake(components::base::Descriptor d) : Level(std::make_shared<Connector>(BasicComponent::New(d))) {}
};

// The code 211004 is expected to disappear on the way out: the tests look for the link's own code,
// such as 130001, with only the text "refused" carried inside its message.
platform::Error Refusal() { return qe::New(211004, "refused"); }

// Keeps the address it was opened for, so a test can see which address the link asked for. The
// transfers do nothing and report the full buffer size as done.
class FakeConnection : public controller::I2CController {
 public:
  explicit FakeConnection(uint8_t addr) : addr(addr) {}
  platform::Error Close() override { return {}; }
  std::pair<uint8_t, platform::Error> ReadByte() override { return {addr, {}}; }
  std::pair<int64_t, platform::Error> ReadBytes(std::span<uint8_t> b) override { return {int64_t(b.size()), {}}; }
  platform::Error WriteByte(uint8_t) override { return {}; }
  std::pair<int64_t, platform::Error> WriteBytes(std::span<const uint8_t> b) override { return {int64_t(b.size()), {}}; }
  uint8_t addr;
};

// An I2C adapter: one connection per address.
class FakeI2CAdapter : public Fake, public protocol::I2C {
 public:
  using Fake::Fake;
  // The refusal comes before the insert, so a refused call reserves nothing and the same address
  // can still be linked afterwards.
  std::pair<std::shared_ptr<controller::I2CController>, platform::Error> LinkToController(
      const std::shared_ptr<linkable::I2CLinkableDevice>&, uint8_t addr) override {
    std::lock_guard lock(mu);
    if (refuse) return {nullptr, Refusal()};
    // insert reports false in second when the address is already in the set, so a single call both
    // tests and reserves it. Nothing in this fake takes an address out again.
    if (!open.insert(addr).second) {
      return {nullptr, qe::New(211004, platform::GoSprintf("connection to address %d already exists", addr))};
    }
    return {std::make_shared<FakeConnection>(addr), {}};
  }
  std::mutex mu;
  std::set<uint8_t> open;
};

// Stands for each device that is linked by address: PWM modulator, voltage sensor and GPIO
// expander.
class FakeI2CDevice : public Fake, public linkable::I2CLinkableDevice {
 public:
  using Fake::Fake;
  // Differs from every address the tests link with (0x20, 0x40, 0x41), so a link that used the
  // device's own address would show up.
  uint8_t Addr() override { return 0x7f; }
  int64_t Freq() override { return 0; }
  void SetAddr(uint8_t) override {}
  // The controller is kept even when failSet makes the call fail. Whether that failure ends the
  // link depends on the operation, see step6 in Op.
  platform::Error SetController(std::shared_ptr<controller::I2CController> c) override {
    controller = std::move(c);
    return failSet ? platform::Error::New("controller refused") : platform::Error();
  }
  std::shared_ptr<controller::I2CController> controller;
};

// Carries only its port number in any meaningful way; FakePWMDevice reads it back through Port()
// to note which channels it was given.
class FakePort : public controller::PWModController {
 public:
  explicit FakePort(int64_t port) : port(port) {}
  int64_t Freq() override { return 64; }
  int64_t Port() override { return port; }
  platform::Error Reset() override { return {}; }
  int64_t Resolution() override { return 4096; }
  platform::Error SetDutyCycle(int64_t) override { return {}; }
  platform::Error SetFraction(float) override { return {}; }
  void SetMaxPulse(float) override {}
  void SetMinPulse(float) override {}
  int64_t port;
};

// A PWM modulator: each port can be taken once.
class FakePWM : public Fake, public protocol::PWMod {
 public:
  using Fake::Fake;
  std::pair<std::shared_ptr<controller::PWModController>, platform::Error> LinkToController(
      const std::shared_ptr<linkable::PWModLinkableDevice>&, int64_t port) override {
    // ConcurrentLinks calls this from eight threads at once, and std::set does not allow unguarded
    // concurrent inserts.
    std::lock_guard lock(mu);
    if (refuse) return {nullptr, Refusal()};
    // Testing and taking the port is one step under the lock, so two links racing for the same
    // port cannot both get it.
    if (!taken.insert(port).second) return {nullptr, qe::New(212005, platform::GoSprintf("port %d is busy", port))};
    return {std::make_shared<FakePort>(port), {}};
  }
  std::mutex mu;
  std::set<int64_t> taken;
};

// The failSet knob has no effect here: this role's SetController returns nothing, so the device
// has no way to refuse.
class FakePWMDevice : public Fake, public linkable::PWModLinkableDevice {
 public:
  using Fake::Fake;
  // Appends instead of replacing, so the three calls of an LED link show up in order, for example
  // 7, 8, 9. The controller must not be null, as Port() is called on it at once.
  void SetController(std::shared_ptr<controller::PWModController> c) override { ports.push_back(c->Port()); }
  std::vector<int64_t> ports;
};

// A GPIO adapter is its own controller.
class FakeGPIOAdapter : public Fake, public protocol::GPIO, public controller::GPIOController {
 public:
  using Fake::Fake;
  // Reserves nothing and takes no lock, so several devices can be linked to one adapter.
  std::pair<std::shared_ptr<controller::GPIOController>, platform::Error> LinkToController(
      const std::shared_ptr<linkable::GPIOLinkableDevice>&) override {
    if (refuse) return {nullptr, Refusal()};
    // shared_from_this needs the adapter to be held by a shared_ptr already, which Make ensures.
    // The cast crosses from the component base to the controller base, and the result shares
    // ownership with the adapter.
    return {std::dynamic_pointer_cast<controller::GPIOController>(shared_from_this()), {}};
  }
  platform::Error Init(int64_t, std::string_view) override { return {}; }
  std::pair<int64_t, platform::Error> ReadPin(int64_t) override { return {0, {}}; }
  platform::Error WritePin(int64_t, int64_t) override { return {}; }
};

// Keeps its controller even when it reports a refusal, like FakeI2CDevice.
class FakeGPIODevice : public Fake, public linkable::GPIOLinkableDevice {
 public:
  using Fake::Fake;
  platform::Error SetController(std::shared_ptr<controller::GPIOController> c) override {
    controller = std::move(c);
    return failSet ? platform::Error::New("controller refused") : platform::Error();
  }
  std::shared_ptr<controller::GPIOController> controller;
};

using Maker = std::function<std::shared_ptr<Fake>(Descriptor)>;
// Returns a factory, not an object, because the descriptor is known only once Store has obtained
// it. Each call builds a new component, so the rows of the shared table can be used by several
// tests.
template <class T>
Maker Make() {
  return [](Descriptor d) { return std::make_shared<T>(d); };
}

// Format and code of one expected failure; Want or WantNumber fills in the one placeholder.
struct Expect {
  qe::ErrorCode code;
  const char* format;  // the text as written, "%v" the inner text, "%d" a number
};

// One link operation with its expected outcomes. The steps follow the order of the checks: device
// lookup, carrier lookup, device role, carrier role, refusal by the carrier, refusal by the
// device. Ports and addresses are fixed inside the link function, and recorded must agree with
// them.
struct Op {
  const char* name;
  Maker device, carrier;
  std::function<platform::Error(Descriptor device, Descriptor carrier)> link;
  Expect step1, step2, step3, step4, step5;
  std::optional<Expect> step6;  // absent: the device's refusal does not fail the link
  relation recorded;
};

// The number is the descriptor of the component that lacks the role. These two texts are shared by
// the operations that don't word the role errors themselves.
const Expect kNoBind{130002, "the specified %d component has no bind functionality"};
const Expect kNoProtocol{130003, "the specified component %d does not support the bind protocol"};

// Texts are compared character by character, so differences between rows count, such as the two
// spaces in the second text of the voltage sensor. The seven recorded relations all differ, which
// matters because each operation links the same descriptor pair, 1 and 0: a relation left over
// from the previous row cannot pass for the new one.
const std::vector<Op>& Ops() {
  static const std::vector<Op> ops = {
      {"pwm", Make<FakeI2CDevice>(), Make<FakeI2CAdapter>(),
       [](Descriptor d, Descriptor c) { return Linker().LinkPWMToController(d, c, 0x40); },
       {130001, "error binding PWM to adapter: %v"}, {130001, "error binding PWM to adapter: %v"}, kNoBind,
       kNoProtocol, {130001, "error in binding PWM to adapter: %v"}, std::nullopt, relation{{}, 0x40}},
      {"servo", Make<FakePWMDevice>(), Make<FakePWM>(),
       [](Descriptor d, Descriptor c) { return Linker().LinkServodriveToController(d, c, 3); },
       {130004, "error linking servo to PWM: %v"}, {130004, "error linking servo to PWM: %v"}, kNoBind, kNoProtocol,
       {130004, "error linking servo to PWM: %v"}, std::nullopt, relation{{3}, 0}},
      {"servo rotate", Make<FakePWMDevice>(), Make<FakePWM>(),
       [](Descriptor d, Descriptor c) { return Linker().LinkServodriveRotateToController(d, c, 5); },
       {130004, "error linking servo rotate to PWM: %v"}, {130004, "error linking servo rotate to PWM: %v"}, kNoBind,
       kNoProtocol, {130004, "error linking servo to PWM: %v"}, std::nullopt, relation{{5}, 0}},
      {"led", Make<FakePWMDevice>(), Make<FakePWM>(),
       [](Descriptor d, Descriptor c) { return Linker().LinkLedToController(d, c, 7, 8, 9); },
       {130004, "error linking servo to PWM: %v"}, {130004, "error linking servo to PWM: %v"}, kNoBind, kNoProtocol,
       {130005, "error linking led to PWM on port 7: %v"}, std::nullopt, relation{{7, 8, 9}, 0}},
      {"voltage sensor", Make<FakeI2CDevice>(), Make<FakeI2CAdapter>(),
       [](Descriptor d, Descriptor c) { return Linker().LinkVoltageSensorToController(d, c, 0x41); },
       {130006, "error linking sensor to PWM: %v"}, {130006, "error linking sensor to I2C:  %v"}, kNoBind, kNoProtocol,
       {130006, "error linking sensor to I2C: %v"}, std::nullopt, relation{{}, 0x41}},
      {"gpio device", Make<FakeGPIODevice>(), Make<FakeGPIOAdapter>(),
       [](Descriptor d, Descriptor c) { return Linker().LinkGPIODeviceToController(d, c); },
       {130006, "failed to get GPIO-linkable device from registry: %v"},
       {130006, "failed to get GPIO adapter from registry: %v"},
       {130002, "component %d does not implement GPIOLinkableDevice"},
       {130003, "component %d does not implement protocol.GPIO"},
       {130006, "failed to link device to GPIO adapter: %v"}, Expect{130006, "failed to set GPIO controller: %v"},
       relation{{}, 0}},
      {"gpio i2c adapter", Make<FakeI2CDevice>(), Make<FakeI2CAdapter>(),
       [](Descriptor d, Descriptor c) { return Linker().LinkGPIOI2CAdapterToController(d, c, 0x20); },
       {130007, "failed to get I2C GPIO adapter from registry: %v"},
       {130007, "failed to get I2C adapter from registry: %v"},
       {130002, "component %d does not implement I2CLinkableDevice"},
       {130003, "component %d does not implement protocol.I2C"},
       {130007, "failed to link I2C GPIO adapter to I2C adapter: %v"},
       Expect{130007, "failed to set I2C controller: %v"}, relation{{}, 0x20}},
  };
  return ops;
}

class LinkTest : public ::testing::Test {
 protected:
  // Forced, so that components left by an earlier test don't block the teardown. The next use of
  // the registry creates a fresh one whose first descriptor is 0.
  void SetUp() override { ASSERT_TRUE(registry::DestroyRegistry(true).ok()); }
  void TearDown() override { registry::DestroyRegistry(true); }

  // Stores a component under the next descriptor.
  template <class T = Fake>
  std::shared_ptr<T> Store(const std::function<std::shared_ptr<IComponent>(Descriptor)>& make) {
    // The descriptor has to come first, since the component is built with it and then put in that
    // same row. If the component is not a T, the cast makes the result null.
    auto [d, err] = registry::Registry()->GetFreeDescriptor();
    auto c = make(d);
    EXPECT_TRUE(registry::Registry()->Set(d, c).ok());
    return std::dynamic_pointer_cast<T>(c);
  }
  // A registered component with neither role: looking it up succeeds and only the role checks can
  // reject it.
  static std::shared_ptr<IComponent> Plain(Descriptor d) { return std::make_shared<Connector>(BasicComponent::New(d)); }

  // Looks up the carrier first and then the device, with find so that a missing key gives nullopt.
  // The relation is returned by value because the snapshot it comes from ends with this call.
  static std::optional<relation> Recorded(Descriptor carrier, Descriptor device) {
    auto all = Linker().Snapshot();
    auto c = all.find(carrier);
    if (c == all.end()) return std::nullopt;
    auto r = c->second.find(device);
    if (r == c->second.end()) return std::nullopt;
    return r->second;
  }
};

// Puts the inner error's text into the format: "error linking servo to PWM: %v" with "refused"
// gives "error linking servo to PWM: refused".
std::pair<qe::ErrorCode, std::string> Want(const Expect& e, const std::string& inner) {
  return {e.code, platform::GoSprintf(e.format, inner)};
}
// The same for role errors, with a descriptor as the number: 2 in kNoBind gives "the specified 2
// component has no bind functionality".
std::pair<qe::ErrorCode, std::string> WantNumber(const Expect& e, Descriptor d) {
  return {e.code, platform::GoSprintf(e.format, d)};
}

TEST_F(LinkTest, ErrorsByStep) {
  for (const Op& op : Ops()) {
    SCOPED_TRACE(op.name);
    // Called again for each operation, because the descriptors below count on a registry that
    // starts from 0.
    SetUp();
    // The order of the three Store calls fixes the descriptors: device 0, carrier 1, plain
    // component 2. Descriptor 3 is then the first one not issued.
    auto device = Store(op.device);
    auto carrier = Store(op.carrier);
    Store<IComponent>(Plain);
    const Descriptor dev = device->Descriptor(), car = carrier->Descriptor(), none = 2, beyond = 3;
    // For links expected to fail: it splits the error into code and text for comparison. The
    // success case further down calls op.link directly.
    auto link = [&](Descriptor d, Descriptor c) { return qe::MustParse(op.link(d, c)); };
    // No failure below records anything.
    const Relations before = Linker().Snapshot();

    // Steps 1 and 2: lookups, the device's first.
    EXPECT_EQ(link(beyond, -1), Want(op.step1, "ComponentNotFound"));
    // -1 is below the row count, so it passes the registry's first range check and is caught by
    // the one for negative descriptors. That is why the inner text differs from the one for
    // descriptor 3.
    EXPECT_EQ(link(-1, car), Want(op.step1, "Invalid descriptor of component"));
    EXPECT_EQ(link(dev, beyond), Want(op.step2, "ComponentNotFound"));
    // The plain component has no device role, yet the carrier's lookup error is expected, so both
    // lookups must come before any role check.
    EXPECT_EQ(link(none, -1), Want(op.step2, "Invalid descriptor of component"));
    // Steps 3 and 4: roles, naming the descriptor that failed.
    EXPECT_EQ(link(none, none), WantNumber(op.step3, none));
    // Both roles are wrong here, as device and carrier are swapped. The error must name descriptor
    // 1, given as the device, because the device's role is checked first.
    EXPECT_EQ(link(car, dev), WantNumber(op.step3, car));
    EXPECT_EQ(link(dev, none), WantNumber(op.step4, none));
    // Step 5: the carrier refuses.
    carrier->refuse = true;
    // In the LED row the refusal hits the first channel, hence port 7 in its expected text.
    EXPECT_EQ(link(dev, car), Want(op.step5, "refused"));
    carrier->refuse = false;
    // Step 6: the device refuses its controller.
    device->failSet = true;
    // With step6 set, the carrier has already reserved its part when the device refuses, yet no
    // relation may appear.
    if (op.step6) {
      EXPECT_EQ(link(dev, car), Want(*op.step6, "controller refused"));
      EXPECT_EQ(Linker().Snapshot(), before);
    } else {
      EXPECT_EQ(Linker().Snapshot(), before);
      // This link can succeed only because the refused attempt above left the same port or address
      // free in the fake carrier.
      EXPECT_TRUE(op.link(dev, car).ok());
      EXPECT_EQ(Recorded(car, dev), op.recorded);
    }
  }
}

TEST_F(LinkTest, SuccessRecordsTheRelation) {
  for (const Op& op : Ops()) {
    SCOPED_TRACE(op.name);
    SetUp();
    auto device = Store(op.device);
    auto carrier = Store(op.carrier);
    EXPECT_TRUE(op.link(device->Descriptor(), carrier->Descriptor()).ok());
    EXPECT_EQ(Recorded(carrier->Descriptor(), device->Descriptor()), op.recorded);
  }
  // The controllers reached the devices.
  SetUp();
  auto adapter = Store<FakeGPIOAdapter>(Make<FakeGPIOAdapter>());
  auto sensor = Store<FakeGPIODevice>(Make<FakeGPIODevice>());
  ASSERT_TRUE(Linker().LinkGPIODeviceToController(sensor->Descriptor(), adapter->Descriptor()).ok());
  // A GPIO adapter acts as its own controller, so the device must hold the very object that was
  // stored.
  EXPECT_EQ(sensor->controller, std::dynamic_pointer_cast<controller::GPIOController>(adapter));
  auto i2c = Store<FakeI2CAdapter>(Make<FakeI2CAdapter>());
  auto pwm = Store<FakeI2CDevice>(Make<FakeI2CDevice>());
  // The link's address is used, not the device's own.
  ASSERT_TRUE(Linker().LinkPWMToController(pwm->Descriptor(), i2c->Descriptor(), 0x40).ok());
  // Would be 0x7f if the dispatcher had asked the device for its address.
  EXPECT_EQ(std::dynamic_pointer_cast<FakeConnection>(pwm->controller)->addr, 0x40);
}

TEST_F(LinkTest, TakenPortOrAddressRecordsNothing) {
  auto pwm = Store<FakePWM>(Make<FakePWM>());
  auto first = Store<FakePWMDevice>(Make<FakePWMDevice>());
  auto second = Store<FakePWMDevice>(Make<FakePWMDevice>());
  ASSERT_TRUE(Linker().LinkServodriveToController(first->Descriptor(), pwm->Descriptor(), 0).ok());
  auto before = Linker().Snapshot();
  // The first servo holds port 0, so the carrier turns the second away and its text ends up inside
  // the link's own error.
  EXPECT_EQ(qe::MustParse(Linker().LinkServodriveToController(second->Descriptor(), pwm->Descriptor(), 0)),
            std::make_pair(qe::ErrorCode{130004}, std::string("error linking servo to PWM: port 0 is busy")));
  EXPECT_EQ(Linker().Snapshot(), before);
  // An empty list shows that SetController was not called after the carrier's refusal.
  EXPECT_TRUE(second->ports.empty());

  auto adapter = Store<FakeI2CAdapter>(Make<FakeI2CAdapter>());
  auto a = Store<FakeI2CDevice>(Make<FakeI2CDevice>());
  auto b = Store<FakeI2CDevice>(Make<FakeI2CDevice>());
  ASSERT_TRUE(Linker().LinkVoltageSensorToController(a->Descriptor(), adapter->Descriptor(), 0x41).ok());
  // A different operation meets the same reservation, since the adapter keeps one set of addresses
  // for all its devices. The message prints 0x41 in decimal, as 65.
  EXPECT_EQ(qe::MustParse(Linker().LinkGPIOI2CAdapterToController(b->Descriptor(), adapter->Descriptor(), 0x41)),
            std::make_pair(qe::ErrorCode{130007},
                           std::string("failed to link I2C GPIO adapter to I2C adapter: connection to address 65 already exists")));
}

TEST_F(LinkTest, RemovedDeviceHasNoRole) {
  auto pwm = Store<FakePWM>(Make<FakePWM>());
  auto servo = Store<FakePWMDevice>(Make<FakePWMDevice>());
  // Removal empties the row but keeps it, so the lookup still succeeds and yields a null
  // component. The link therefore fails at the role check with 130002, not at the lookup with
  // 130004.
  ASSERT_TRUE(registry::Registry()->Remove(servo->Descriptor()).ok());
  EXPECT_EQ(qe::MustParse(Linker().LinkServodriveToController(servo->Descriptor(), pwm->Descriptor(), 1)),
            std::make_pair(qe::ErrorCode{130002}, std::string("the specified 1 component has no bind functionality")));
}

TEST_F(LinkTest, LedKeepsPortsReservedBeforeAFailure) {
  auto pwm = Store<FakePWM>(Make<FakePWM>());
  auto blocker = Store<FakePWMDevice>(Make<FakePWMDevice>());
  auto led = Store<FakePWMDevice>(Make<FakePWMDevice>());
  ASSERT_TRUE(Linker().LinkServodriveToController(blocker->Descriptor(), pwm->Descriptor(), 11).ok());
  auto before = Linker().Snapshot();
  // Port 10 is reserved and handed over, port 11 is held by the blocker, and port 12 is never
  // asked for. The error names the port that failed, not the first of the three.
  EXPECT_EQ(qe::MustParse(Linker().LinkLedToController(led->Descriptor(), pwm->Descriptor(), 10, 11, 12)),
            std::make_pair(qe::ErrorCode{130005}, std::string("error linking led to PWM on port 11: port 11 is busy")));
  EXPECT_EQ(led->ports, (std::vector<int64_t>{10}));
  EXPECT_TRUE(pwm->taken.contains(10));
  EXPECT_FALSE(pwm->taken.contains(12));
  EXPECT_EQ(Linker().Snapshot(), before);

  // A second full link hands the LED three more channels and overwrites the record.
  ASSERT_TRUE(Linker().LinkLedToController(led->Descriptor(), pwm->Descriptor(), 0, 1, 2).ok());
  EXPECT_EQ(led->ports, (std::vector<int64_t>{10, 0, 1, 2}));
  // Only the record is replaced: the device list keeps growing, and the fake modulator still
  // counts ports 0, 1 and 2 as taken.
  ASSERT_TRUE(Linker().LinkLedToController(led->Descriptor(), pwm->Descriptor(), 3, 4, 5).ok());
  EXPECT_EQ(Recorded(pwm->Descriptor(), led->Descriptor()), (relation{{3, 4, 5}, 0}));
}

// Links from many threads at once, each to its own ports, while the
// dispatcher records them all.
TEST_F(LinkTest, ConcurrentLinks) {
  constexpr int kThreads = 8, kServos = 16;
  auto pwm = Store<FakePWM>(Make<FakePWM>());
  std::vector<std::shared_ptr<FakePWMDevice>> servos;
  // All 128 servos are stored before any thread starts, so the threads only read this vector.
  for (int i = 0; i < kThreads * kServos; ++i) servos.push_back(Store<FakePWMDevice>(Make<FakePWMDevice>()));
  std::atomic<int> failures{0};
  {
    // The inner scope is needed: each jthread joins when the vector is destroyed, so the checks
    // below run after all links have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value, because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kServos; ++i) {
          // Gives each thread its own block of 16 ports: thread 2 covers 32 to 47, and with i = 3
          // it links servo 35 to port 35. No two links compete for a port, so any failure is a
          // real one.
          int n = t * kServos + i;
          if (Linker().LinkServodriveToController(servos[size_t(n)]->Descriptor(), pwm->Descriptor(), n)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  for (int n = 0; n < kThreads * kServos; ++n) {
    // All records sit under one carrier, so this also shows that concurrent writes to the same
    // inner map lost none and mixed none up.
    EXPECT_EQ(Recorded(pwm->Descriptor(), servos[size_t(n)]->Descriptor()), (relation{{n}, 0}));
  }
}

}  // namespace
}  // namespace qx_sdk::core::link
