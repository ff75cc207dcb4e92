/*
 * Keeps one connection per device address on an I2C bus and runs reads and writes through it. An
 * open asks the factory for a driver, records the bus that driver reports and stores the new
 * connection in the map. Two locks divide the work: connMu guards the map, bus, mode and model,
 * while the lock in the shared `mu` object makes transfers and driver closes take turns across
 * addresses. Closing takes connMu first and that lock second, so code holding the second must not
 * call back into the adapter. Models enter through OpenAs() and LinkAs() with their own name and
 * texts.
 */
#include "qx_sdk/components/connector/i2c_adapter/i2c_adapter.h"

#include "platform/gofmt.h"

namespace qx_sdk::components::connector::i2c_adapter {

namespace qe = qx_sdk::qxsdk_error;

// Built on the first call, so it can be used even while another file's statics are being
// initialised.
const std::map<I2cModel, I2CInfo>& ModelTable() {
  static const std::map<I2cModel, I2CInfo> table{
      {"ch341", {CH341_VENDOR, CH341_PRODUCT}},
      {"cp2112", {CP2112_VENDOR, CP2112_PRODUCT}},
  };
  return table;
}

// ---- I2CConnection ----

template <class F>
auto I2CConnection::transfer(F&& f) {
  // Advisory: Busy before the lock is awaited, Await when this transfer ends.
  adapter->state.store(ConnectorState::Busy);
  // Held for the whole of f(), so no other transfer can slip between the write and the read of a
  // combined call. f() must use only the ...Locked helpers: a public method would take this lock a
  // second time.
  std::unique_lock lock(adapter->mu);
  auto result = f();
  lock.unlock();
  adapter->state.store(ConnectorState::Await);
  return result;
}

std::pair<int64_t, platform::Error> I2CConnection::writeLocked(std::span<const uint8_t> bytes) {
  return driver->Write(bytes);
}

std::pair<int64_t, platform::Error> I2CConnection::readLocked(std::span<uint8_t> buffer) {
  // Met by WriteReadBytes() with an empty buffer, after its write has gone out; ReadBytes()
  // refuses one earlier.
  if (buffer.empty()) return {0, qe::New(ErrCodeReadingIntoEmptyBufferError, "Reading into an empty buffer")};
  return driver->Read(buffer);
}

std::pair<uint8_t, platform::Error> I2CConnection::readByteLocked() {
  uint8_t b[1] = {0};
  auto [n, err] = driver->Read(b);
  if (err) return {0, qe::New(ErrCodeErrorReadingFirstByte, platform::GoSprintf("Error reading first byte: %s", err))};
  return {b[0], {}};
}

std::pair<int64_t, platform::Error> I2CConnection::WriteBytes(std::span<const uint8_t> bytes) {
  return transfer([&] { return writeLocked(bytes); });
}

std::pair<int64_t, platform::Error> I2CConnection::ReadBytes(std::span<uint8_t> buffer) {
  // Tested before transfer(), so a refused read neither waits for the lock nor turns the state to
  // Busy.
  if (buffer.empty()) return {0, qe::New(ErrCodeReadingIntoEmptyBufferError, "Reading into an empty buffer")};
  return transfer([&] { return readLocked(buffer); });
}

platform::Error I2CConnection::WriteByte(uint8_t b) {
  const uint8_t one[1] = {b};
  auto [n, err] = transfer([&] { return writeLocked(one); });
  if (err) return qe::New(ErrCodeWriteErrorByte, platform::GoSprintf("Write error 1 byte: %s", err));
  return {};
}

std::pair<uint8_t, platform::Error> I2CConnection::ReadByte() {
  return transfer([&] { return readByteLocked(); });
}

std::pair<uint8_t, platform::Error> I2CConnection::WriteReadByte(std::span<const uint8_t> bytes) {
  return transfer([&]() -> std::pair<uint8_t, platform::Error> {
    // A failed write skips the read and returns the driver's error unwrapped; a failed read comes
    // back as ErrCodeErrorReadingFirstByte.
    if (auto [n, err] = writeLocked(bytes); err) return {0, err};
    return readByteLocked();
  });
}

std::pair<int64_t, platform::Error> I2CConnection::WriteReadBytes(std::span<const uint8_t> bytes,
                                                                  std::span<uint8_t> buffer) {
  return transfer([&]() -> std::pair<int64_t, platform::Error> {
    // The count depends on the outcome: after a failed write it is the driver's write count,
    // otherwise that of the read.
    if (auto [n, err] = writeLocked(bytes); err) return {n, err};
    return readLocked(buffer);
  });
}

// Takes the same lock as transfer(), so a running transfer ends before the driver is closed.
platform::Error I2CConnection::closeDriver() {
  std::lock_guard lock(adapter->mu);
  return driver->Close();
}

// Closes the driver only. The adapter's map keeps the entry, so the address counts as taken until
// the adapter's own Close() or CloseAll() erases it.
platform::Error I2CConnection::Close() { return closeDriver(); }

// ---- I2CAdapter ----

namespace {

const I2CAdapter::LevelTexts kPlainTexts{
    ErrCodeAddressIsAlreadyTaken,  "Address %d is already taken",
    ErrCodeConnectionCreationError, "Connection creation error: %s",
    ErrCodeConnectionToDeviceAtAddressIsAlreadyExists, "Connection to device at address  %d is already exists",
};

std::unique_ptr<I2CDriver> systemDriver(const I2cModel& model) { return std::make_unique<SystemI2CDriver>(model); }

platform::Error noConnection(uint8_t address) {
  return qe::New(ErrCodeConnectionAddressDoesNotExist,
                 platform::GoSprintf("Error connection address does not exist: %d", address));
}

platform::Error closingFailed(uint8_t address, const platform::Error& err) {
  return qe::New(ErrCodeErrorClosingConnectionToAddress,
                 platform::GoSprintf("Error closing connection to address %d: %s", address, err));
}

}  // namespace

// An empty factory is replaced by systemDriver, so openConn() can call newDriver without testing
// it.
I2CAdapter::I2CAdapter(std::shared_ptr<base::Connector> group, DriverFactory driver)
    : Level(std::move(group)), newDriver(driver ? std::move(driver) : DriverFactory(systemDriver)) {}

std::shared_ptr<I2CAdapter> NewI2CAdapter(base::Descriptor d, DriverFactory driver) {
  return std::make_shared<I2CAdapter>(std::make_shared<base::Connector>(base::BasicComponent::New(d)),
                                      std::move(driver));
}

std::pair<int64_t, platform::Error> I2CAdapter::BusQuantity(std::string_view) { return {1, {}}; }

std::pair<bool, platform::Error> I2CAdapter::CheckConnection() {
  return {false, qe::New(ErrCodeNecessaryToExpandAdapterToSpecificModel,
                         "It is necessary to expand the adapter to a specific model")};
}

platform::Error I2CAdapter::Close(uint8_t address) {
  std::lock_guard lock(connMu);
  auto it = connections.find(address);
  if (it == connections.end()) return noConnection(address);
  // The entry goes only after its driver has closed; on failure it stays, so the address remains
  // taken and Close() can be called again.
  if (auto err = it->second->closeDriver()) return closingFailed(address, err);
  connections.erase(it);
  return {};
}

platform::Error I2CAdapter::CloseAll() {
  std::lock_guard lock(connMu);
  for (auto it = connections.begin(); it != connections.end();) {
    // Stops at the first failure: with three connections of which the second fails to close, one
    // is erased and two stay in the map.
    if (auto err = it->second->closeDriver()) return closingFailed(it->first, err);
    it = connections.erase(it);
  }
  return {};
}

std::pair<std::shared_ptr<I2CConnection>, platform::Error> I2CAdapter::Connection(uint8_t address) {
  std::lock_guard lock(connMu);
  auto it = connections.find(address);
  if (it == connections.end()) return {nullptr, noConnection(address)};
  // The shared pointer keeps the connection object alive after Close() has erased it from the map,
  // though its driver is closed by then.
  return {it->second, {}};
}

Connections I2CAdapter::Connections() {
  std::lock_guard lock(connMu);
  // A copy made under the lock: later opens and closes do not change it, but it refers to the same
  // connection objects.
  return connections;
}

std::tuple<std::vector<uint8_t>, int64_t, platform::Error> I2CAdapter::FindDevices(int64_t, std::string_view) {
  return {{0x40}, 1, {}};
}

int64_t I2CAdapter::GetConnectionsCount() {
  std::lock_guard lock(connMu);
  return int64_t(connections.size());
}

std::pair<std::shared_ptr<core::link::controller::I2CController>, platform::Error> I2CAdapter::LinkToController(
    const std::shared_ptr<core::link::linkable::I2CLinkableDevice>&, uint8_t addr) {
  // The device is not consulted, only its address; the empty name marks an adapter without a
  // model.
  return LinkAs(addr, "", kPlainTexts);
}

std::pair<std::shared_ptr<I2CConnection>, platform::Error> I2CAdapter::Open(uint8_t address) {
  return OpenAs(address, "", kPlainTexts);
}

std::pair<std::shared_ptr<I2CConnection>, platform::Error> I2CAdapter::OpenAs(uint8_t address, const I2cModel& model,
                                                                              const LevelTexts& t) {
  std::lock_guard lock(connMu);
  return openLocked(address, model, t);
}

std::pair<std::shared_ptr<I2CConnection>, platform::Error> I2CAdapter::LinkAs(uint8_t address, const I2cModel& model,
                                                                              const LevelTexts& t) {
  // The check and the open are one step: two links to one address never
  // both open it.
  std::lock_guard lock(connMu);
  // An address in use gives the `exists` code here but the `taken` code from OpenAs(), which goes
  // straight to openLocked().
  if (connections.contains(address)) return {nullptr, qe::New(t.exists, platform::GoSprintf(t.existsText, address))};
  return openLocked(address, model, t);
}

// The caller must hold connMu. The map gains its entry only once the driver is open, so a failed
// open leaves the address free for another try.
std::pair<std::shared_ptr<I2CConnection>, platform::Error> I2CAdapter::openLocked(uint8_t address,
                                                                                  const I2cModel& model,
                                                                                  const LevelTexts& t) {
  if (connections.contains(address)) return {nullptr, qe::New(t.taken, platform::GoSprintf(t.takenText, address))};
  auto [conn, err] = openConn(address, model);
  if (err) return {nullptr, qe::New(t.creation, platform::GoSprintf(t.creationText, err))};
  connections[address] = conn;
  return {conn, {}};
}

std::pair<std::shared_ptr<I2CConnection>, platform::Error> I2CAdapter::openConn(uint8_t address,
                                                                                const I2cModel& model) {
  auto driver = newDriver(model);
  // Only a bus set through SetBus() is asked for by number. In the other mode undefinedBus is
  // passed, even when `bus` still holds the number of an earlier open.
  const int64_t want = defineBusMode == defineBusModeType::userDefined ? bus : undefinedBus;
  auto [used, err] = driver->Open(want, address);
  if (err) {
    return {nullptr, qe::New(ErrCodeErrorCreatingI2CConnection, platform::GoSprintf("Error creating I2C connection: %s", err))};
  }
  // Records the bus in use but leaves the mode alone, so a number found this way does not count as
  // the user's choice. A failed open never gets here.
  bus = used;
  // Passing on `mu` is what makes connections opened here share one transfer lock and one state.
  return {std::make_shared<I2CConnection>(mu, std::move(driver)), {}};
}

std::tuple<int64_t, int64_t, platform::Error> I2CAdapter::SetBus(int64_t newBus) {
  std::lock_guard lock(connMu);
  // Open connections are checked first, so a negative number is reported as such only when none
  // exist. Either refusal returns the current bus twice.
  if (!connections.empty()) {
    return {bus, bus, qe::New(ErrCodeSetupBusNumberOpenedConnectionError,
                              platform::GoSprintf("ошибка установки шины i2c %d: существуют открыте соединения.", newBus))};
  }
  if (newBus < 0) {
    return {bus, bus, qe::New(ErrCodeSetupBusNumberIncorrectNumberError,
                              platform::GoSprintf("ошибка установки шины i2c %d: значение шины отрицательное.", newBus))};
  }
  // The same bus changes nothing, not even the mode.
  if (newBus == bus) return {bus, bus, {}};
  // From bus 1, SetBus(3) returns 3 and 1, and the next open asks its driver for bus 3.
  const int64_t previous = bus;
  bus = newBus;
  defineBusMode = defineBusModeType::userDefined;
  return {newBus, previous, {}};
}

void I2CAdapter::SetConnection(uint8_t address, std::shared_ptr<I2CConnection> connection) {
  std::lock_guard lock(connMu);
  connections[address] = std::move(connection);
}

// Opening uses the model name passed to OpenAs() or LinkAs(), not this field, so a change here
// does not affect which driver is made.
void I2CAdapter::SetModel(I2cModel m) {
  std::lock_guard lock(connMu);
  model = std::move(m);
}

// Read without taking a lock, so it answers even while a transfer is running.
std::pair<ConnectorState, platform::Error> I2CAdapter::State() { return {mu->state.load(), {}}; }

// Replaces the delegation inherited from Level: the group above holds nothing, while the open
// connections belong to this level.
platform::Error I2CAdapter::Destructor() { return CloseAll(); }

// True only for the moment of the call, as another thread may open the address right after;
// LinkAs() therefore tests again under the lock it opens with.
bool I2CAdapter::ValidateLinkRequest(const std::shared_ptr<core::link::linkable::I2CLinkableDevice>&,
                                     uint8_t address) {
  std::lock_guard lock(connMu);
  return !connections.contains(address);
}

int64_t I2CAdapter::Bus() {
  std::lock_guard lock(connMu);
  return bus;
}

defineBusModeType I2CAdapter::BusMode() {
  std::lock_guard lock(connMu);
  return defineBusMode;
}

I2cModel I2CAdapter::Model() {
  std::lock_guard lock(connMu);
  return model;
}

}  // namespace qx_sdk::components::connector::i2c_adapter
