// The connection checker: on every "CHECK_STATE" asks whether an I2C adapter
// (CH341, else CP2112) is there and reports each change of the connection as
// "DEVICE_CONNECT" or "DEVICE_DISCONNECT" on the system-events queue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "gripton_remote_control/models/rcm/device/executor/contract.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::device::executor::connection_checker {

using I2C_Model = std::string;
using ConnectionState = std::string;
inline constexpr std::string_view Connected = "Connected";
inline constexpr std::string_view Disconnected = "Disconnected";

// The I2C address the checker opens and closes a connection to.
inline constexpr uint8_t rwaddress = 0x41;

// What the checker asks of one adapter driver.
class AdapterPort {
 public:
  virtual ~AdapterPort() = default;
  virtual std::pair<bool, int64_t> CheckConnection() = 0;
  virtual platform::Error Open(uint8_t addr) = 0;
  virtual platform::Error Close(uint8_t addr) = 0;
  virtual platform::Error Reboot() = 0;
};

// The ports over the program's I2C adapter drivers (library
// grc_connection_checker_driver).
std::unique_ptr<AdapterPort> NewAdapterPort(std::string_view model);

class Driver {
 public:
  Driver(std::unique_ptr<AdapterPort> ch341, std::unique_ptr<AdapterPort> cp2112);
  // True when an adapter is connected and usable. Only the checker's task
  // calls it.
  bool CheckState(const platform::Context& ctx);
  I2C_Model GetI2CModel();

 private:
  platform::Error waitConnection(AdapterPort& adapter, const platform::Context& ctx);

  std::unique_ptr<AdapterPort> i2cCH341_;
  std::unique_ptr<AdapterPort> i2cCP2112_;
  std::mutex mu_;
  I2C_Model model_;  // guarded by mu_
};

// Both adapter drivers, made now (library grc_connection_checker_driver).
std::unique_ptr<Driver> NewDriver();

class ConnectionCheckerCommandExecutor final : public ControlCommandExecutor {
 public:
  // `driver`: set before ExecuteCommands (the factory's NewDriver);
  // `deviceType`: instead of the [Settings] device type (tests).
  explicit ConnectionCheckerCommandExecutor(std::unique_ptr<Driver> driver,
                                            std::optional<std::string> deviceType = std::nullopt);
  ~ConnectionCheckerCommandExecutor() override;
  ConnectionCheckerCommandExecutor(const ConnectionCheckerCommandExecutor&) = delete;
  ConnectionCheckerCommandExecutor& operator=(const ConnectionCheckerCommandExecutor&) = delete;

  // Uses InCommandsPWM (the checker's queue) and Feedback (the system events).
  platform::Error ExecuteCommands(const ControlCommandExecutorConfig& cfg) override;

  platform::Error CheckState(const platform::Context& ctx);
  ConnectionState GetState();
  I2C_Model GetI2CModel();

 private:
  void run(const platform::Context& ctx);

  std::unique_ptr<Driver> driver_;
  std::optional<std::string> deviceType_;
  platform::RecvChan<types::CheckerCommand> in_;
  platform::Chan<types::Feedback> feedback_ = platform::Chan<types::Feedback>::Nil();
  std::mutex mu_;
  ConnectionState state_{Connected};  // guarded by mu_

  platform::Context ctx_;
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm::device::executor::connection_checker
