// The I2C adapter ("i2c_adapter"): the connector through which the SDK reaches
// an I2C bus "/dev/i2c-N". For every slave address in use it keeps one
// connection with its own open bus device bound to that address; linked
// devices (PWM modulator, voltage sensor, GPIO expander) get their address's
// connection as their I2CController.
//
// Locks: `mu`, the transfer lock, is held by every transfer on every
// connection of the adapter and by every close of a connection's device, so a
// descriptor is never closed under a running transfer. `connMu` guards the
// connection table, the bus and the bus mode; it is taken before `mu` and
// held across a whole open (bus lookup included), so a check for a free
// address and the open that takes it are one step.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"
#include "qx_sdk/components/connector/i2c_adapter/i2c_driver.h"
#include "qx_sdk/core/link/controller/controller.h"
#include "qx_sdk/core/link/linkable/linkable.h"
#include "qx_sdk/core/link/protocol/protocol.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::connector::i2c_adapter {

using qxsdk_error::ErrorCode;

inline constexpr ErrorCode ErrCodeAddressIsAlreadyTaken = 211001;
inline constexpr ErrorCode ErrCodeConnectionCreationError = 211002;
inline constexpr ErrorCode ErrCodeErrorClosingConnectionToAddress = 211003;
inline constexpr ErrorCode ErrCodeConnectionToDeviceAtAddressIsAlreadyExists = 211004;
inline constexpr ErrorCode ErrCodeNecessaryToExpandAdapterToSpecificModel = 211005;
inline constexpr ErrorCode ErrCodeErrorCreatingI2CConnection = 211006;
inline constexpr ErrorCode ErrCodeWriteErrorByte = 211007;
inline constexpr ErrorCode ErrCodeErrorReadingFirstByte = 211008;
inline constexpr ErrorCode ErrCodeConnectionAddressDoesNotExist = 211009;
inline constexpr ErrorCode ErrCodeReadingIntoEmptyBufferError = 211010;
inline constexpr ErrorCode ErrCodeSetupBusNumberIncorrectNumberError = 211011;
inline constexpr ErrorCode ErrCodeSetupBusNumberOpenedConnectionError = 211012;

// USB identity of an adapter model.
struct I2CInfo {
  uint16_t Vendor = 0;
  uint16_t Product = 0;
};
inline constexpr uint16_t CH341_VENDOR = 0x1A86;
inline constexpr uint16_t CH341_PRODUCT = 0x5512;
inline constexpr uint16_t CP2112_VENDOR = 0x10C4;
inline constexpr uint16_t CP2112_PRODUCT = 0xEA90;
// The known models' USB identities (informational; nothing looks them up).
const std::map<I2cModel, I2CInfo>& ModelTable();

enum class ConnectorState : int64_t {
  Await = 0,  // idle
  Busy = 1,   // a transfer is running
};

enum class defineBusModeType : uint8_t {
  autoDefined = 0,  // the bus is found from the model at each open
  userDefined = 1,  // the bus set by SetBus is used
};

class I2CConnection;
using Connections = std::map<uint8_t, std::shared_ptr<I2CConnection>>;
using DriverFactory = std::function<std::unique_ptr<I2CDriver>(const I2cModel& model)>;

// A register read (pointer write, then read) as one exchange: no other
// transfer of the bus runs in between to move the chip's pointer.
class I2CRegisterReader {
 public:
  virtual ~I2CRegisterReader() = default;
  // The write (errors as WriteBytes), then a one-byte read (errors as ReadByte).
  virtual std::pair<uint8_t, platform::Error> WriteReadByte(std::span<const uint8_t> bytes) = 0;
  // The write, then one read of up to buffer.size() bytes (errors as ReadBytes).
  virtual std::pair<int64_t, platform::Error> WriteReadBytes(std::span<const uint8_t> bytes,
                                                             std::span<uint8_t> buffer) = 0;
};

// The operations of every I2C adapter as the API sees it.
class IComponentI2C : public virtual base::IBasicComponent {
 public:
  // Always (1, success).
  virtual std::pair<int64_t, platform::Error> BusQuantity(std::string_view driver) = 0;
  // Whether the adapter can be found (reads the bus list anew).
  virtual std::pair<bool, platform::Error> CheckConnection() = 0;
  virtual platform::Error Close(uint8_t address) = 0;
  virtual platform::Error CloseAll() = 0;
  virtual std::pair<std::shared_ptr<I2CConnection>, platform::Error> Connection(uint8_t address) = 0;
  virtual i2c_adapter::Connections Connections() = 0;
  // Always ([0x40], 1, success).
  virtual std::tuple<std::vector<uint8_t>, int64_t, platform::Error> FindDevices(int64_t bus,
                                                                                 std::string_view driver) = 0;
  virtual int64_t GetConnectionsCount() = 0;
  virtual std::pair<std::shared_ptr<core::link::controller::I2CController>, platform::Error> LinkToController(
      const std::shared_ptr<core::link::linkable::I2CLinkableDevice>& device, uint8_t addr) = 0;
  virtual std::pair<std::shared_ptr<I2CConnection>, platform::Error> Open(uint8_t address) = 0;
  // (new bus, previous bus, error).
  virtual std::tuple<int64_t, int64_t, platform::Error> SetBus(int64_t bus) = 0;
  virtual void SetConnection(uint8_t address, std::shared_ptr<I2CConnection> connection) = 0;
  virtual void SetModel(I2cModel model) = 0;
  // The state; never an error.
  virtual std::pair<ConnectorState, platform::Error> State() = 0;
};

// What a connection shares with its adapter: the transfer lock and the
// advisory state. Connections keep it alive, so one that outlives its adapter
// stays safe to call.
struct transferLock {
  std::mutex mu;
  std::atomic<ConnectorState> state{ConnectorState::Await};
};

// One open address: the I2CController of a linked device.
class I2CConnection final : public core::link::controller::I2CController, public I2CRegisterReader {
 public:
  I2CConnection(std::shared_ptr<transferLock> adapter, std::unique_ptr<I2CDriver> driver)
      : adapter(std::move(adapter)), driver(std::move(driver)) {}

  // One write of all bytes (one I2C message); the driver's error unchanged.
  std::pair<int64_t, platform::Error> WriteBytes(std::span<const uint8_t> bytes) override;
  // One read of up to buffer.size() bytes; an empty buffer: 211010, refused
  // before the lock and without touching the state.
  std::pair<int64_t, platform::Error> ReadBytes(std::span<uint8_t> buffer) override;
  // Failure: 211007 "Write error 1 byte: %s".
  platform::Error WriteByte(uint8_t b) override;
  // Failure: 211008 "Error reading first byte: %s".
  std::pair<uint8_t, platform::Error> ReadByte() override;
  // Closes the bus device; the connection stays in its adapter's table.
  platform::Error Close() override;

  std::pair<uint8_t, platform::Error> WriteReadByte(std::span<const uint8_t> bytes) override;
  std::pair<int64_t, platform::Error> WriteReadBytes(std::span<const uint8_t> bytes,
                                                     std::span<uint8_t> buffer) override;

 private:
  friend class I2CAdapter;
  // Closes the driver under the transfer lock.
  platform::Error closeDriver();

  // Run with the transfer lock held and the state Busy.
  template <class F>
  auto transfer(F&& f);

  std::pair<int64_t, platform::Error> writeLocked(std::span<const uint8_t> bytes);
  std::pair<int64_t, platform::Error> readLocked(std::span<uint8_t> buffer);
  std::pair<uint8_t, platform::Error> readByteLocked();

  const std::shared_ptr<transferLock> adapter;
  const std::unique_ptr<I2CDriver> driver;
};

// The plain adapter (device level). Models (CH341, CP2112) wrap one and
// replace Open, LinkToController, CheckConnection and Destructor.
class I2CAdapter : public base::Level<base::Connector>,
                   public virtual IComponentI2C,
                   public core::link::protocol::I2C {
 public:
  // `driver` makes the driver of each new connection (the system's i2c-dev
  // driver by default).
  explicit I2CAdapter(std::shared_ptr<base::Connector> group, DriverFactory driver = {});

  std::pair<int64_t, platform::Error> BusQuantity(std::string_view driver) override;
  // (false, 211005): only a model knows its bus.
  std::pair<bool, platform::Error> CheckConnection() override;
  // 211009 for an address without a connection; 211003 when its device does
  // not close (the connection stays).
  platform::Error Close(uint8_t address) override;
  // Closes and removes every connection; stops at the first failure (211003).
  platform::Error CloseAll() override;
  // 211009 "Error connection address does not exist: %d".
  std::pair<std::shared_ptr<I2CConnection>, platform::Error> Connection(uint8_t address) override;
  i2c_adapter::Connections Connections() override;
  std::tuple<std::vector<uint8_t>, int64_t, platform::Error> FindDevices(int64_t bus,
                                                                         std::string_view driver) override;
  int64_t GetConnectionsCount() override;
  // 211004 for an address that has a connection; otherwise Open.
  std::pair<std::shared_ptr<core::link::controller::I2CController>, platform::Error> LinkToController(
      const std::shared_ptr<core::link::linkable::I2CLinkableDevice>& device, uint8_t addr) override;
  // 211001 for a taken address; 211002 wrapping 211006 when the device does
  // not open. The plain adapter opens with an empty model name (bus 2).
  std::pair<std::shared_ptr<I2CConnection>, platform::Error> Open(uint8_t address) override;
  std::tuple<int64_t, int64_t, platform::Error> SetBus(int64_t bus) override;
  void SetConnection(uint8_t address, std::shared_ptr<I2CConnection> connection) override;
  void SetModel(I2cModel model) override;
  std::pair<ConnectorState, platform::Error> State() override;
  // Releases every connection (CloseAll).
  platform::Error Destructor() override;

  // True when the address has no connection.
  bool ValidateLinkRequest(const std::shared_ptr<core::link::linkable::I2CLinkableDevice>& device, uint8_t address);

  // The codes and texts of one level's Open and LinkToController.
  struct LevelTexts {
    ErrorCode taken;          // address already has a connection (Open)
    const char* takenText;    // "%d": the address
    ErrorCode creation;       // the device did not open (Open)
    const char* creationText; // "%s": the 211006 text
    ErrorCode exists;         // address already has a connection (LinkToController)
    const char* existsText;   // "%d": the address
  };
  // Open and LinkToController with a level's model name, codes and texts;
  // used by this adapter and by the models that wrap it.
  std::pair<std::shared_ptr<I2CConnection>, platform::Error> OpenAs(uint8_t address, const I2cModel& model,
                                                                    const LevelTexts& t);
  std::pair<std::shared_ptr<I2CConnection>, platform::Error> LinkAs(uint8_t address, const I2cModel& model,
                                                                    const LevelTexts& t);

  // The bus: the one set by SetBus, else the one most recently opened.
  int64_t Bus();
  defineBusModeType BusMode();
  I2cModel Model();

 private:
  std::pair<std::shared_ptr<I2CConnection>, platform::Error> openLocked(uint8_t address, const I2cModel& model,
                                                                        const LevelTexts& t);
  // OpenConn: a new driver for the model on the adapter's bus (or the model's
  // bus when none is set), bound to the address; 211006 on failure.
  std::pair<std::shared_ptr<I2CConnection>, platform::Error> openConn(uint8_t address, const I2cModel& model);

  std::mutex connMu;                    // guards the fields below
  int64_t bus = 0;
  i2c_adapter::Connections connections;
  const std::shared_ptr<transferLock> mu = std::make_shared<transferLock>();  // with `state`
  I2cModel model;
  defineBusModeType defineBusMode = defineBusModeType::autoDefined;
  const DriverFactory newDriver;
};

// A new plain adapter over a new connector group with the descriptor `d`.
std::shared_ptr<I2CAdapter> NewI2CAdapter(base::Descriptor d, DriverFactory driver = {});

}  // namespace qx_sdk::components::connector::i2c_adapter
