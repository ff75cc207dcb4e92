#include <cstdlib>
#include <string>

#include "gripton_remote_control/drivers/i2c/i2c.h"
#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/models/rcm/device/executor/connection_checker/connection_checker.h"

namespace gripton_remote_control::models::rcm::device::executor::connection_checker {

namespace {

class Port final : public AdapterPort {
 public:
  explicit Port(drivers::i2c::I2C i2c) : i2c_(std::move(i2c)) {}
  std::pair<bool, int64_t> CheckConnection() override { return i2c_.CheckConnection(); }
  platform::Error Open(uint8_t addr) override { return i2c_.Open(addr); }
  platform::Error Close(uint8_t addr) override { return i2c_.Close(addr); }
  platform::Error Reboot() override { return i2c_.Reboot().second; }

 private:
  drivers::i2c::I2C i2c_;
};

}  // namespace

std::unique_ptr<AdapterPort> NewAdapterPort(std::string_view model) {
  return std::make_unique<Port>(drivers::i2c::NewI2C(std::string(model)));
}

std::unique_ptr<Driver> NewDriver() {
  // A present adapter is asked about once a second, or at once when a device
  // node comes or goes. Under a device simulation the plugin's nodes live
  // below the simulation's directory, whether or not this process is
  // simulated too.
  const char* sim = std::getenv("UMOCKDEV_DIR");
  const std::string root = sim != nullptr ? sim : "";
  auto watch = NewChangeWatch({root + "/dev", root + "/sys/class/i2c-dev"}, std::chrono::seconds(1),
                              std::chrono::seconds(1),
                              [] { return std::shared_ptr<const void>(drivers::Client()); });
  return std::make_unique<Driver>(NewAdapterPort(drivers::i2c::ModelCH341), NewAdapterPort(drivers::i2c::ModelCP2112),
                                  std::move(watch));
}

}  // namespace gripton_remote_control::models::rcm::device::executor::connection_checker
