// Simulated I2C hardware at the kernel boundary, for tests of everything that talks to
// "/dev/i2c-N": the SDK in-process, the plugin binary, libqxsdk from Python, i2c-tools.
//
// How it works. A Testbed owns a umockdev testbed (a private /sys and /dev tree, exported to this
// process and its children as UMOCKDEV_DIR). Each Bus adds the sysfs entries of one USB-I2C
// adapter (so the real `i2cdetect -l` lists "i2c-N" with the adapter's name, and
// /sys/class/i2c-dev/i2c-N/name holds it) and a device node /dev/i2c-N whose open/read/write/
// ioctl calls umockdev's preload library forwards to our handler. The handler speaks the Linux
// i2c-dev interface (I2C_SLAVE, I2C_SLAVE_FORCE, I2C_TENBIT, I2C_FUNCS, I2C_RDWR, I2C_SMBUS, plain
// read/write) and routes each message by address to the register models of chips.h. A message to
// an address without a chip fails with ENXIO, as on a real bus. Every message is logged as a Frame.
//
// Who can open the simulated device: any process with the preload library loaded
// (LD_PRELOAD=libumockdev-preload.so.0) and UMOCKDEV_DIR pointing at the testbed.
//  - In-process (gtest unit tests): link the `sim_i2c` CMake target, e.g.
//    `gr_module(NAME ... TEST_DEPS sim_i2c)` or `gr_test(... DEPS sim_i2c)`. Its start-up hook
//    re-executes the test executable under the preload when it is not there yet, so CTest needs
//    no wrapper or environment: a plain test command, a gtest_discover_tests entry or a manual run
//    all work unchanged (SIM_I2C_NO_REEXEC=1 switches the hook off; InProcessEmulation() then
//    tells whether this process can still open the devices itself). The hook also gives
//    ThreadSanitizer the suppressions below.
//  - Children: a process started while a Testbed lives inherits LD_PRELOAD and UMOCKDEV_DIR from
//    this process's environment; ChildEnvironment() gives the same variables for an explicit
//    environment. The handler keeps serving on umockdev's worker thread while this thread waits.
//  - Other languages: the `sim_i2c_host` executable (host/sim_i2c_host.cpp) owns a Testbed,
//    runs a command under it or serves a line protocol on stdin/stdout; see its --help.
//
// Limits of the emulation (umockdev's preload): only open/fopen and plain read/write/ioctl/close
// are intercepted, not openat, dup or readv; binaries under simulation must not be built with
// _FORTIFY_SOURCE (the top CMakeLists removes it); the preload's fd table is not thread-safe, so
// the code under test must open and close devices one at a time (transfers on open descriptors
// may run from several threads). While a Testbed lives, every /sys path of this process and of
// its preloaded children is redirected to the testbed's tree; /dev paths only where the testbed
// has the node. One Testbed per process at a time.
//
// Example (in-process):
//   auto tb = tests::sim::Testbed::Create();
//   ASSERT_TRUE(tb) << tb.error();
//   auto& bus = (*tb)->AddBus({.number = 3});           // CH341 by default
//   auto& pwm = bus.AddPca9685(0x40);
//   ... code under test opens "/dev/i2c-3" ...
//   EXPECT_EQ(pwm.ChannelAt(3).off, 0x1000);
//   EXPECT_THAT(tests::sim::ToStrings((*tb)->Frames()), testing::ElementsAre("W 0x40 [12 00 00 00 10]"));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sim_i2c/chips.h"

namespace tests::sim {

enum class Direction : uint8_t { kWrite, kRead };

// One I2C message as the bus saw it.
struct Frame {
  uint64_t transaction = 0;  // messages of one system call (I2C_RDWR, I2C_SMBUS) share it
  int bus = 0;
  uint16_t address = 0;
  Direction direction = Direction::kWrite;
  std::vector<uint8_t> bytes;  // written bytes, or the bytes the chip returned (zeros when failed)
  int error = 0;               // 0, or the errno the message failed with (ENXIO: nobody answered)
  bool operator==(const Frame&) const = default;
};

// "W 0x40 [00 A1]", "R 0x40 [A1]", failed: "W 0x55 [00] ENXIO". Bus and transaction are left out.
std::string ToString(const Frame& frame);
std::vector<std::string> ToStrings(const std::vector<Frame>& frames);

enum class AdapterKind : uint8_t { kCh341, kCp2112, kOther };

// "ch341", "cp2112", "other".
std::string_view AdapterKindName(AdapterKind kind);

// Adapter names in the style of their kernel drivers. Each matches the SDK's bus-list pattern for
// its model; the CH341 one also holds "i2c-ch341-usb", which the container runner looks for.
inline constexpr std::string_view kCh341AdapterName = "i2c-ch341-usb at bus 001 device 004";
inline constexpr std::string_view kCp2112AdapterName = "CP2112 SMBus Bridge on hidraw0";

struct BusOptions {
  int number = 1;  // N of /dev/i2c-N
  AdapterKind adapter = AdapterKind::kCh341;
  std::string name;             // sysfs adapter name; empty: the adapter's usual name (below)
  uint64_t functionality = 0;  // I2C_FUNCS answer; 0: the adapter's usual set
};

class Testbed;
class Bus;
namespace internal {
uint64_t BusGeneration(const Bus& bus);
struct HandlerLife;
}

// One simulated adapter with its chips. Owned by the Testbed; references stay valid for its life.
class Bus {
 public:
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  int Number() const { return options_.number; }
  AdapterKind Adapter() const { return options_.adapter; }
  const std::string& Name() const { return options_.name; }
  uint64_t Functionality() const { return options_.functionality; }
  std::string DevicePath() const;  // "/dev/i2c-N"

  // Puts a chip at a 7-bit address (a test that uses an address twice is aborted). Chips can be
  // added while clients run; the returned reference lives as long as the Testbed.
  Pca9685& AddPca9685(uint8_t address = 0x40);
  Ina219& AddIna219(uint8_t address = 0x41);
  Pcf8574& AddPcf8574(uint8_t address = 0x27);
  Chip& AddChip(ChipType type, uint8_t address);
  // Takes the chip off the bus: its address fails with ENXIO from now on (the object stays valid).
  void RemoveChip(uint8_t address);
  Chip* ChipAt(uint8_t address) const;  // nullptr when the address is empty
  std::vector<Chip*> Chips() const;     // by address

  // Adapter unplugged: the sysfs entries and /dev/i2c-N disappear (i2cdetect no longer lists the
  // bus, a new open fails with ENOENT) and messages on descriptors still open fail with ENODEV.
  // Plug() brings it back with the same number and chips; descriptors from before stay dead.
  // Call these from one thread.
  void Unplug();
  void Plug();
  bool Plugged() const;

  // Carries one message to the chips exactly as the ioctl handler does, and logs it: returns 0 or
  // the errno. For a read, `bytes` receives the data. Lets a test drive the models without a
  // device node; `transaction` 0 takes a new number.
  int Transfer(uint16_t address, Direction direction, std::span<uint8_t> bytes, uint64_t transaction = 0);

  // Next transaction number for a group of messages (used by the handler).
  uint64_t NewTransaction();

 private:
  friend class Testbed;
  friend uint64_t internal::BusGeneration(const Bus& bus);
  Bus(Testbed* testbed, BusOptions options);
  void AddSysfs();
  void RemoveSysfs();

  Testbed* const testbed_;
  const BusOptions options_;
  std::map<uint8_t, Chip*> chips_;               // guarded by the testbed lock
  std::vector<std::unique_ptr<Chip>> owned_;      // every chip ever added
  bool plugged_ = false;                          // guarded by the testbed lock
  std::atomic<uint64_t> generation_{0};           // counts plug-ins
  std::vector<std::string> syspaths_;             // added sysfs devices, parent first
  void* handler_ = nullptr;                       // the umockdev handler object (GObject)
  std::shared_ptr<internal::HandlerLife> life_;  // what the handler may reach of this bus
};

class Testbed {
 public:
  // Creates the umockdev testbed and exports UMOCKDEV_DIR to this process (removed again by the
  // destructor). Fails when umockdev cannot be set up or another Testbed lives in this process.
  static std::expected<std::unique_ptr<Testbed>, std::string> Create();
  // Stop every child that has a simulated device open first. Calls that arrive while the Testbed
  // goes fail with ENODEV, but umockdev's preload leaves a client whose testbed has gone blocked
  // in its next call.
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Adds an adapter (aborts the test on a duplicate number or a umockdev failure).
  Bus& AddBus(BusOptions options = {});
  Bus* FindBus(int number) const;
  std::vector<Bus*> Buses() const;

  // True when this process runs under the preload, i.e. can open the simulated devices itself.
  static bool InProcessEmulation();

  std::string RootDir() const;  // the UMOCKDEV_DIR value
  // The UMockdevTestbed* (untyped, to keep GLib out of this header), for support code that puts
  // other simulated devices (a joystick /dev/input/jsN, ...) into the same tree: one testbed
  // serves a whole process, since UMOCKDEV_DIR is process-wide.
  void* Umockdev() const { return testbed_; }
  // "LD_PRELOAD=libumockdev-preload.so.0[:previous]", "UMOCKDEV_DIR=<root>" (and, in an
  // AddressSanitizer build, an ASAN_OPTIONS that lets sanitized children accept the preload):
  // add these to the environment of a child that is to see the simulated hardware.
  std::vector<std::string> ChildEnvironment() const;

  // The frame log, oldest first. It keeps at least the latest FrameLimit() frames; DroppedFrames()
  // counts older ones that were let go.
  std::vector<Frame> Frames() const;
  size_t FrameCount() const;
  void ClearFrames();
  size_t DroppedFrames() const;
  static constexpr size_t FrameLimit() { return 200000; }
  // Blocks until `done` (called with the lock held on the current log) returns true, or the time
  // runs out; returns the last answer. For code under test that transfers on threads of its own.
  bool WaitForFrames(const std::function<bool(const std::vector<Frame>&)>& done,
                     std::chrono::milliseconds timeout) const;

  // A rule consulted (with the lock held) for every message that reaches a present chip: return 0
  // to let it through or an errno to fail it. `attempt` has the bytes to be written, or zeros for
  // a read. Chip accessors may be called from the rule. An empty function removes the rule.
  void SetFaultRule(std::function<int(const Frame& attempt)> rule);

  // Buses, chips and frames as JSON (the format sim_i2c_host writes; see there).
  std::string StateJson(bool with_frames = true) const;

 private:
  friend class Bus;
  Testbed() = default;

  // Called by Bus::Transfer with the lock held.
  void LogLocked(Frame frame);

  mutable std::recursive_mutex mu_;
  mutable std::condition_variable_any frames_changed_;
  std::vector<Frame> frames_;  // trimmed to FrameLimit() in batches once it doubles
  size_t dropped_ = 0;
  uint64_t next_transaction_ = 1;
  std::function<int(const Frame&)> fault_rule_;
  std::vector<std::unique_ptr<Bus>> buses_;
  void* testbed_ = nullptr;  // UMockdevTestbed*
  std::string root_;
};

// Parses a chip list "pca9685@0x40,ina219@0x41,pcf8574@0x27" (addresses in C notation, the
// address may be left out for the type's default: 0x40, 0x41, 0x27) and a bus "ch341[:N]",
// "cp2112[:N]". Used by sim_i2c_host; handy for table-driven tests.
struct ChipSpec {
  ChipType type;
  uint8_t address;
};
std::expected<std::vector<ChipSpec>, std::string> ParseChipList(std::string_view text);
std::expected<BusOptions, std::string> ParseBusSpec(std::string_view text, int default_number);

// ThreadSanitizer suppressions for umockdev and GLib, which are not instrumented: their worker
// thread hands data over through GLib's own futex locks, which the sanitizer cannot see. Only
// reports whose accesses come from those libraries are dropped; a race in code of ours, the
// handler included, is still reported. Executables linking `sim_i2c` (and sim_i2c_host) return
// this from __tsan_default_suppressions; one that needs its own must merge this text in.
inline constexpr char kTsanSuppressions[] =
    "race:libumockdev.so\n"
    "race:libumockdev-preload.so\n"
    "race:libglib-2.0.so\n"
    "race:libgobject-2.0.so\n"
    "race:libgio-2.0.so\n";

// Runs a program to its end with `extra_env` added to this process's environment, collecting its
// standard output and error; a child still running after `timeout` is killed (exit_code -1).
struct ProcessResult {
  int exit_code = -1;  // exit status, 128 + signal for a signalled child, -1 when it could not run
  std::string out;
  std::string err;
};
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tests::sim
