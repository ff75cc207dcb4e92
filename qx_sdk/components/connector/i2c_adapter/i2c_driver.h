// The I2C bus device as the adapter uses it: one open "/dev/i2c-N" bound to one
// slave address, and the lookup of the bus number that belongs to an adapter
// model in the bus list (the i2c-dev class in sysfs, as `i2cdetect -l` lists it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace qx_sdk::components::connector::i2c_adapter {

// Model name used to find the bus ("ch341", "cp2112"; empty for the plain adapter).
using I2cModel = std::string;

// The Linux i2c-dev request that binds an open bus device to a slave address
// (<linux/i2c-dev.h> defines the same value as a macro).
#ifndef I2C_SLAVE
inline constexpr unsigned long I2C_SLAVE = 0x0703;
#endif
// No bus given: find it from the model.
inline constexpr int64_t undefinedBus = -1;
// The bus of the plain adapter, and of any lookup that does not find one.
inline constexpr int64_t kDefaultBus = 2;

// "number for this I2C adapter model was not found".
extern const platform::Error BusNotFound;

// One open bus device. Calls on one driver are serialised by its owner (the
// adapter's transfer lock); the driver itself holds no lock.
class I2CDriver {
 public:
  virtual ~I2CDriver() = default;
  virtual platform::Error Close() = 0;
  // Opens the bus (undefinedBus: the model's bus) and binds it to `address`;
  // gives the bus used.
  virtual std::pair<int64_t, platform::Error> Open(int64_t bus, uint8_t address) = 0;
  virtual std::pair<int64_t, platform::Error> Read(std::span<uint8_t> buffer) = 0;
  virtual std::pair<int64_t, platform::Error> Write(std::span<const uint8_t> bytes) = 0;
};

// The driver over the kernel's i2c-dev interface. The descriptor is opened
// close-on-exec with plain open() and released when the driver goes.
class SystemI2CDriver final : public I2CDriver {
 public:
  explicit SystemI2CDriver(I2cModel model) : model(std::move(model)) {}
  ~SystemI2CDriver() override;
  SystemI2CDriver(const SystemI2CDriver&) = delete;
  SystemI2CDriver& operator=(const SystemI2CDriver&) = delete;

  // Without a file: "The connection is already closed". Otherwise closes it;
  // the file stays (closed), so a second close reports it as already closed.
  platform::Error Close() override;
  // "The connection is already open" while a file is held (closed or not).
  std::pair<int64_t, platform::Error> Open(int64_t bus, uint8_t address) override;
  std::pair<int64_t, platform::Error> Read(std::span<uint8_t> buffer) override;
  std::pair<int64_t, platform::Error> Write(std::span<const uint8_t> bytes) override;

 private:
  // The open bus device: its path, its descriptor (-1 once closed).
  struct file {
    std::string name;
    int fd = -1;
  };
  std::unique_ptr<file> f;
  I2cModel model;
};

// The bus of an adapter model: an empty model gives 2 without asking; else
// the first line of the bus list (AdapterList) that names "i2c-<N>" and later
// the model (in any case) gives N. Failures: (2, BusNotFound) when no line
// matches, (0, "DeviceWriter linux getBus Atoi:%s") when the match has no
// usable number. Reads the list anew on every call.
std::pair<int64_t, platform::Error> getBus(std::string_view model);

// The adapters `i2cdetect -l` lists, read from the i2c-dev class directory
// (`classDir`) the way the tool reads it but without starting it or probing
// each bus: one "i2c-<N>\t<name>" line per entry "i2c-<N>" whose name can be
// read (from <entry>/name, <entry>/device/name or <entry>/device/i2c-*/name),
// ordered by bus number. A class directory that cannot be read lists nothing
// (no i2c-dev adapter), as the tool does; the first time, the reason is
// written to the process's log.
std::string AdapterList(const std::string& classDir = "/sys/class/i2c-dev");

// The matching part of getBus, on a bus list already read.
std::pair<int64_t, platform::Error> BusFromList(std::string_view listing, std::string_view model);

// The text of an errno value the way the adapter's messages quote it
// ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace qx_sdk::components::connector::i2c_adapter
