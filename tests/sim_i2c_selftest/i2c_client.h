// A plain i2c-dev client, as any program would write one: open/ioctl/read/write on /dev/i2c-N.
// Used by the self-tests in-process and by the sim_i2c_probe child program.
#pragma once

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tests::sim::selftest {

// Failures are errno values.
class I2cClient {
 public:
  // The constructor is private, so a client starts out with a descriptor that open has accepted; a
  // failed open comes back as its errno.
  static std::expected<I2cClient, int> Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return std::unexpected(errno);
    return I2cClient(fd);
  }
  // Leaves -1 in the source, so its destructor closes nothing and the descriptor keeps a single
  // owner. Returning clients from Open and storing them in a vector depend on this.
  I2cClient(I2cClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The descriptor held so far moves into the source object and is closed when that object is
  // destroyed, not at the assignment.
  I2cClient& operator=(I2cClient&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~I2cClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }

  // The address stays bound to this descriptor for later Write, Read and SMBus calls, while
  // WriteRead carries its own. With force, the kernel accepts an address that a driver already
  // holds. Returns 0 or an errno value.
  int SetAddress(uint16_t address, bool force = false) const {
    return ::ioctl(fd_, force ? I2C_SLAVE_FORCE : I2C_SLAVE, static_cast<unsigned long>(address)) < 0 ? errno : 0;
  }

  std::expected<unsigned long, int> Functions() const {
    unsigned long funcs = 0;
    if (::ioctl(fd_, I2C_FUNCS, &funcs) < 0) return std::unexpected(errno);
    return funcs;
  }

  int Write(const std::vector<uint8_t>& bytes) const {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) return errno;
    // A short write does not set errno, so it is reported as EIO.
    return n == static_cast<ssize_t>(bytes.size()) ? 0 : EIO;
  }

  std::expected<std::vector<uint8_t>, int> Read(size_t count) const {
    std::vector<uint8_t> out(count);
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0) return std::unexpected(errno);
    // Shrinks the result to the bytes that arrived, so a short read is visible as a smaller
    // vector.
    out.resize(static_cast<size_t>(n));
    return out;
  }

  // One I2C_RDWR call: a write message then a read message with a repeated start between them.
  std::expected<std::vector<uint8_t>, int> WriteRead(uint16_t address, std::vector<uint8_t> bytes, size_t count) const {
    std::vector<uint8_t> in(count);
    i2c_msg msgs[2] = {{address, 0, static_cast<uint16_t>(bytes.size()), bytes.data()},
                       {address, I2C_M_RD, static_cast<uint16_t>(in.size()), in.data()}};
    i2c_rdwr_ioctl_data request{msgs, 2};
    // On success I2C_RDWR returns the number of messages carried out, so a value other than 2
    // means the pair was not completed.
    const int n = ::ioctl(fd_, I2C_RDWR, &request);
    if (n < 0) return std::unexpected(errno);
    if (n != 2) return std::unexpected(EIO);
    return in;
  }

  // SMBus "read byte data" and "read word data" through I2C_SMBUS.
  std::expected<uint8_t, int> ReadByteData(uint8_t command) const {
    i2c_smbus_data data{};
    if (Smbus(I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data) != 0) return std::unexpected(errno);
    return data.byte;
  }
  // SMBus sends the low byte of a word first. A chip that sends its high byte first therefore
  // appears swapped: 0x1F then 0x40 is returned as 0x401F.
  std::expected<uint16_t, int> ReadWordData(uint8_t command) const {
    i2c_smbus_data data{};
    if (Smbus(I2C_SMBUS_READ, command, I2C_SMBUS_WORD_DATA, &data) != 0) return std::unexpected(errno);
    return data.word;
  }
  int WriteByteData(uint8_t command, uint8_t value) const {
    i2c_smbus_data data{};
    data.byte = value;
    return Smbus(I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA, &data) != 0 ? errno : 0;
  }
  std::expected<std::vector<uint8_t>, int> ReadI2cBlock(uint8_t command, uint8_t count) const {
    i2c_smbus_data data{};
    // In the block layout, element 0 holds the length and the data starts at element 1, which is
    // why the result is copied from block + 1.
    data.block[0] = count;
    if (Smbus(I2C_SMBUS_READ, command, I2C_SMBUS_I2C_BLOCK_DATA, &data) != 0) return std::unexpected(errno);
    return std::vector<uint8_t>(data.block + 1, data.block + 1 + data.block[0]);
  }

 private:
  explicit I2cClient(int fd) : fd_(fd) {}

  // Returns the raw ioctl result and leaves errno untouched; the callers read errno straight
  // afterwards, so nothing that may change it belongs in between.
  int Smbus(uint8_t read_write, uint8_t command, uint32_t size, i2c_smbus_data* data) const {
    i2c_smbus_ioctl_data request{read_write, command, size, data};
    return ::ioctl(fd_, I2C_SMBUS, &request);
  }

  int fd_ = -1;
};

}  // namespace tests::sim::selftest
