// The connection checker: on every "CHECK_STATE" asks whether an I2C adapter
// (CH341, else CP2112) is there and reports each change of the connection as
// "DEVICE_CONNECT" or "DEVICE_DISCONNECT" on the system-events queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Tells the checker when the adapter in use can be taken as still there
// without asking the SDK: nothing that could change the answer has happened
// since the last real check. Only the checker's task calls it.
class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
  // True when the last real check's "connected" still holds.
  virtual bool Unchanged() = 0;
  // A real check has just found the adapter in use there.
  virtual void Checked() = 0;
  // A real check has found no adapter, or the adapter changed.
  virtual void Forget() = 0;
  // Waits until the next check is due: `period`, or, while checks can be
  // answered here, until a change or the next real check. False when `stop`
  // ended the wait. Called by the clock that sends the checks.
  virtual bool WaitForCheck(const platform::Context& stop, platform::Clock::duration period) {
    return stop.Done().RecvFor(period).status == platform::ChanStatus::kTimedOut;
  }
};

// The SDK plugin in use now (the same pointer while the same plugin serves).
using PluginOf = std::function<std::shared_ptr<const void>()>;

// The watch over the device nodes and the i2c-dev class in sysfs (`dirs`,
// the first one required): any entry made or removed there, another plugin
// than at the last real check (`plugin`), or `recheck` since that check makes
// the next check a real one, as do the checks within `settle` of a change
// (sysfs may follow the device node). None when the nodes cannot be watched.
std::unique_ptr<ChangeWatch> NewChangeWatch(std::vector<std::string> dirs, std::chrono::milliseconds recheck,
                                            std::chrono::milliseconds settle, PluginOf plugin);

class Driver {
 public:
  // `watch`: none asks the SDK at every check.
  Driver(std::unique_ptr<AdapterPort> ch341, std::unique_ptr<AdapterPort> cp2112,
         std::unique_ptr<ChangeWatch> watch = nullptr);
  // True when an adapter is connected and usable. Only the checker's task
  // calls it.
  bool CheckState(const platform::Context& ctx);
  I2C_Model GetI2CModel();
  // ChangeWatch::WaitForCheck of the watch; without one, waits `period`.
  bool WaitForCheck(const platform::Context& stop, platform::Clock::duration period);

 private:
  platform::Error waitConnection(AdapterPort& adapter, const platform::Context& ctx);

  std::unique_ptr<AdapterPort> i2cCH341_;
  std::unique_ptr<AdapterPort> i2cCP2112_;
  std::unique_ptr<ChangeWatch> watch_;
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
  // For the clock that sends "CHECK_STATE": waits until the next check is
  // due (`period`, longer while nothing can have changed). False when `stop`
  // ended the wait. Safe from any thread.
  bool WaitForCheck(const platform::Context& stop, platform::Clock::duration period);

 private:
  void run(const platform::Context& ctx);

  std::unique_ptr<Driver> driver_;
  std::optional<std::string> deviceType_;
  platform::RecvChan<types::CheckerCommand> in_;
  platform::Chan<types::Feedback> feedback_ = platform::Chan<types::Feedback>::Nil();
  std::mutex mu_;
  ConnectionState state_{Connected};  // guarded by mu_
  std::atomic<bool> checksHardware_{false};

  platform::Context ctx_;
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm::device::executor::connection_checker
