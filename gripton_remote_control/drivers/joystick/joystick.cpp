#include "gripton_remote_control/drivers/joystick/joystick.h"

#include <fcntl.h>
#include <linux/joystick.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "lmf_lib/helpers/os_error.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::drivers::joystick {

// Our copies of the kernel's interface must match its header.
static_assert(kJSIOCGAXES == JSIOCGAXES);
static_assert(kJSIOCGBUTTONS == JSIOCGBUTTONS);
static_assert(kJSIOCGNAME(255) == JSIOCGNAME(255));
static_assert(sizeof(event) == sizeof(js_event));
static_assert(_JS_EVENT_BUTTON == JS_EVENT_BUTTON && _JS_EVENT_AXIS == JS_EVENT_AXIS &&
              _JS_EVENT_INIT == JS_EVENT_INIT);

namespace {

using lmf_lib::helpers::PathError;
using lmf_lib::helpers::SyscallError;

// Bounds the reads of Open: a device that never stops sending cannot hold it.
constexpr int kInitialReads = 4096;

const platform::Error& ErrAgain() {
  static const platform::Error err = platform::Error::New("resource temporarily unavailable");
  return err;
}

event Decode(const std::array<uint8_t, 8>& b) {
  event e{};
  e.Time = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  e.Value = static_cast<int16_t>(uint16_t(b[4]) | uint16_t(b[5]) << 8);
  e.Type = b[6];
  e.Number = b[7];
  return e;
}

class joystickImpl final : public Joystick {
 public:
  joystickImpl(std::string path, int fd, int stopFd, int axisCount, int buttonCount, std::string name)
      : path_(std::move(path)),
        stopFd_(stopFd),
        axisCount_(axisCount),
        buttonCount_(buttonCount),
        name_(std::move(name)) {
    state_.AxisData.assign(static_cast<size_t>(axisCount_), 0);
    // What the device has ready now (the kernel's initial-state records) is
    // taken before returning, so the first snapshot shows the real state.
    for (int i = 0; i < kInitialReads && readOnce(fd).ok(); ++i) {
    }
    reader_ = std::thread([this, fd] { read(fd); });
  }
  ~joystickImpl() override { Close(); }
  joystickImpl(const joystickImpl&) = delete;
  joystickImpl& operator=(const joystickImpl&) = delete;

  int AxisCount() const override { return axisCount_; }
  int ButtonCount() const override { return buttonCount_; }
  std::string Name() const override { return name_; }

  void Close() override {
    if (!reader_.joinable()) return;
    // A close() from here would not wake a reader blocked on the descriptor
    // and would free its number while the reader still uses it: the reader
    // is woken through the eventfd and closes the device itself.
    const uint64_t one = 1;
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
    ::close(stopFd_);
    stopFd_ = -1;
  }

  std::pair<State, platform::Error> Read() const override {
    std::shared_lock lock(mu_);
    return {state_, readerr_};
  }

 private:
  // One read of what the device has: nil when something was read, ErrAgain
  // when nothing is ready, else the read's failure.
  platform::Error readOnce(int fd) {
    const ssize_t n = ::read(fd, buf_.data() + have_, buf_.size() - have_);
    if (n < 0) {
      if (errno == EINTR) return {};
      if (errno == EAGAIN) return ErrAgain();
      return PathError("read", path_, errno);
    }
    if (n == 0) return platform::Error::New("EOF");
    have_ += static_cast<size_t>(n);
    if (have_ == buf_.size()) {
      have_ = 0;
      apply(Decode(buf_));
    }
    return {};
  }

  // The reader: takes events until the device fails or Close asks it to end.
  void read(int fd) {
    platform::Error err;
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stopFd_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        err = SyscallError("poll", errno);
        break;
      }
      if (fds[1].revents != 0) {
        err = platform::Error::New("read " + path_ + ": file already closed");
        break;
      }
      if (fds[0].revents == 0) continue;
      // Readable, hung up or failed: the read tells which.
      err = readOnce(fd);
      if (err.Is(ErrAgain())) continue;
      if (err) break;
    }
    ::close(fd);
    std::unique_lock lock(mu_);
    readerr_ = err;
  }

  void apply(const event& e) {
    if (e.Type & _JS_EVENT_BUTTON) {
      if (e.Number >= 32) return;
      std::unique_lock lock(mu_);
      if (e.Value != 0) {
        state_.Buttons |= 1U << e.Number;
      } else {
        state_.Buttons &= ~(1U << e.Number);
      }
    }
    if (e.Type & _JS_EVENT_AXIS) {
      if (e.Number >= axisCount_) return;
      std::unique_lock lock(mu_);
      state_.AxisData[e.Number] = e.Value;
    }
  }

  const std::string path_;
  int stopFd_;
  const int axisCount_;
  const int buttonCount_;
  const std::string name_;
  mutable std::shared_mutex mu_;
  State state_;              // guarded by mu_
  platform::Error readerr_;  // guarded by mu_
  // The reader's own (and Open's, before the reader starts).
  std::array<uint8_t, 8> buf_{};
  size_t have_ = 0;
  std::thread reader_;
};

}  // namespace

std::expected<std::unique_ptr<Joystick>, platform::Error> Open(int id) {
  const std::string path = platform::GoSprintf("/dev/input/js%d", id);
  // While no pad is plugged in, the watcher asks again whenever the input
  // directory changes. A missing node is answered without open(): the device
  // simulation the program runs under in tests leaks a descriptor for every
  // open() that fails, and a missing node looks the same to the caller either
  // way.
  if (::access(path.c_str(), F_OK) != 0) return std::unexpected(PathError("open", path, errno));
  // Non-blocking: the reader reads only what poll() reported, so it never
  // sleeps anywhere but in poll().
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    return std::unexpected(SyscallError(op, err));
  };
  uint8_t axes = 0;
  uint8_t buttons = 0;
  std::array<char, 256> name{};
  if (::ioctl(fd, kJSIOCGAXES, &axes) < 0) return fail("ioctl", errno);
  if (::ioctl(fd, kJSIOCGBUTTONS, &buttons) < 0) return fail("ioctl", errno);
  if (::ioctl(fd, kJSIOCGNAME(255), name.data()) < 0) return fail("ioctl", errno);
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) return fail("eventfd", errno);
  return std::make_unique<joystickImpl>(path, fd, stopFd, axes, buttons, std::string(name.data()));
}

}  // namespace gripton_remote_control::drivers::joystick
