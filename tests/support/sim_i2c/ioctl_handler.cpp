/*
 * Answers read, write and ioctl calls on a simulated I2C device node by turning them into message
 * transfers on a Bus. The class functions set up at the end go through Serve, which locks the
 * shared HandlerLife, wraps the Bus and the descriptor's ClientState in a short-lived I2cDev, and
 * completes the call with the Result it gets back. I2cDev checks the arguments, maps the caller's
 * memory through Resolve and sends the messages. The ClientState outlives the single call, so a
 * bound address and the generation recorded at connect time carry over to later calls.
 */
#include "tests/support/sim_i2c/ioctl_handler.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "tests/support/sim_i2c/sim_i2c.h"

// GObject boilerplate: a UMockdevIoctlBase subclass whose instances point at their Bus.
extern "C" {
// GObject allocates instances as zeroed raw memory and runs no C++ constructor, so the shared_ptr
// lives on the heap behind a plain pointer: the init function creates it and Finalize deletes it.
// The parent must stay the first member, because the code casts between the two types.
struct TestsSimI2cHandler {
  UMockdevIoctlBase parent_instance;
  std::shared_ptr<tests::sim::internal::HandlerLife>* life;
};
struct TestsSimI2cHandlerClass {
  UMockdevIoctlBaseClass parent_class;
};
}

// The macro declares the class and instance init functions at global scope, which is why they are
// defined outside the namespace at the end. It also supplies the parent class pointer that
// Finalize chains to.
G_DEFINE_TYPE(TestsSimI2cHandler, tests_sim_i2c_handler, UMOCKDEV_TYPE_IOCTL_BASE)

namespace tests::sim::internal {
namespace {

// The kernel's limits for one i2c-dev message and one I2C_RDWR call.
constexpr size_t kMaxMessage = 8192;
constexpr uint32_t kMaxRdwrMessages = I2C_RDWR_IOCTL_MAX_MSGS;

// What the kernel keeps per open file: the bound address, ten-bit mode, and (here) the adapter
// generation it was opened on.
struct ClientState {
  uint16_t address = 0;
  bool tenbit = false;
  uint64_t generation = 0;
};

constexpr char kStateKey[] = "tests-sim-i2c-client";

// Returns the state attached to the client object, creating it on first use with the bus's current
// generation. The client owns it: GObject runs the deleter when the client is finalized.
ClientState* StateOf(UMockdevIoctlClient* client, const Bus& bus) {
  auto* state = static_cast<ClientState*>(g_object_get_data(G_OBJECT(client), kStateKey));
  if (state == nullptr) {
    state = new ClientState{.generation = BusGeneration(bus)};
    g_object_set_data_full(G_OBJECT(client), kStateKey, state,
                           [](gpointer p) { delete static_cast<ClientState*>(p); });
  }
  return state;
}

// A resolved block of the client's memory; the local copy is written back on completion when
// it was changed.
class Mapped {
 public:
  Mapped() = default;
  explicit Mapped(UMockdevIoctlData* data) : data_(data) {}
  Mapped(Mapped&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  // Swapping hands the old reference to `other`, whose destructor drops it, so neither reference
  // leaks or is released twice.
  Mapped& operator=(Mapped&& other) noexcept {
    std::swap(data_, other.data_);
    return *this;
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped() {
    if (data_ != nullptr) g_object_unref(data_);
  }
  explicit operator bool() const { return data_ != nullptr; }
  UMockdevIoctlData* get() const { return data_; }
  uint8_t* bytes() const { return data_->data; }
  template <typename T>
  T* as() const {
    return reinterpret_cast<T*>(data_->data);
  }

 private:
  UMockdevIoctlData* data_ = nullptr;
};

// Maps `len` bytes behind the pointer at `offset` of `data`; empty for a null pointer or a
// failed read of the client's memory.
Mapped Resolve(UMockdevIoctlData* data, size_t offset, size_t len) {
  GError* error = nullptr;
  UMockdevIoctlData* out = umockdev_ioctl_data_resolve(data, offset, len, &error);
  if (error != nullptr) {
    g_error_free(error);
    if (out != nullptr) g_object_unref(out);
    return {};
  }
  return Mapped(out);
}

struct Result {
  long value;
  int error;
};
constexpr Result Ok(long value = 0) { return {value, 0}; }
constexpr Result Fail(int error) { return {-1, error}; }

class I2cDev {
 public:
  I2cDev(Bus& bus, ClientState& state) : bus_(bus), state_(state) {}

  Result Ioctl(unsigned long request, UMockdevIoctlData* arg) {
    // For requests that take a number, the argument word is the value itself; for the others it is
    // a pointer, which Resolve follows from offset 0 of the same block.
    const unsigned long value = *reinterpret_cast<const unsigned long*>(arg->data);
    switch (request) {
      case I2C_SLAVE:
      case I2C_SLAVE_FORCE:
        // The limit depends on the mode set earlier by I2C_TENBIT: 0x80 gives EINVAL in seven-bit
        // mode but is accepted in ten-bit mode, which goes up to 0x3FF.
        if (value > 0x3FF || (!state_.tenbit && value > 0x7F)) return Fail(EINVAL);
        state_.address = static_cast<uint16_t>(value);
        return Ok();
      case I2C_TENBIT:
        state_.tenbit = value != 0;
        return Ok();
      case I2C_PEC:
      case I2C_RETRIES:
      case I2C_TIMEOUT:
        return Ok();
      case I2C_FUNCS: {
        Mapped out = Resolve(arg, 0, sizeof(unsigned long));
        if (!out) return Fail(EFAULT);
        *out.as<unsigned long>() = bus_.Functionality();
        return Ok();
      }
      case I2C_RDWR:
        return Rdwr(arg);
      case I2C_SMBUS:
        return Smbus(arg);
      default:
        return Fail(ENOTTY);
    }
  }

  // Reads from the address bound by I2C_SLAVE, or 0 if none was bound. A longer request is
  // shortened to the message limit and the shortened count is returned: asking for 10000 bytes
  // yields 8192.
  Result Read(uint8_t* buffer, size_t count) {
    if (!PlainI2c()) return Fail(EOPNOTSUPP);
    count = std::min(count, kMaxMessage);
    const int err = Transfer(state_.address, Direction::kRead, {buffer, count}, 0);
    return err ? Fail(err) : Ok(static_cast<long>(count));
  }

  Result Write(uint8_t* buffer, size_t count) {
    if (!PlainI2c()) return Fail(EOPNOTSUPP);
    count = std::min(count, kMaxMessage);
    const int err = Transfer(state_.address, Direction::kWrite, {buffer, count}, 0);
    return err ? Fail(err) : Ok(static_cast<long>(count));
  }

 private:
  bool PlainI2c() const { return (bus_.Functionality() & I2C_FUNC_I2C) != 0; }

  // Descriptors opened before an unplug stay dead after the adapter comes back.
  int Transfer(uint16_t address, Direction direction, std::span<uint8_t> bytes, uint64_t transaction) {
    if (state_.generation != BusGeneration(bus_)) return ENODEV;
    return bus_.Transfer(address, direction, bytes, transaction);
  }

  Result Rdwr(UMockdevIoctlData* arg) {
    if (!PlainI2c()) return Fail(EOPNOTSUPP);
    Mapped request = Resolve(arg, 0, sizeof(i2c_rdwr_ioctl_data));
    if (!request) return Fail(EFAULT);
    const uint32_t count = request.as<i2c_rdwr_ioctl_data>()->nmsgs;
    if (count == 0 || count > kMaxRdwrMessages) return Fail(EINVAL);
    Mapped messages = Resolve(request.get(), offsetof(i2c_rdwr_ioctl_data, msgs), count * sizeof(i2c_msg));
    if (!messages) return Fail(EFAULT);
    auto* msgs = messages.as<i2c_msg>();

    // The kernel checks and copies every message before the first one goes out.
    std::vector<Mapped> buffers(count);
    for (uint32_t i = 0; i < count; ++i) {
      if (msgs[i].len > kMaxMessage) return Fail(EINVAL);
      if (msgs[i].flags & I2C_M_RECV_LEN) return Fail(EOPNOTSUPP);
      // The pointer of an empty message is not followed, so it may be null; the empty Mapped left
      // here becomes an empty span in the sending loop.
      if (msgs[i].len == 0) continue;
      buffers[i] = Resolve(messages.get(), i * sizeof(i2c_msg) + offsetof(i2c_msg, buf), msgs[i].len);
      if (!buffers[i]) return Fail(EFAULT);
    }
    const uint64_t transaction = bus_.NewTransaction();
    for (uint32_t i = 0; i < count; ++i) {
      const auto direction = (msgs[i].flags & I2C_M_RD) ? Direction::kRead : Direction::kWrite;
      std::span<uint8_t> bytes = buffers[i] ? std::span<uint8_t>(buffers[i].bytes(), msgs[i].len) : std::span<uint8_t>();
      // The first failure ends the call, but the messages before it have already gone out on the
      // bus.
      if (const int err = Transfer(msgs[i].addr, direction, bytes, transaction)) return Fail(err);
    }
    return Ok(count);
  }

  // SMBus transfers, emulated with I2C messages the way the kernel does for plain I2C adapters.
  Result Smbus(UMockdevIoctlData* arg) {
    // There is no PlainI2c check here, so an adapter without I2C_FUNC_I2C still serves SMBus
    // requests although it refuses Read, Write and I2C_RDWR.
    Mapped request = Resolve(arg, 0, sizeof(i2c_smbus_ioctl_data));
    if (!request) return Fail(EFAULT);
    const auto req = *request.as<i2c_smbus_ioctl_data>();
    const uint32_t size = req.size;
    const bool read = req.read_write == I2C_SMBUS_READ;
    if (req.read_write != I2C_SMBUS_READ && req.read_write != I2C_SMBUS_WRITE) return Fail(EINVAL);
    if (size > I2C_SMBUS_I2C_BLOCK_DATA) return Fail(EINVAL);

    const uint8_t command = req.command;
    const uint16_t address = state_.address;
    // The write and read phases share one number, so the log shows them as one group.
    const uint64_t transaction = bus_.NewTransaction();
    auto write = [&](std::vector<uint8_t> bytes) { return Transfer(address, Direction::kWrite, bytes, transaction); };
    auto read_into = [&](uint8_t* out, size_t n) { return Transfer(address, Direction::kRead, {out, n}, transaction); };

    // A quick command carries no data: its direction is the whole message, sent as a zero-length
    // transfer.
    if (size == I2C_SMBUS_QUICK) {
      uint8_t none = 0;
      const int err = Transfer(address, read ? Direction::kRead : Direction::kWrite, {&none, 0}, transaction);
      return err ? Fail(err) : Ok();
    }
    // The byte to send travels in the command field, so this case must return before the data
    // pointer, which may be null here, is resolved.
    if (size == I2C_SMBUS_BYTE && !read) {
      const int err = write({command});
      return err ? Fail(err) : Ok();
    }

    // The data block the kernel copies in and out: a byte, a word or the whole union.
    size_t data_size = sizeof(i2c_smbus_data);
    if (size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA) data_size = 1;
    if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL) data_size = 2;
    Mapped mapped = Resolve(request.get(), offsetof(i2c_smbus_ioctl_data, data), data_size);
    // Resolve returns the same empty result for a null pointer and for unreadable memory; the
    // pointer itself tells the two apart.
    if (!mapped) return Fail(request.as<i2c_smbus_ioctl_data>()->data == nullptr ? EINVAL : EFAULT);
    uint8_t* data = mapped.bytes();
    uint8_t* block = data;  // block[0] is the length, block[1..] the bytes

    int err = 0;
    switch (size) {
      case I2C_SMBUS_BYTE:  // a read: one byte from the chip
        err = read_into(data, 1);
        break;
      case I2C_SMBUS_BYTE_DATA:
        err = read ? write({command}) : write({command, data[0]});
        if (!err && read) err = read_into(data, 1);
        break;
      case I2C_SMBUS_WORD_DATA:
        err = read ? write({command}) : write({command, data[0], data[1]});
        if (!err && read) err = read_into(data, 2);  // the word is little-endian in memory
        break;
      case I2C_SMBUS_PROC_CALL:
        err = write({command, data[0], data[1]});
        if (!err) err = read_into(data, 2);
        break;
      case I2C_SMBUS_BLOCK_DATA:
      case I2C_SMBUS_BLOCK_PROC_CALL:
        // The count is checked before the message is built, so a bad one sends nothing. The count
        // byte itself goes on the wire: command 0x10 with block {2, 0xAA, 0xBB} sends 10 02 AA BB.
        // A block write then stops at the break, while a process call goes on to the counted read.
        if (!read || size == I2C_SMBUS_BLOCK_PROC_CALL) {
          if (block[0] == 0 || block[0] > I2C_SMBUS_BLOCK_MAX) return Fail(EINVAL);
          std::vector<uint8_t> bytes{command};
          bytes.insert(bytes.end(), block, block + 1 + block[0]);
          err = write(std::move(bytes));
          if (err || size == I2C_SMBUS_BLOCK_DATA) break;
        } else {
          err = write({command});
          if (err) break;
        }
        err = ReadCounted(address, transaction, block);
        break;
      case I2C_SMBUS_I2C_BLOCK_BROKEN:
      case I2C_SMBUS_I2C_BLOCK_DATA: {
        if (read) {
          const uint8_t len = size == I2C_SMBUS_I2C_BLOCK_BROKEN ? I2C_SMBUS_BLOCK_MAX : block[0];
          if (len == 0 || len > I2C_SMBUS_BLOCK_MAX) return Fail(EINVAL);
          err = write({command});
          if (!err) err = read_into(block + 1, len);
          if (!err) block[0] = len;
        } else {
          if (block[0] == 0 || block[0] > I2C_SMBUS_BLOCK_MAX) return Fail(EINVAL);
          std::vector<uint8_t> bytes{command};
          // Unlike the SMBus block write, this leaves the count byte out: command 0x10 with block
          // {2, 0xAA, 0xBB} sends 10 AA BB.
          bytes.insert(bytes.end(), block + 1, block + 1 + block[0]);
          err = write(std::move(bytes));
        }
        break;
      }
      default:
        return Fail(EINVAL);
    }
    return err ? Fail(err) : Ok();
  }

  // An SMBus block read: the chip's first byte is the count of the bytes that follow.
  int ReadCounted(uint16_t address, uint64_t transaction, uint8_t* block) {
    // Both parts land in a local buffer and reach `block` only when both reads succeed. The count
    // is checked before it sizes the second read: 0 or anything above 32 gives EPROTO, while 32
    // fills the 33-byte buffer exactly.
    uint8_t buffer[1 + I2C_SMBUS_BLOCK_MAX] = {};
    if (const int err = Transfer(address, Direction::kRead, {buffer, 1}, transaction)) return err;
    if (buffer[0] == 0 || buffer[0] > I2C_SMBUS_BLOCK_MAX) return EPROTO;
    if (const int err = Transfer(address, Direction::kRead, {buffer + 1, buffer[0]}, transaction)) return err;
    std::memcpy(block, buffer, 1 + buffer[0]);
    return 0;
  }

  Bus& bus_;
  ClientState& state_;
};

HandlerLife& LifeOf(UMockdevIoctlBase* base) {
  return **reinterpret_cast<TestsSimI2cHandler*>(base)->life;
}

// Runs `serve` (which completes the call) with the bus, or fails the call once the Testbed is gone.
template <typename F>
gboolean Serve(UMockdevIoctlBase* base, UMockdevIoctlClient* client, F serve) {
  HandlerLife& life = LifeOf(base);
  // Held until the call is completed, so code that clears `bus` under this lock waits for a
  // running transfer to end.
  std::lock_guard lock(life.mu);
  if (life.bus == nullptr) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  I2cDev dev(*life.bus, *StateOf(client, *life.bus));
  const Result r = serve(dev);
  umockdev_ioctl_client_complete(client, r.value, r.error);
  return TRUE;
}

gboolean HandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  return Serve(base, client, [&](I2cDev& dev) {
    return dev.Ioctl(umockdev_ioctl_client_get_request(client), umockdev_ioctl_client_get_arg(client));
  });
}

gboolean HandleRead(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  return Serve(base, client, [&](I2cDev& dev) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    return dev.Read(arg->data, static_cast<size_t>(arg->data_len));
  });
}

gboolean HandleWrite(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  return Serve(base, client, [&](I2cDev& dev) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    return dev.Write(arg->data, static_cast<size_t>(arg->data_len));
  });
}

// A new descriptor belongs to the adapter generation it was opened in.
void ClientConnected(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  HandlerLife& life = LifeOf(base);
  std::lock_guard lock(life.mu);
  // Creating the state now matters: left to the first call, a descriptor opened before an unplug
  // and first used after the replug would record the new generation and look alive.
  if (life.bus != nullptr) StateOf(client, *life.bus);
}

void Finalize(GObject* object) {
  auto* self = reinterpret_cast<TestsSimI2cHandler*>(object);
  delete self->life;
  self->life = nullptr;
  G_OBJECT_CLASS(tests_sim_i2c_handler_parent_class)->finalize(object);
}

}  // namespace

// Fills the empty shared_ptr made by the init function. Until then LifeOf would dereference null,
// so the handler must not be attached to a device before this returns.
void* NewI2cHandler(std::shared_ptr<HandlerLife> life) {
  auto* handler = static_cast<TestsSimI2cHandler*>(g_object_new(tests_sim_i2c_handler_get_type(), nullptr));
  *handler->life = std::move(life);
  return handler;
}

}  // namespace tests::sim::internal

// GObject runs this once for the type, before the first instance is created.
static void tests_sim_i2c_handler_class_init(TestsSimI2cHandlerClass* klass) {
  UMockdevIoctlBaseClass* base = UMOCKDEV_IOCTL_BASE_CLASS(klass);
  base->handle_ioctl = tests::sim::internal::HandleIoctl;
  base->handle_read = tests::sim::internal::HandleRead;
  base->handle_write = tests::sim::internal::HandleWrite;
  base->client_connected = tests::sim::internal::ClientConnected;
  G_OBJECT_CLASS(klass)->finalize = tests::sim::internal::Finalize;
}

static void tests_sim_i2c_handler_init(TestsSimI2cHandler* self) {
  self->life = new std::shared_ptr<tests::sim::internal::HandlerLife>();
}
