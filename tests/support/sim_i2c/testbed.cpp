/*
 * Builds a simulated set of I2C adapters on umockdev: sysfs entries, a /dev/i2c-N node per bus,
 * chip models at 7-bit addresses and a log of transfers. Testbed::Create hands out the one testbed
 * a process may hold, AddBus plugs in a bus and then attaches an ioctl handler to its node, and
 * AddChip populates it. Bus::Transfer moves bytes to or from a chip, or settles on an errno, and
 * logs a Frame that tests can read back or wait for. Testbed::mu_ guards chips, plug state, frames
 * and the fault rule for the buses together, while umockdev is called outside it. Setup mistakes
 * abort, whereas Create returns its errors.
 */
#include <dlfcn.h>
#include <linux/i2c.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/sim_i2c/ioctl_handler.h"
#include "tests/support/sim_i2c/sim_i2c.h"

namespace tests::sim {
namespace {

// Used both to look for the library in this process and to name it in a child's LD_PRELOAD, so the
// two must stay the same.
constexpr char kPreloadLibrary[] = "libumockdev-preload.so.0";
// The major number Linux assigns to i2c-dev; the bus number serves as the minor, so bus 3 is
// device 89:3.
constexpr int kI2cDevMajor = 89;

// Claimed by Testbed::Create and released by the destructor, or by Create itself when umockdev
// gives no testbed.
std::atomic<bool> g_testbed_alive{false};

// A broken test setup (duplicate bus or address, umockdev refusing a device) cannot be reported
// through a value from a reference-returning builder; stop loudly instead.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sim_i2c: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

UMockdevTestbed* AsTestbed(void* p) { return static_cast<UMockdevTestbed*>(p); }

// Attributes and properties are flat lists in which a key is followed by its value, so each list
// needs an even number of entries. An empty parent is passed on as null, which makes a top-level
// device. Returns the sysfs path umockdev chose, or aborts if it refused.
std::string AddDevice(UMockdevTestbed* tb, const char* subsystem, const std::string& name, const std::string& parent,
                      const std::vector<std::string>& attributes, const std::vector<std::string>& properties) {
  // The result borrows the character data of the strings in v and ends in the null that umockdev
  // uses to find the end. The source vectors must therefore outlive the call below.
  auto to_strv = [](const std::vector<std::string>& v) {
    std::vector<gchar*> out;
    for (const auto& s : v) out.push_back(const_cast<gchar*>(s.c_str()));
    out.push_back(nullptr);
    return out;
  };
  auto attrs = to_strv(attributes);
  auto props = to_strv(properties);
  gchar* path = umockdev_testbed_add_devicev(tb, subsystem, name.c_str(), parent.empty() ? nullptr : parent.c_str(),
                                             attrs.data(), props.data());
  if (path == nullptr) Die("umockdev refused device " + name);
  // The returned path is a GLib allocation owned by the caller, so it is copied and then released
  // with g_free.
  std::string out = path;
  g_free(path);
  return out;
}

// Four lowercase hex digits with leading zeros, as in sysfs USB ids: 0x1A86 gives "1a86" and 0
// gives "0000". The mask keeps the text at four digits, which fits the buffer with its terminator.
std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
  return buf;
}

}  // namespace

namespace internal {
// Reads an atomic without taking mu_. The value grows by one with each plug-in, so a changed value
// tells a caller that the bus was replugged in between.
uint64_t BusGeneration(const Bus& bus) { return bus.generation_.load(); }
}  // namespace internal

std::string_view AdapterKindName(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::kCh341:
      return "ch341";
    case AdapterKind::kCp2112:
      return "cp2112";
    case AdapterKind::kOther:
      return "other";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "other";
}

// A write of 06 00 to address 0x40 that failed with ENXIO becomes "W 0x40 [06 00] ENXIO"; without
// an error the text ends at the bracket.
std::string ToString(const Frame& frame) {
  std::string out = frame.direction == Direction::kWrite ? "W " : "R ";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X [", frame.address);
  out += buf;
  for (size_t i = 0; i < frame.bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", frame.bytes[i]);
    out += buf;
  }
  out += "]";
  if (frame.error != 0) {
    // glibc returns null for a number it has no name for; the plain number is printed then.
    const char* name = strerrorname_np(frame.error);
    out += " ";
    out += name ? name : std::to_string(frame.error);
  }
  return out;
}

std::vector<std::string> ToStrings(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.push_back(ToString(f));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Bus

Bus::Bus(Testbed* testbed, BusOptions options) : testbed_(testbed), options_(std::move(options)) {}

// The path as a client sees it. On disk the node lies below the testbed's root directory, so file
// operations here prefix root_.
std::string Bus::DevicePath() const { return "/dev/i2c-" + std::to_string(Number()); }

Chip& Bus::AddChip(ChipType type, uint8_t address) {
  std::lock_guard lock(testbed_->mu_);
  if (address > 0x7F) Die("address " + std::to_string(address) + " is not a 7-bit address");
  if (chips_.contains(address)) {
    Die("bus " + std::to_string(Number()) + " already has a chip at address " + std::to_string(address));
  }
  std::unique_ptr<Chip> chip;
  // A new ChipType needs its own case: without one, chip stays null and is dereferenced below. The
  // chips share the testbed's mutex, so their state and the bus tables are guarded by one lock.
  switch (type) {
    case ChipType::kPca9685:
      chip = std::make_unique<Pca9685>(address, Number(), &testbed_->mu_);
      break;
    case ChipType::kIna219:
      chip = std::make_unique<Ina219>(address, Number(), &testbed_->mu_);
      break;
    case ChipType::kPcf8574:
      chip = std::make_unique<Pcf8574>(address, Number(), &testbed_->mu_);
      break;
  }
  Chip& ref = *chip;
  // chips_ is the address table and owned_ holds the lifetime. The split lets RemoveChip take a
  // chip off the bus while references handed out earlier stay valid.
  chips_[address] = chip.get();
  owned_.push_back(std::move(chip));
  return ref;
}

// The downcast relies on AddChip building exactly this class for this ChipType; the two helpers
// below depend on the same pairing.
Pca9685& Bus::AddPca9685(uint8_t address) { return static_cast<Pca9685&>(AddChip(ChipType::kPca9685, address)); }
Ina219& Bus::AddIna219(uint8_t address) { return static_cast<Ina219&>(AddChip(ChipType::kIna219, address)); }
Pcf8574& Bus::AddPcf8574(uint8_t address) { return static_cast<Pcf8574&>(AddChip(ChipType::kPcf8574, address)); }

void Bus::RemoveChip(uint8_t address) {
  std::lock_guard lock(testbed_->mu_);
  // The object stays in owned_; only the address is freed, so another chip can be added there. An
  // address without a chip is ignored.
  chips_.erase(address);
}

Chip* Bus::ChipAt(uint8_t address) const {
  std::lock_guard lock(testbed_->mu_);
  auto it = chips_.find(address);
  return it == chips_.end() ? nullptr : it->second;
}

std::vector<Chip*> Bus::Chips() const {
  std::lock_guard lock(testbed_->mu_);
  std::vector<Chip*> out;
  for (const auto& [address, chip] : chips_) out.push_back(chip);
  return out;
}

// Reserves an id from the counter shared by the buses, so that several Transfer calls can be
// logged as parts of one transaction.
uint64_t Bus::NewTransaction() {
  std::lock_guard lock(testbed_->mu_);
  return testbed_->next_transaction_++;
}

// Returns 0 or a positive errno, and logs the frame in both cases. An unplugged bus gives ENODEV
// and an address without a chip gives ENXIO. On an error the chip is not called and the caller's
// buffer is left as it was.
int Bus::Transfer(uint16_t address, Direction direction, std::span<uint8_t> bytes, uint64_t transaction) {
  std::lock_guard lock(testbed_->mu_);
  // Transaction 0 means a transfer on its own, which draws a fresh id.
  Frame frame{.transaction = transaction ? transaction : testbed_->next_transaction_++,
              .bus = Number(),
              .address = address,
              .direction = direction,
              .bytes = direction == Direction::kWrite ? std::vector<uint8_t>(bytes.begin(), bytes.end())
                                                      : std::vector<uint8_t>(bytes.size(), 0),
              .error = 0};
  // The lookup below narrows the address to eight bits, so the range test beside it matters: 0x140
  // would otherwise reach the chip at 0x40, but gets ENXIO.
  Chip* chip = nullptr;
  if (!plugged_) {
    frame.error = ENODEV;
  } else if (auto it = chips_.find(static_cast<uint8_t>(address)); address > 0x7F || it == chips_.end()) {
    frame.error = ENXIO;
  } else {
    chip = it->second;
    // A failure set on the chip wins, and the fault rule is asked only when there is none. The
    // rule runs with mu_ held and sees a read's bytes as zeros, since the chip has not answered
    // yet.
    frame.error = chip->failure_;
    if (frame.error == 0 && testbed_->fault_rule_) frame.error = testbed_->fault_rule_(frame);
  }
  if (frame.error == 0) {
    if (direction == Direction::kWrite) {
      chip->OnWrite(bytes);
    } else {
      chip->OnRead(bytes);
      // Copied after OnRead has filled the buffer; a failed read keeps its zeros, so the log still
      // shows the requested length.
      frame.bytes.assign(bytes.begin(), bytes.end());
    }
  }
  const int error = frame.error;
  testbed_->LogLocked(std::move(frame));
  return error;
}

void Bus::AddSysfs() {
  UMockdevTestbed* tb = AsTestbed(testbed_->testbed_);
  const std::string n = std::to_string(Number());
  // Other adapter kinds keep zero ids, which appear as "0000".
  unsigned vendor = 0, product = 0;
  if (Adapter() == AdapterKind::kCh341) vendor = 0x1A86, product = 0x5512;
  if (Adapter() == AdapterKind::kCp2112) vendor = 0x10C4, product = 0xEA90;
  // USB device, the adapter on it, and the adapter's i2c-dev character device, parent first.
  // Children are named by their path below /sys/devices rather than through a parent argument:
  // umockdev checks a parent through /sys, which only a preloaded process sees.
  const std::string usb_name = "1-" + n;
  const std::string adapter_name = usb_name + "/i2c-" + n;
  const std::string usb = AddDevice(tb, "usb", usb_name, "", {"idVendor", Hex4(vendor), "idProduct", Hex4(product)},
                                    {"DEVTYPE", "usb_device", "PRODUCT", Hex4(vendor) + "/" + Hex4(product) + "/100"});
  const std::string adapter = AddDevice(tb, "i2c", adapter_name, "", {"name", Name() + "\n"}, {});
  const std::string chardev = AddDevice(tb, "i2c-dev", adapter_name + "/i2c-dev/i2c-" + n, "",
                                        {"name", Name() + "\n", "dev", std::to_string(kI2cDevMajor) + ":" + n},
                                        {"DEVNAME", DevicePath(), "MAJOR", std::to_string(kI2cDevMajor), "MINOR", n});
  // Resolved from the character device's own directory: for bus 3, three steps up from
  // 1-3/i2c-3/i2c-dev/i2c-3 lead to 1-3, and i2c-3 below that is the adapter.
  umockdev_testbed_set_attribute_link(tb, chardev.c_str(), "device", ("../../../i2c-" + n).c_str());
  syspaths_ = {usb, adapter, chardev};

  // The node the client opens; umockdev's preload hands its calls to our handler.
  std::error_code ec;
  const std::filesystem::path node = testbed_->root_ + DevicePath();
  std::filesystem::create_directories(node.parent_path(), ec);
  std::ofstream(node).flush();
  // The error code from creating the directories is not looked at; a failure there shows up here
  // as a missing node.
  if (!std::filesystem::exists(node)) Die("cannot create " + node.string());
  ::chmod(node.c_str(), 0666);
}

void Bus::RemoveSysfs() {
  UMockdevTestbed* tb = AsTestbed(testbed_->testbed_);
  // Children go before their parents, the reverse of the order in AddSysfs.
  for (auto it = syspaths_.rbegin(); it != syspaths_.rend(); ++it) umockdev_testbed_remove_device(tb, it->c_str());
  syspaths_.clear();
  std::error_code ec;
  std::filesystem::remove(testbed_->root_ + DevicePath(), ec);
}

void Bus::Unplug() {
  {
    std::lock_guard lock(testbed_->mu_);
    if (!plugged_) return;
    // Cleared before the sysfs entries go, so transfers already get ENODEV while the devices are
    // being removed. A second Unplug returns early.
    plugged_ = false;
  }
  RemoveSysfs();
}

void Bus::Plug() {
  {
    std::lock_guard lock(testbed_->mu_);
    if (plugged_) return;
  }
  // Runs without mu_, and plugged_ is set only afterwards, so transfers keep failing with ENODEV
  // until the devices and the node exist.
  AddSysfs();
  std::lock_guard lock(testbed_->mu_);
  ++generation_;
  plugged_ = true;
}

bool Bus::Plugged() const {
  std::lock_guard lock(testbed_->mu_);
  return plugged_;
}

// ---------------------------------------------------------------------------------------------
// Testbed

std::expected<std::unique_ptr<Testbed>, std::string> Testbed::Create() {
  // The exchange tests and claims the flag in one step, so of two simultaneous calls only one goes
  // on.
  if (g_testbed_alive.exchange(true)) return std::unexpected("another sim_i2c Testbed lives in this process");
  // The emulated calls wait on sockets; a small timer slack (inherited by umockdev's worker
  // thread and by children) halves their latency.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // Comes after the prctl because a thread takes its timer slack from its creator when it starts.
  UMockdevTestbed* tb = umockdev_testbed_new();
  if (tb == nullptr) {
    g_testbed_alive = false;
    return std::unexpected("umockdev_testbed_new failed");
  }
  std::unique_ptr<Testbed> out(new Testbed);
  out->testbed_ = tb;
  gchar* root = umockdev_testbed_get_root_dir(tb);
  out->root_ = root;
  g_free(root);
  return out;
}

Testbed::~Testbed() {
  // Cut the handlers off the buses first (waiting for a call in progress): umockdev may keep and
  // run them after the testbed is gone.
  for (auto& bus : buses_) {
    std::lock_guard lock(bus->life_->mu);
    bus->life_->bus = nullptr;
  }
  g_object_unref(AsTestbed(testbed_));
  for (auto& bus : buses_) g_object_unref(bus->handler_);
  // Released last, so a new testbed cannot be created while this one is still being taken down.
  g_testbed_alive = false;
}

Bus& Testbed::AddBus(BusOptions options) {
  if (options.number < 0) Die("bus number " + std::to_string(options.number) + " is negative");
  if (FindBus(options.number) != nullptr) Die("bus " + std::to_string(options.number) + " exists already");
  if (options.name.empty()) {
    options.name = options.adapter == AdapterKind::kCp2112 ? kCp2112AdapterName
                   : options.adapter == AdapterKind::kCh341 ? kCh341AdapterName
                                                            : "i2c-sim adapter";
  }
  // Zero asks for a default by adapter kind. The CP2112 set leaves out SMBus quick commands, which
  // I2C_FUNC_SMBUS_EMUL includes for the others.
  if (options.functionality == 0) {
    options.functionality = options.adapter == AdapterKind::kCp2112
                                ? (I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA |
                                   I2C_FUNC_SMBUS_BLOCK_DATA | I2C_FUNC_SMBUS_I2C_BLOCK | I2C_FUNC_SMBUS_PROC_CALL |
                                   I2C_FUNC_SMBUS_BLOCK_PROC_CALL)
                                : (I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL);
  }
  std::unique_ptr<Bus> bus(new Bus(this, std::move(options)));
  // Stays valid when buses_ grows, because the vector moves the owning pointers and not the buses.
  Bus& ref = *bus;
  {
    std::lock_guard lock(mu_);
    buses_.push_back(std::move(bus));
  }
  // Plugging in creates the device node, which must exist before the handler is attached to its
  // path below.
  ref.Plug();
  ref.life_ = std::make_shared<internal::HandlerLife>();
  ref.life_->bus = &ref;
  ref.handler_ = internal::NewI2cHandler(ref.life_);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(AsTestbed(testbed_), ref.DevicePath().c_str(),
                                     static_cast<UMockdevIoctlBase*>(ref.handler_), &error)) {
    Die("umockdev_testbed_attach_ioctl " + ref.DevicePath() + ": " + (error ? error->message : "failed"));
  }
  return ref;
}

Bus* Testbed::FindBus(int number) const {
  std::lock_guard lock(mu_);
  for (const auto& bus : buses_) {
    if (bus->Number() == number) return bus.get();
  }
  return nullptr;
}

std::vector<Bus*> Testbed::Buses() const {
  std::lock_guard lock(mu_);
  std::vector<Bus*> out;
  for (const auto& bus : buses_) out.push_back(bus.get());
  return out;
}

bool Testbed::InProcessEmulation() {
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so the check itself does
  // not bring the emulation in. The handle counts as a reference and is closed again.
  void* handle = ::dlopen(kPreloadLibrary, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

std::string Testbed::RootDir() const { return root_; }

std::vector<std::string> Testbed::ChildEnvironment() const {
  std::string preload = kPreloadLibrary;
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') {
    // An existing LD_PRELOAD of "libfoo.so" becomes "libumockdev-preload.so.0:libfoo.so"; one that
    // already names the umockdev library is kept unchanged.
    preload = std::strstr(old, "libumockdev-preload") ? std::string(old) : preload + ":" + old;
  }
  std::vector<std::string> env{"LD_PRELOAD=" + preload, "UMOCKDEV_DIR=" + root_};
#if defined(__SANITIZE_ADDRESS__)
  // A sanitized child would refuse to start with another library loaded before its runtime.
  std::string asan = "verify_asan_link_order=0";
  // Appended last, because the sanitizer lets a later option override an earlier one.
  if (const char* old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old != '\0') asan = std::string(old) + ":" + asan;
  env.push_back("ASAN_OPTIONS=" + asan);
#endif
  return env;
}

// The caller must hold mu_.
void Testbed::LogLocked(Frame frame) {
  frames_.push_back(std::move(frame));
  // Trimming waits until the log reaches twice the limit, so the costly erase at the front is
  // rare. With a limit of 1000, the 2000th frame drops the oldest 1000, and the log then grows
  // again from 1000.
  if (frames_.size() >= 2 * FrameLimit()) {
    const size_t drop = frames_.size() - FrameLimit();
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(drop));
    dropped_ += drop;
  }
  frames_changed_.notify_all();
}

std::vector<Frame> Testbed::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

size_t Testbed::FrameCount() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

void Testbed::ClearFrames() {
  std::lock_guard lock(mu_);
  // Leaves dropped_ alone, so that counter covers only frames trimmed by the limit, over the
  // testbed's whole life.
  frames_.clear();
}

size_t Testbed::DroppedFrames() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool Testbed::WaitForFrames(const std::function<bool(const std::vector<Frame>&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before the first wait and after each wake-up, with mu_ held. On
  // timeout its last result is returned. It sees only frames still in the log, not those trimmed
  // or cleared.
  return frames_changed_.wait_for(lock, timeout, [&] { return done(frames_); });
}

void Testbed::SetFaultRule(std::function<int(const Frame&)> rule) {
  std::lock_guard lock(mu_);
  fault_rule_ = std::move(rule);
}

// Holds mu_ throughout, so buses, chips and frames come from the same moment. Chip::State is
// therefore called with the lock taken.
std::string Testbed::StateJson(bool with_frames) const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json out;
  out["umockdev_dir"] = root_;
  auto buses = nlohmann::ordered_json::array();
  for (const auto& bus : buses_) {
    nlohmann::ordered_json b;
    b["number"] = bus->Number();
    b["device"] = bus->DevicePath();
    b["adapter"] = AdapterKindName(bus->Adapter());
    b["name"] = bus->Name();
    b["plugged"] = bus->plugged_;
    auto chips = nlohmann::ordered_json::array();
    for (const auto& [address, chip] : bus->chips_) chips.push_back(chip->State());
    b["chips"] = std::move(chips);
    buses.push_back(std::move(b));
  }
  out["buses"] = std::move(buses);
  if (with_frames) {
    auto frames = nlohmann::ordered_json::array();
    for (const auto& f : frames_) {
      // nlohmann turns a braced list into an object when each element is a pair starting with a
      // string, as here.
      frames.push_back({{"transaction", f.transaction},
                        {"bus", f.bus},
                        {"address", f.address},
                        {"direction", f.direction == Direction::kWrite ? "w" : "r"},
                        {"bytes", f.bytes},
                        {"error", f.error}});
    }
    out["frames"] = std::move(frames);
    out["dropped_frames"] = dropped_;
  }
  return out.dump();
}

}  // namespace tests::sim
