/*
 * Exercises the GPIO adapter from a bare object without a backend, through extension to a sysfs or
 * chardev model, to linking a device by descriptor. Chardev cases with a fake kernel record which
 * lines are open and count double closes, so replacing or destroying a backend can be checked for
 * leaked lines. Link tests run through the process-wide registry, which the fixture destroys
 * before and after the test body. Failures are compared by code and by exact text, so rewording a
 * message breaks these tests.
 */
#include "qx_sdk/components/gpio/gpio_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qx_sdk/components/gpio/fake_chardev_kernel.h"
#include "qx_sdk/core/link/link.h"
#include "qx_sdk/core/registry/registry.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::gpio {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using core::link::protocol::GPIO;

// MustParse splits an error into its code (first) and its text (second); here both helpers are
// applied only to results that are expected to be failures.
std::string Text(const platform::Error& err) { return qe::MustParse(err).second; }
qe::ErrorCode Code(const platform::Error& err) { return qe::MustParse(err).first; }

std::shared_ptr<GPIOAdapter> NewAdapter(base::Descriptor d = 0) {
  return std::make_shared<GPIOAdapter>(std::make_shared<base::Connector>(base::BasicComponent::New(d)));
}

// A device driven through GPIO pins (as the distance sensor is).
class FakeGPIODevice : public base::Level<base::Sensor>, public GPIOLinkableDevice {
 public:
  explicit FakeGPIODevice(base::Descriptor d) : Level(std::make_shared<base::Sensor>(base::BasicComponent::New(d))) {}
  // Keeps the controller it was given, so a test can compare it with the adapter; the empty Error
  // returned means success.
  platform::Error SetController(std::shared_ptr<GPIOController> c) override {
    controller = std::move(c);
    return {};
  }
  std::shared_ptr<GPIOController> controller;
};

TEST(GPIOAdapter, WithoutBackendEveryPinOperationFails) {
  auto adapter = NewAdapter();
  EXPECT_EQ(Code(adapter->Init(1, "out")), ErrCodeGPIOBackendNotSet);
  EXPECT_EQ(Text(adapter->Init(1, "out")), "GPIO backend is not set");
  EXPECT_EQ(Text(adapter->WritePin(1, 1)), "GPIO backend is not set");
  EXPECT_EQ(Text(adapter->ReadPin(1).second), "GPIO backend is not set");
  // A null device is enough here, because the missing backend alone decides the result. The code
  // matches the one from pin operations, but the text adds what to do next.
  auto [ctrl, err] = adapter->LinkToController(nullptr);
  EXPECT_EQ(ctrl, nullptr);
  EXPECT_EQ(Code(err), ErrCodeGPIOBackendNotSet);
  EXPECT_EQ(Text(err), "GPIO backend is not set: extend adapter to a model (sysfs or chardev)");
  EXPECT_TRUE(adapter->Destructor().ok());
}

TEST(GPIOAdapter, ExtendToModelInstallsTheModelsBackend) {
  auto sysfsAdapter = NewAdapter(1);
  auto [sysfs, serr] = ExtendToModel(sysfsAdapter, "sysfs", "/ignored");
  ASSERT_TRUE(serr.ok());
  EXPECT_TRUE(base::IsExactly<SysfsGPIO>(sysfs.get()));
  // Extending an existing adapter marks it extended, whereas the one-step constructors tested
  // below leave IsExtended false.
  EXPECT_TRUE(sysfs->IsExtended());
  EXPECT_EQ(sysfs->Descriptor(), 1);
  EXPECT_NE(std::dynamic_pointer_cast<sysfsBackend>(sysfs->Backend()), nullptr);

  // The chip path is used as given, an empty one included: the backend then
  // fails when it opens the chip.
  auto [chardev, cerr] = ExtendToModel(NewAdapter(2), "chardev", "");
  ASSERT_TRUE(cerr.ok());
  EXPECT_TRUE(base::IsExactly<ChardevGPIO>(chardev.get()));
  auto backend = std::dynamic_pointer_cast<chardevBackend>(chardev->Backend());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->ChipPath(), "");
  auto ctrl = std::dynamic_pointer_cast<GPIOController>(chardev);
  ASSERT_NE(ctrl, nullptr);
  // Nothing has touched the chip until this Init, so an empty path gets through ExtendToModel and
  // fails only now, with the system's text for a missing file.
  EXPECT_EQ(Text(ctrl->Init(3, "out")), "chardev: ioctl GPIO_GET_LINEHANDLE_IOCTL failed for pin 3: no such file or directory");

  // Model names match exactly, case included. A refused name must leave the adapter as it was: not
  // extended and with no backend.
  for (const char* name : {"SYSFS", "gpio", ""}) {
    auto adapter = NewAdapter(3);
    auto [model, err] = ExtendToModel(adapter, name, "");
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(Code(err), ErrCodeGPIOModelDoesNotExist);
    EXPECT_EQ(Text(err), std::string("GPIO adapter model ") + name + " does not exist");
    EXPECT_FALSE(adapter->IsExtended());
    EXPECT_EQ(adapter->Backend(), nullptr);
  }
}

TEST(GPIOAdapter, OneStepModelsPlayEveryRole) {
  auto chardev = NewChardevGPIO(4);
  EXPECT_EQ(std::dynamic_pointer_cast<chardevBackend>(chardev->Backend())->ChipPath(), "/dev/gpiochip0");
  EXPECT_FALSE(chardev->IsExtended());
  // Held as IComponent, so the casts below prove that a caller knowing only the base interface can
  // still reach each role.
  std::shared_ptr<base::IComponent> sysfs = NewSysfsGPIO(5);
  EXPECT_NE(std::dynamic_pointer_cast<IGPIOAdapter>(sysfs), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<GPIO>(sysfs), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<GPIOController>(sysfs), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<ChardevGPIO>(sysfs), nullptr);
  // With a backend, the adapter is the controller its devices get.
  auto [ctrl, err] = std::dynamic_pointer_cast<GPIO>(sysfs)->LinkToController(nullptr);
  ASSERT_TRUE(err.ok());
  // The expected controller is the object behind Above(), not the SysfsGPIO model wrapped around
  // it.
  EXPECT_EQ(ctrl, std::dynamic_pointer_cast<GPIOController>(std::dynamic_pointer_cast<SysfsGPIO>(sysfs)->Above()));
}

TEST(GPIOAdapter, ReplacedOrDestroyedBackendGivesItsLinesBack) {
  auto kernel = std::make_shared<FakeChardevKernel>();
  auto adapter = NewAdapter();
  auto chardev = std::make_shared<ChardevGPIO>(adapter);
  auto fake = std::make_shared<chardevBackend>("/dev/gpiochip0", kernel);
  chardev->SetBackend(fake);
  // Each Init takes one line from the fake kernel, so pins 2 and 3 account for the two open lines
  // expected below.
  ASSERT_TRUE(chardev->Init(2, "out").ok());
  ASSERT_TRUE(chardev->Init(3, "in").ok());
  // Installing the same backend again keeps its lines.
  chardev->SetBackend(fake);
  EXPECT_EQ(kernel->open.size(), 2u);
  ASSERT_TRUE(chardev->WritePin(2, 1).ok());

  // A new chip path means a new backend, so the lines of pins 2 and 3 must be released with the
  // old one.
  chardev->SetChipPath("/dev/gpiochip-other");
  EXPECT_TRUE(kernel->open.empty());
  EXPECT_EQ(std::dynamic_pointer_cast<chardevBackend>(chardev->Backend())->ChipPath(), "/dev/gpiochip-other");

  // A backend that has given its lines back can be installed again, but its pins need a fresh
  // Init.
  chardev->SetBackend(fake);
  ASSERT_TRUE(chardev->Init(2, "out").ok());
  EXPECT_TRUE(chardev->Destructor().ok());
  EXPECT_TRUE(kernel->open.empty());
  // Lines were released once by replacement and once by destruction; neither path may close a
  // handle that is already closed.
  EXPECT_EQ(kernel->doubleCloses, 0);
}

TEST(GPIOAdapter, BackendReplacedWhileInUseLeavesNoLineHeld) {
  auto kernel = std::make_shared<FakeChardevKernel>();
  {
    auto chardev = std::make_shared<ChardevGPIO>(NewAdapter());
    chardev->SetBackend(std::make_shared<chardevBackend>("/dev/gpiochip0", kernel));
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int64_t pin = 0; pin < 4; ++pin) {
      // The pin is captured by value because the loop variable changes while the threads run;
      // everything else is shared by reference and must outlive the joins.
      users.emplace_back([&, pin] {
        for (int i = 0; i < 200 && !stop; ++i) {
          // A replacement between these calls leaves the pin without a line:
          // an error, never a crash or a line taken twice.
          (void)chardev->Init(pin, "out");
          (void)chardev->WritePin(pin, i % 2);
          (void)chardev->ReadPin(pin);
        }
      });
    }
    for (int i = 0; i < 20; ++i) chardev->SetBackend(std::make_shared<chardevBackend>("/dev/gpiochip0", kernel));
    // Lets the users quit before their 200 rounds are up once the 20 replacements are done.
    stop = true;
    for (auto& t : users) t.join();
    // Called only after the joins, so no thread can take a line afterwards. The block then drops
    // the last reference to the adapter, and the counts below are read with its backends gone.
    ASSERT_TRUE(chardev->Destructor().ok());
  }
  // Lines taken through a backend after it was replaced go with it.
  EXPECT_EQ(kernel->OpenCount(), 0u);
  EXPECT_EQ(kernel->doubleCloses, 0);
}

class GPIOLinkTest : public ::testing::Test {
 protected:
  // The registry outlives a single test, so components left by an earlier one would otherwise
  // still occupy descriptors.
  void SetUp() override { ASSERT_TRUE(core::registry::DestroyRegistry(true).ok()); }
  void TearDown() override { (void)core::registry::DestroyRegistry(true); }

  // Reserves the descriptor first and hands it to the factory, so the component carries the same
  // number it is stored under.
  base::Descriptor Put(const std::function<std::shared_ptr<base::IComponent>(base::Descriptor)>& make) {
    auto reg = core::registry::Registry();
    auto [d, err] = reg->GetFreeDescriptor();
    EXPECT_TRUE(err.ok());
    EXPECT_TRUE(reg->Set(d, make(d)).ok());
    return d;
  }
};

TEST_F(GPIOLinkTest, DeviceLinksOnlyOnceTheAdapterHasAModel) {
  auto reg = core::registry::Registry();
  auto adapterD = Put([](base::Descriptor d) { return NewAdapter(d); });
  auto deviceD = Put([](base::Descriptor d) { return std::make_shared<FakeGPIODevice>(d); });

  // The linker puts its own prefix and code on the failure and keeps the adapter's message behind
  // it.
  auto err = core::link::Linker().LinkGPIODeviceToController(deviceD, adapterD);
  EXPECT_EQ(Code(err), qe::ErrCodeErrorLinkingSensorToAdapter);
  EXPECT_EQ(Text(err), "failed to link device to GPIO adapter: GPIO backend is not set: extend adapter to a model (sysfs or chardev)");

  auto [stored, gerr] = reg->Get(adapterD);
  auto [model, xerr] = ExtendToModel(std::dynamic_pointer_cast<GPIOAdapter>(stored), "sysfs", "");
  ASSERT_TRUE(xerr.ok());
  // The model replaces the bare adapter under the same descriptor, so the link that failed above
  // can be repeated with unchanged arguments.
  ASSERT_TRUE(reg->Update(adapterD, model).ok());
  ASSERT_TRUE(core::link::Linker().LinkGPIODeviceToController(deviceD, adapterD).ok());
  auto [dev, derr] = reg->Get(deviceD);
  auto controller = std::dynamic_pointer_cast<FakeGPIODevice>(dev)->controller;
  // The device holds the original adapter object, even though the registry now stores the model
  // under that descriptor.
  EXPECT_EQ(controller, std::dynamic_pointer_cast<GPIOController>(stored));
}

}  // namespace
}  // namespace qx_sdk::components::gpio
