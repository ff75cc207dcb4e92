// The CP2112 adapter model ("cp2112"): an I2C adapter whose bus is the one the bus
// list of the i2c-dev class (as `i2cdetect -l` prints it) names with "cp2112".
#pragma once

#include "qx_sdk/components/connector/i2c_adapter/adapter_model.h"

namespace qx_sdk::components::connector::i2c_adapter::cp2112 {

inline constexpr ErrorCode ErrCodeAddressAlreadyTaken = 211201;
inline constexpr ErrorCode ErrCodeConnectionCreationError = 211202;
inline constexpr ErrorCode ErrCodeConnectionToDeviceAddressAlreadyExists = 211203;

inline constexpr char kModelName[] = "cp2112";

class CP2112 final : public I2CAdapterModel {
 public:
  // Wraps an existing adapter: its connections, bus and bus mode stay.
  explicit CP2112(std::shared_ptr<I2CAdapter> adapter);

  // (CheckConnectionI2C("cp2112"), success).
  std::pair<bool, platform::Error> CheckConnection() override;
};

// A new CP2112 over a new plain adapter with the descriptor `d`.
std::shared_ptr<CP2112> NewCP2112(base::Descriptor d, DriverFactory driver = {});

}  // namespace qx_sdk::components::connector::i2c_adapter::cp2112
