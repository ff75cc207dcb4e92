/*
 * Turns raw 16-bit registers of an I2C voltage sensor into volts, amperes and watts. Each public
 * reading copies the controller and scaling properties under the mutex, refuses to go on without a
 * controller, and does its bus transfers on that copy with the mutex released. Current is derived
 * from the shunt voltage, and power from a bus voltage and a current read one after the other. Raw
 * register access takes the same route, and the two builders at the end fill in the INA219's
 * properties.
 */
#include "qx_sdk/components/sensor/voltage/voltage.h"

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "platform/gofmt.h"
#include "qx_sdk/components/connector/i2c_adapter/i2c_adapter.h"

namespace qx_sdk::components::sensor::voltage {

namespace qe = qx_sdk::qxsdk_error;
using connector::i2c_adapter::I2CRegisterReader;

namespace {

// Returned before any bus traffic, when the copied controller is null.
platform::Error notLinked() { return qe::New(ErrCodeNoConnectionControllerSpecified, "no connection controller specified"); }
platform::Error readFailed() { return qe::New(ErrCodeReadBytesFromI2CFailed, "read bytes to device failed"); }

// "[1 2 3]".
std::string byteList(std::span<const uint8_t> bytes) {
  std::string s = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(bytes[i]);
  }
  return s + "]";
}

void printLine(const std::string& line) {
  // Sent by length, so the text needs no terminator, and flushed at once so that it shows even
  // when stdout is buffered.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The register number, then a read, as one exchange on the bus when the
// connection offers it: another transfer in between would move the chip's
// register pointer.
std::pair<int64_t, platform::Error> writeThenRead(I2CController& c, uint8_t reg, std::span<uint8_t> buffer) {
  const uint8_t pointer[1] = {reg};
  // Without the combined exchange the pointer write and the read are two calls, and a failed write
  // skips the read.
  if (auto* exchange = dynamic_cast<I2CRegisterReader*>(&c)) return exchange->WriteReadBytes(pointer, buffer);
  if (auto [n, err] = c.WriteBytes(pointer); err) return {n, err};
  return c.ReadBytes(buffer);
}

}  // namespace

// Controller and properties are copied under one lock, so they belong together. The shared pointer
// keeps the controller alive for the caller even if SetController replaces it meanwhile.
VoltageSensor::snapshot VoltageSensor::take() {
  std::lock_guard lock(mu);
  return {controller, props};
}

std::pair<uint16_t, platform::Error> VoltageSensor::readRegister(I2CController& c, uint8_t reg) {
  uint8_t buf[2] = {0, 0};
  if (auto [n, err] = writeThenRead(c, reg, buf); err) return {0, readFailed()};
  // High byte first: 0x1F and 0x40 make 0x1F40, or 8000.
  return {static_cast<uint16_t>(buf[0] << 8 | buf[1]), {}};
}

std::pair<Volt, platform::Error> VoltageSensor::voltage(const snapshot& s) {
  auto [value, err] = readRegister(*s.controller, s.p.regVoltageBus);
  if (err) return {0, err};
  // The three low bits are flags; they stay in as a fraction of the count.
  double volts = 0.125 * value * s.p.LsbBus;
  // A reading above the limit is reported as 0 without an error, so 0 does not prove that the line
  // is dead.
  if (volts > readingLimit) volts = 0;
  return {static_cast<Volt>(volts), {}};
}

std::pair<Volt, platform::Error> VoltageSensor::voltageShunt(const snapshot& s) {
  auto [value, err] = readRegister(*s.controller, s.p.regVoltageShunt);
  if (err) return {0, err};
  // The chip gives the shunt voltage in two's complement: a current flowing
  // backwards reads small and negative, not near full scale.
  double volts = static_cast<int16_t>(value) * s.p.LsbShunt;
  // Only the upper side is limited: 0xFFF0 becomes -16 counts and stays negative.
  if (volts > readingLimit) volts = 0;
  return {static_cast<Volt>(volts), {}};
}

std::pair<Amper, platform::Error> VoltageSensor::current(const snapshot& s) {
  auto [shunt, err] = voltageShunt(s);
  if (err) return {0, readFailed()};
  // Ohm's law with the resistance from the copied properties, so a wrong `ShuntResist` scales
  // current and power alike.
  Amper amps = shunt / s.p.ShuntResist;
  if (amps > static_cast<Amper>(readingLimit)) amps = 0;
  return {amps, {}};
}

std::pair<Watt, platform::Error> VoltageSensor::power(const snapshot& s) {
  // Two separate register reads, so the factors are from slightly different moments. A negative
  // current gives a negative power.
  auto [volts, verr] = voltage(s);
  if (verr) return {0, verr};
  auto [amps, aerr] = current(s);
  if (aerr) return {0, aerr};
  return {amps * volts, {}};
}

// The controller is tested on the copy, not on the field, so it cannot become null between the
// test and its use.
std::pair<Volt, platform::Error> VoltageSensor::Voltage() {
  auto s = take();
  if (!s.controller) return {0, notLinked()};
  return voltage(s);
}

std::pair<Volt, platform::Error> VoltageSensor::VoltageShunt() {
  auto s = take();
  if (!s.controller) return {0, notLinked()};
  return voltageShunt(s);
}

std::pair<Amper, platform::Error> VoltageSensor::Current() {
  auto s = take();
  if (!s.controller) return {0, notLinked()};
  return current(s);
}

std::pair<Watt, platform::Error> VoltageSensor::Power() {
  auto s = take();
  if (!s.controller) return {0, notLinked()};
  return power(s);
}

// One copy serves the whole set, so a change of properties halfway does not mix scales. The first
// failure discards the values already read. `Power` comes from its own reads and may differ
// slightly from `Current` times `Voltage`.
std::pair<SensorReadings, platform::Error> VoltageSensor::Sense() {
  auto s = take();
  if (!s.controller) return {{}, notLinked()};
  SensorReadings r;
  platform::Error err;
  // Five register reads: shunt, bus, shunt, shunt, bus.
  if (std::tie(r.Current, err) = current(s); err) return {{}, err};
  if (std::tie(r.Power, err) = power(s); err) return {{}, err};
  if (std::tie(r.Shunt, err) = voltageShunt(s); err) return {{}, err};
  if (std::tie(r.Voltage, err) = voltage(s); err) return {{}, err};
  return {r, {}};
}

std::pair<int64_t, platform::Error> VoltageSensor::ReadRegBytes(uint8_t reg, std::span<uint8_t> buffer) {
  auto s = take();
  if (!s.controller) return {0, notLinked()};
  const uint8_t pointer[1] = {reg};
  // Printed before the transfer, so this line appears even if the exchange fails; the lines with
  // the answer appear only after success.
  printLine("w: " + byteList(pointer));
  auto [n, err] = writeThenRead(*s.controller, reg, buffer);
  if (err) return {0, readFailed()};
  printLine("r: " + byteList(buffer));
  if (buffer.size() >= 2) printLine("2 byte: " + byteList(buffer.first(2)));
  return {n, {}};
}

std::pair<int64_t, platform::Error> VoltageSensor::WriteRegBytes(uint8_t reg, std::span<const uint8_t> buffer) {
  auto s = take();
  if (!s.controller) return {0, notLinked()};
  std::vector<uint8_t> bytes;
  bytes.reserve(buffer.size() + 1);
  // Register number and data go out in one write, with the number first.
  bytes.push_back(reg);
  bytes.insert(bytes.end(), buffer.begin(), buffer.end());
  auto [n, err] = s.controller->WriteBytes(bytes);
  if (err) return {n, err};
  // The register byte is not counted: for two data bytes the controller reports 3 and the caller
  // gets 2. On failure its count and error are passed on unchanged.
  return {n - 1, {}};
}

std::pair<int64_t, platform::Error> VoltageSensor::SetProperties(double lsbBus, double lsbShunt, double shuntResist,
                                                                 uint8_t regShunt, uint8_t regBus) {
  std::lock_guard lock(mu);
  // All properties are replaced together, and the values are stored as given. A reading already
  // under way finishes with its old copy.
  props = Properties{.LsbBus = lsbBus,
                     .LsbShunt = lsbShunt,
                     .regVoltageShunt = regShunt,
                     .regVoltageBus = regBus,
                     .ShuntResist = static_cast<Om>(shuntResist)};
  return {0, {}};
}

Properties VoltageSensor::GetProperties() {
  std::lock_guard lock(mu);
  return props;
}

uint8_t VoltageSensor::Addr() {
  std::lock_guard lock(mu);
  return addr;
}

void VoltageSensor::SetAddr(uint8_t a) {
  std::lock_guard lock(mu);
  addr = a;
}

platform::Error VoltageSensor::SetController(std::shared_ptr<I2CController> c) {
  std::lock_guard lock(mu);
  // Storing null puts the sensor back in the unlinked state, in which readings and raw access
  // return an error.
  controller = std::move(c);
  return {};
}

namespace {
// Shared by both builders, so a sensor gets the same scaling whichever way it is made.
void setINA219(VoltageSensor& s) {
  (void)s.SetProperties(ina219LsbBus, ina219LsbShunt, ina219ShuntResist, regVoltageShunt, regVoltageBus);
}
}  // namespace

std::shared_ptr<INA219> NewINA219(base::Descriptor d) {
  auto sensor = std::make_shared<VoltageSensor>(std::make_shared<base::Sensor>(base::BasicComponent::New(d)));
  // The properties are set on the inner sensor before the model is built over it.
  setINA219(*sensor);
  return std::make_shared<INA219>(sensor);
}

std::pair<std::shared_ptr<ISensor>, platform::Error> ExtendToModel(const std::shared_ptr<VoltageSensor>& sensor,
                                                                   std::string_view modelName) {
  if (modelName != "ina219") {
    return {nullptr, qe::New(ErrCodeWriteBytesToI2CFailed, platform::GoSprintf("Sensor model %s does not exist", modelName))};
  }
  // Reached only for a known name, so a refused one leaves the properties as they were. The result
  // is the same object that was passed in, now configured and marked as extended.
  setINA219(*sensor);
  sensor->AcceptExtend();
  return {sensor, {}};
}

}  // namespace qx_sdk::components::sensor::voltage
