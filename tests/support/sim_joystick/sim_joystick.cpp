#include "tests/support/sim_joystick/sim_joystick.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tests::sim::internal {

// What the handler may reach of its joystick: umockdev keeps the handler object (and may run
// it) as long as it likes, so each call runs with `mu` held and does nothing once the joystick
// has gone.
struct JoystickHandlerLife {
  std::mutex mu;
  SimJoystick* joystick = nullptr;

  static void Open(JoystickHandlerLife& life) {
    std::lock_guard lock(life.mu);
    if (life.joystick != nullptr) life.joystick->OnOpen();
  }
  static std::pair<long, int> Ioctl(JoystickHandlerLife& life, unsigned long request, void* arg) {
    std::lock_guard lock(life.mu);
    if (life.joystick == nullptr) return {-1, ENODEV};
    return life.joystick->OnIoctl(request, arg);
  }
};

}  // namespace tests::sim::internal

// GObject boilerplate: a UMockdevIoctlBase subclass whose instances point at their joystick.
extern "C" {
struct TestsSimJoystickHandler {
  UMockdevIoctlBase parent_instance;
  std::shared_ptr<tests::sim::internal::JoystickHandlerLife>* life;
};
struct TestsSimJoystickHandlerClass {
  UMockdevIoctlBaseClass parent_class;
};
}

G_DEFINE_TYPE(TestsSimJoystickHandler, tests_sim_joystick_handler, UMOCKDEV_TYPE_IOCTL_BASE)

namespace tests::sim {
namespace {

constexpr int kJoystickMajor = 13;

internal::JoystickHandlerLife& LifeOf(UMockdevIoctlBase* base) {
  return **reinterpret_cast<TestsSimJoystickHandler*>(base)->life;
}

// The simulation's own descriptors bypass umockdev's preload, whose descriptor table the
// client's calls use from other threads.
int RawOpen(const std::string& path, int flags) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_CLOEXEC, 0));
}
void RawClose(int fd) { ::syscall(SYS_close, fd); }
long RawWrite(int fd, const void* data, size_t n) { return ::syscall(SYS_write, fd, data, n); }
long RawRead(int fd, void* data, size_t n) { return ::syscall(SYS_read, fd, data, n); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sim_joystick: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string AddDevice(UMockdevTestbed* tb, const char* subsystem, const std::string& name,
                      const std::vector<std::string>& attributes, const std::vector<std::string>& properties) {
  auto to_strv = [](const std::vector<std::string>& v) {
    std::vector<gchar*> out;
    for (const auto& s : v) out.push_back(const_cast<gchar*>(s.c_str()));
    out.push_back(nullptr);
    return out;
  };
  auto attrs = to_strv(attributes);
  auto props = to_strv(properties);
  gchar* path = umockdev_testbed_add_devicev(tb, subsystem, name.c_str(), nullptr, attrs.data(), props.data());
  if (path == nullptr) Die("umockdev refused device " + name);
  std::string out = path;
  g_free(path);
  return out;
}

constexpr char kOpenedKey[] = "tests-sim-joystick-opened";

gboolean HandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  // A client counts as opened at its first request, not when it connects:
  // umockdev's preload also connects for an open() that then fails (no node),
  // and takes that connection in only later, maybe after a plug-in.
  if (g_object_get_data(G_OBJECT(client), kOpenedKey) == nullptr) {
    g_object_set_data(G_OBJECT(client), kOpenedKey, GINT_TO_POINTER(1));
    internal::JoystickHandlerLife::Open(LifeOf(base));
  }
  auto [result, error] = internal::JoystickHandlerLife::Ioctl(LifeOf(base), umockdev_ioctl_client_get_request(client),
                                                              client);
  umockdev_ioctl_client_complete(client, result, error);
  return TRUE;
}

void Finalize(GObject* object) {
  auto* self = reinterpret_cast<TestsSimJoystickHandler*>(object);
  delete self->life;
  self->life = nullptr;
  G_OBJECT_CLASS(tests_sim_joystick_handler_parent_class)->finalize(object);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

SimJoystick::SimJoystick(Testbed& testbed, JoystickOptions options)
    : testbed_(testbed),
      options_(std::move(options)),
      axes_(static_cast<size_t>(options_.axes), 0),
      buttons_(static_cast<size_t>(options_.buttons), false) {
  for (const auto& [axis, value] : options_.resting_axes) {
    if (axis >= 0 && static_cast<size_t>(axis) < axes_.size()) axes_[static_cast<size_t>(axis)] = value;
  }
}

std::expected<std::unique_ptr<SimJoystick>, std::string> SimJoystick::Create(Testbed& testbed,
                                                                            JoystickOptions options) {
  if (options.number < 0) return std::unexpected("joystick number " + std::to_string(options.number) + " is negative");
  if (options.axes < 0 || options.axes > 255 || options.buttons < 0 || options.buttons > 255) {
    return std::unexpected("a joystick reports 0 to 255 axes and buttons");
  }
  std::unique_ptr<SimJoystick> js(new SimJoystick(testbed, std::move(options)));
  {
    std::lock_guard lock(js->mu_);
    // The node must exist when the handler is attached.
    if (!js->PlugLocked()) return std::unexpected("cannot create " + js->DevicePath());
  }
  js->life_ = std::make_shared<internal::JoystickHandlerLife>();
  js->life_->joystick = js.get();
  auto* handler = static_cast<TestsSimJoystickHandler*>(g_object_new(tests_sim_joystick_handler_get_type(), nullptr));
  *handler->life = js->life_;
  js->handler_ = handler;
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(static_cast<UMockdevTestbed*>(testbed.Umockdev()), js->DevicePath().c_str(),
                                     UMOCKDEV_IOCTL_BASE(handler), &error)) {
    std::string text = error ? error->message : "failed";
    if (error) g_error_free(error);
    return std::unexpected("umockdev_testbed_attach_ioctl " + js->DevicePath() + ": " + text);
  }
  if (!js->options_.plugged) js->Unplug();
  return js;
}

SimJoystick::~SimJoystick() {
  if (life_) {
    std::lock_guard lock(life_->mu);
    life_->joystick = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    UnplugLocked();
  }
  if (handler_ != nullptr) {
    umockdev_testbed_detach_ioctl(static_cast<UMockdevTestbed*>(testbed_.Umockdev()), DevicePath().c_str(), nullptr);
    g_object_unref(handler_);
  }
}

std::string SimJoystick::DevicePath() const { return "/dev/input/js" + std::to_string(options_.number); }

bool SimJoystick::PlugLocked() {
  if (plugged_) return true;
  auto* tb = static_cast<UMockdevTestbed*>(testbed_.Umockdev());
  const std::string n = std::to_string(options_.number);
  // Named by their path below /sys/devices, parent first (as in sim_i2c).
  const std::string input = "virtual/input/input" + std::to_string(100 + options_.number);
  syspaths_.push_back(AddDevice(tb, "input", input, {"name", options_.name + "\n"}, {"NAME", "\"" + options_.name + "\""}));
  syspaths_.push_back(AddDevice(tb, "input", input + "/js" + n,
                                {"dev", std::to_string(kJoystickMajor) + ":" + n},
                                {"DEVNAME", DevicePath(), "MAJOR", std::to_string(kJoystickMajor), "MINOR", n,
                                 "ID_INPUT_JOYSTICK", "1"}));
  // The node: a FIFO whose write end is ours, so poll() and read() on the client's side are
  // the kernel's own. A fresh one per plug-in, so earlier descriptors stay hung up.
  const std::filesystem::path node = testbed_.RootDir() + DevicePath();
  std::error_code ec;
  std::filesystem::create_directories(node.parent_path(), ec);
  std::filesystem::remove(node, ec);
  if (::syscall(SYS_mknodat, AT_FDCWD, node.c_str(), S_IFIFO | 0666, 0) != 0) return false;
  ::chmod(node.c_str(), 0666);
  // Read-write, so opening does not wait for a reader and the pipe never reports a hang-up
  // while plugged in.
  writeFd_ = RawOpen(node, O_RDWR | O_NONBLOCK);
  if (writeFd_ < 0) return false;
  plugged_ = true;
  return true;
}

void SimJoystick::UnplugLocked() {
  if (!plugged_) return;
  plugged_ = false;
  auto* tb = static_cast<UMockdevTestbed*>(testbed_.Umockdev());
  for (auto it = syspaths_.rbegin(); it != syspaths_.rend(); ++it) umockdev_testbed_remove_device(tb, it->c_str());
  syspaths_.clear();
  std::error_code ec;
  std::filesystem::remove(testbed_.RootDir() + DevicePath(), ec);
  // The last writer goes: readers see a hang-up and end of file.
  RawClose(writeFd_);
  writeFd_ = -1;
}

void SimJoystick::Unplug() {
  std::lock_guard lock(mu_);
  UnplugLocked();
}

void SimJoystick::Plug() {
  std::lock_guard lock(mu_);
  if (!PlugLocked()) Die("cannot plug " + DevicePath() + " in again");
}

bool SimJoystick::Plugged() const {
  std::lock_guard lock(mu_);
  return plugged_;
}

uint32_t SimJoystick::NowLocked() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
}

void SimJoystick::ApplyLocked(const js_event& e) {
  if ((e.type & JS_EVENT_BUTTON) && e.number < buttons_.size()) buttons_[e.number] = e.value != 0;
  if ((e.type & JS_EVENT_AXIS) && e.number < axes_.size()) axes_[e.number] = e.value;
}

bool SimJoystick::WriteLocked(std::span<const js_event> records) {
  if (!plugged_) return false;
  // Whole records only: a pipe write of at most PIPE_BUF bytes is atomic.
  for (const js_event& e : records) {
    if (RawWrite(writeFd_, &e, sizeof e) != static_cast<long>(sizeof e)) return false;
  }
  return true;
}

bool SimJoystick::Play(std::span<const js_event> script) {
  std::lock_guard lock(mu_);
  for (const js_event& e : script) ApplyLocked(e);
  return WriteLocked(script);
}

bool SimJoystick::SetButton(uint8_t number, bool pressed) {
  std::lock_guard lock(mu_);
  const js_event e{NowLocked(), static_cast<int16_t>(pressed ? 1 : 0), JS_EVENT_BUTTON, number};
  ApplyLocked(e);
  return WriteLocked({&e, 1});
}

bool SimJoystick::SetAxis(uint8_t number, int16_t value) {
  std::lock_guard lock(mu_);
  const js_event e{NowLocked(), value, JS_EVENT_AXIS, number};
  ApplyLocked(e);
  return WriteLocked({&e, 1});
}

std::vector<int16_t> SimJoystick::Axes() const {
  std::lock_guard lock(mu_);
  return axes_;
}

std::vector<bool> SimJoystick::Buttons() const {
  std::lock_guard lock(mu_);
  return buttons_;
}

int SimJoystick::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

bool SimJoystick::WaitForOpens(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return opened_.wait_for(lock, timeout, [&] { return opens_ >= count; });
}

void SimJoystick::OnOpen() {
  std::lock_guard lock(mu_);
  if (!plugged_) return;
  // Like the kernel: a new client first gets the whole state, and nothing written before.
  // Called at the client's first ioctl request; a reader asks for the counts and the name
  // before it reads, so the records are in the pipe before its first read.
  char stale[512];
  while (RawRead(writeFd_, stale, sizeof stale) > 0) {
  }
  std::vector<js_event> init;
  const uint32_t now = NowLocked();
  for (size_t i = 0; i < buttons_.size(); ++i) {
    init.push_back({now, static_cast<int16_t>(buttons_[i] ? 1 : 0), JS_EVENT_BUTTON | JS_EVENT_INIT,
                    static_cast<uint8_t>(i)});
  }
  for (size_t i = 0; i < axes_.size(); ++i) {
    init.push_back({now, axes_[i], JS_EVENT_AXIS | JS_EVENT_INIT, static_cast<uint8_t>(i)});
  }
  WriteLocked(init);
  ++opens_;
  opened_.notify_all();
}

std::pair<long, int> SimJoystick::OnIoctl(unsigned long request, void* arg) {
  auto* client = static_cast<UMockdevIoctlClient*>(arg);
  std::lock_guard lock(mu_);
  if (!plugged_) return {-1, ENODEV};
  UMockdevIoctlData* data = umockdev_ioctl_client_get_arg(client);
  auto write_out = [&](const void* bytes, size_t n) -> std::pair<long, int> {
    GError* error = nullptr;
    UMockdevIoctlData* out = umockdev_ioctl_data_resolve(data, 0, n, &error);
    if (error != nullptr) {
      g_error_free(error);
      if (out != nullptr) g_object_unref(out);
      return {-1, EFAULT};
    }
    std::memcpy(out->data, bytes, n);
    g_object_unref(out);
    return {0, 0};
  };
  if (request == JSIOCGAXES) {
    const uint8_t n = static_cast<uint8_t>(options_.axes);
    return write_out(&n, 1);
  }
  if (request == JSIOCGBUTTONS) {
    const uint8_t n = static_cast<uint8_t>(options_.buttons);
    return write_out(&n, 1);
  }
  if ((request & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT)) == JSIOCGNAME(0)) {
    // As joydev: at most `len` bytes of the zero-terminated name; the result is the count.
    const size_t len = _IOC_SIZE(request);
    const size_t n = std::min(len, options_.name.size() + 1);
    if (n == 0) return {0, 0};
    std::string bytes = options_.name.substr(0, n);
    bytes.resize(n, '\0');
    auto r = write_out(bytes.data(), n);
    if (r.second != 0) return r;
    return {static_cast<long>(n), 0};
  }
  return {-1, ENOTTY};
}

}  // namespace tests::sim

static void tests_sim_joystick_handler_class_init(TestsSimJoystickHandlerClass* klass) {
  UMockdevIoctlBaseClass* base = UMOCKDEV_IOCTL_BASE_CLASS(klass);
  base->handle_ioctl = tests::sim::HandleIoctl;
  G_OBJECT_CLASS(klass)->finalize = tests::sim::Finalize;
}

static void tests_sim_joystick_handler_init(TestsSimJoystickHandler* self) {
  self->life = new std::shared_ptr<tests::sim::internal::JoystickHandlerLife>();
}
